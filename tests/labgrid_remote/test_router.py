# The WAMP router (wamp_router.js) against autobahn, the WAMP library labgrid 0.4.1 is
# built on: each thing labgrid expects of it, as a router would do it for crossbar.
# KV_WS names the router's WebSocket URL.
import asyncio
import os

from autobahn.asyncio.wamp import ApplicationRunner, ApplicationSession
from autobahn.wamp.types import PublishOptions, RegisterOptions

WS = os.environ['KV_WS']
LIMIT = 10  # seconds for any one answer


class Peer(ApplicationSession):
    """A session that joins with labgrid's ticket under the authid it is given."""

    def onConnect(self):
        self.join(self.config.realm, authmethods=['ticket'], authid=self.config.extra['authid'])

    def onChallenge(self, challenge):
        assert challenge.method == 'ticket'
        return 'dummy-ticket'

    def onJoin(self, details):
        self.config.extra['joined'].set_result(details)

    def onLeave(self, details):
        extra = self.config.extra
        if not extra['left'].done():
            extra['left'].set_result(details)
        super().onLeave(details)

    def onDisconnect(self):
        extra = self.config.extra
        if not extra['gone'].done():
            extra['gone'].set_result(None)


async def peer(authid):
    loop = asyncio.get_running_loop()
    extra = {'authid': authid, 'joined': loop.create_future(), 'left': loop.create_future(),
             'gone': loop.create_future()}
    made = []

    def make(config):
        made.append(Peer(config))
        return made[0]

    await ApplicationRunner(WS, 'realm1', extra=extra).run(make, start_loop=False)
    details = await asyncio.wait_for(extra['joined'], LIMIT)
    session = made[0]
    session.details, session.left, session.gone = details, extra['left'], extra['gone']
    return session


async def close(*sessions):
    for s in sessions:
        if s.is_attached():
            s.leave()
        await asyncio.wait_for(s.gone, LIMIT)


def run(coro):
    asyncio.run(asyncio.wait_for(coro, 6 * LIMIT))


def test_ticket_auth_takes_the_authid_of_hello():
    async def go():
        s = await peer('exporter/rack-1')
        assert (s.details.authid, s.details.authmethod) == ('exporter/rack-1', 'ticket')
        await close(s)
    run(go())


def test_session_meta_events_give_their_details_as_one_argument():
    async def go():
        loop = asyncio.get_running_loop()
        watcher = await peer('coordinator')
        joins, leaves = asyncio.Queue(), asyncio.Queue()
        await watcher.subscribe(lambda *a, **kw: joins.put_nowait((a, kw)), 'wamp.session.on_join')
        await watcher.subscribe(lambda *a, **kw: leaves.put_nowait((a, kw)), 'wamp.session.on_leave')
        client = await peer('client/host/user')
        args, kwargs = await asyncio.wait_for(joins.get(), LIMIT)
        assert kwargs == {} and len(args) == 1
        assert args[0] == {'session': client.details.session, 'authid': 'client/host/user',
                           'authrole': 'user', 'authmethod': 'ticket'}
        await close(client)
        assert await asyncio.wait_for(leaves.get(), LIMIT) == ((client.details.session,), {})
        await close(watcher)
    run(go())


def test_calls_keep_their_arguments_and_disclose_the_caller():
    async def go():
        callee, caller = await peer('coordinator'), await peer('client/host/user')
        seen = []

        def echo(*args, details=None, **kwargs):
            seen.append((args, kwargs, details.caller))
            return args[0] if args else None

        await callee.register(echo, 'org.kv.echo', options=RegisterOptions(details_arg='details'))
        # One list argument stays one argument, both ways.
        assert await caller.call('org.kv.echo', ['a', 'b']) == ['a', 'b']
        assert await caller.call('org.kv.echo', [['x']]) == [['x']]
        # No arguments: an empty list and dict, not null.
        assert await caller.call('org.kv.echo') is None
        assert await caller.call('org.kv.echo', 'p', 2, key='v') == 'p'
        session = caller.details.session
        assert seen == [((['a', 'b'],), {}, session), (([['x']],), {}, session), ((), {}, session),
                        (('p', 2), {'key': 'v'}, session)]
        await close(caller, callee)
    run(go())


def test_events_keep_their_arguments():
    async def go():
        publisher, subscriber = await peer('exporter/rack-1'), await peer('client/host/user')
        events = asyncio.Queue()
        await subscriber.subscribe(lambda *a, **kw: events.put_nowait((a, kw)), 'org.kv.changed')
        acknowledged = PublishOptions(acknowledge=True)
        await publisher.publish('org.kv.changed', ['one', 'list'], options=acknowledged)
        await publisher.publish('org.kv.changed', options=acknowledged)
        await publisher.publish('org.kv.changed', 'a', {'b': 1}, c=None, options=acknowledged)
        got = [await asyncio.wait_for(events.get(), LIMIT) for _ in range(3)]
        assert got == [((['one', 'list'],), {}), ((), {}), (('a', {'b': 1}), {'c': None})]
        await close(publisher, subscriber)
    run(go())


def test_a_session_is_killed_with_the_reason_given():
    async def go():
        killer, victim = await peer('coordinator'), await peer('exporter/rack-1')
        await killer.call('wamp.session.kill', victim.details.session, message='killed by test_router.py')
        left = await asyncio.wait_for(victim.left, LIMIT)
        assert (left.reason, left.message) == ('wamp.close.killed', 'killed by test_router.py')
        await asyncio.wait_for(victim.gone, LIMIT)
        # Gone from the router too, once it has seen the socket close: killing it again
        # is refused.
        for _ in range(LIMIT * 10):
            if victim.details.session not in await killer.call('wamp.session.list'):
                break
            await asyncio.sleep(0.1)
        else:
            raise AssertionError('the killed session is still listed')
        try:
            await killer.call('wamp.session.kill', victim.details.session)
        except Exception as e:  # autobahn's ApplicationError
            assert getattr(e, 'error', None) == 'wamp.error.no_such_session', e
        else:
            raise AssertionError('a second kill of the same session was taken')
        await close(killer)
    run(go())
