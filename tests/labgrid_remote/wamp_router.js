// A WAMP router for labgrid 0.4.1's coordinator, exporter and client on one host:
// fox-wamp, adapted where labgrid (autobahn) expects what crossbar does.
//   node wamp_router.js [PORT]    (fox-wamp found through NODE_PATH)
// Listens on 127.0.0.1 only, PORT 0 (default) for any free one; prints
// "listening on PORT", then a line per session joined, left or killed and per
// procedure registered, for the test to wait on and to show when it fails.
'use strict'

const FoxRouter = require('fox-wamp')
const MSG = require('fox-wamp/lib/messages')
const WAMP = require('fox-wamp/lib/wamp/protocol')
const { ActorReg } = require('fox-wamp/lib/realm')
const { errorCodes } = require('fox-wamp/lib/realm_error')
const { wampErrorCode } = require('fox-wamp/lib/wamp/msg')
const { WampGate, WampSocketWriterContext, buildInvokeOpt, buildEventOpt } = require('fox-wamp/lib/wamp/gate')
const { restoreUri } = require('fox-wamp/lib/topic_pattern')

const say = (line) => process.stdout.write(line + '\n')

// fox-wamp sends an args list of one item as that item (one list argument arrives as
// several) and an empty one as null; autobahn needs the list as it was sent, and
// always a list and a dict.
const argsOf = (data) => (data && Array.isArray(data.args) ? data.args : [])
const kwargsOf = (hdr) => (hdr && typeof hdr === 'object' && !Array.isArray(hdr) ? hdr : {})

WampSocketWriterContext.prototype.sendInvoke = function (cmd) {
  // The coordinator knows its callers by details.caller.
  const details = Object.assign(buildInvokeOpt(cmd), { caller: cmd.opt.caller })
  this.wampSend([WAMP.INVOCATION, cmd.qid, cmd.subId, details, argsOf(cmd.data), kwargsOf(cmd.hdr)])
}

WampSocketWriterContext.prototype.sendResult = function (cmd) {
  if (cmd.err) {
    // A callee's error goes on under its own URI (wamp.error.no_such_session, ...).
    const own = cmd.err === errorCodes.ERROR_CALLEE_FAILURE && typeof cmd.data === 'string'
    this.wampSendError(WAMP.CALL, cmd.id, own ? cmd.data : wampErrorCode(cmd.err), own ? [] : [cmd.data])
    return
  }
  const details = cmd.rsp === MSG.RESULT_EMIT ? { progress: true } : {}
  this.wampSend([WAMP.RESULT, cmd.id, details, argsOf(cmd.data), kwargsOf(cmd.hdr)])
}

WampSocketWriterContext.prototype.sendEvent = function (cmd) {
  this.wampSend([WAMP.EVENT, cmd.traceId, cmd.qid, buildEventOpt(cmd), argsOf(cmd.data), kwargsOf(cmd.hdr)])
}

const callWorker = ActorReg.prototype.callWorker
ActorReg.prototype.callWorker = function (task) {
  task.msg.opt = Object.assign({}, task.msg.opt, { caller: task.getSid() })
  return callWorker.call(this, task)
}

// Each WebSocket session's writer, for wamp.session.kill.
const writers = new Map()
const createContext = WampGate.prototype.createContext
WampGate.prototype.createContext = function (session, writer) {
  writers.set(session.sessionId, writer)
  return createContext.call(this, session, writer)
}

// labgrid's ticket proves nothing ("dummy-ticket"): any is taken, and the authid is
// the one HELLO gave (coordinator, exporter/NAME, client/HOST/USER).
const ticketAuth = {
  getAuthMethods: () => ['ticket'],
  ticket_auth: (realm, details, ticket, extra, done) => done(undefined, { role: 'user' })
}

const router = new FoxRouter()
router.on('disconnection', (session) => writers.delete(session.sessionId))
// Crossbar's session meta API as far as labgrid uses it, in place of fox-wamp's, whose
// on_join gives no authid and its details as keyword arguments.
router.removeAllListeners(MSG.REALM_CREATED)
router.on(MSG.REALM_CREATED, (realm) => {
  const api = realm.wampApi()
  const remote = (session) => session && session.getGateProtocol() === 'wamp.2.json'
  const info = (session) => ({
    session: session.sessionId,
    authid: (session.secureDetails && session.secureDetails.authid) || String(session.sessionId),
    authrole: 'user',
    authmethod: session.getAuthMethod()
  })
  const first = (args) => (Array.isArray(args) ? args[0] : args)

  realm.on(MSG.SESSION_JOIN, (session) => {
    if (!remote(session)) return
    const details = info(session)
    say(`joined ${details.authid} (session ${details.session})`)
    api.publish('wamp.session.on_join', [details])
  })
  realm.on(MSG.SESSION_LEAVE, (session) => {
    if (!remote(session)) return
    say(`left ${info(session).authid} (session ${session.sessionId})`)
    api.publish('wamp.session.on_leave', [session.sessionId])
  })
  realm.on(MSG.ON_REGISTERED, (registration) => say(`registered ${restoreUri(registration.getUri())}`))

  const sessions = () => realm.getSessionIds().filter((sid) => remote(realm.getSession(sid)))
  api.register('wamp.session.count', (id) => api.resrpc(id, null, [sessions().length]))
  api.register('wamp.session.list', (id) => api.resrpc(id, null, [sessions()]))
  api.register('wamp.session.get', (id, args) => {
    const session = realm.getSession(first(args))
    if (remote(session)) api.resrpc(id, null, [info(session)])
    else api.resrpc(id, 'wamp.error.no_such_session')
  })
  // The coordinator ends an exporter that does not answer its poll.
  api.register('wamp.session.kill', (id, args, kwargs) => {
    const sid = first(args)
    const writer = writers.get(sid)
    if (!writer) {
      api.resrpc(id, 'wamp.error.no_such_session')
      return
    }
    const message = kwargsOf(kwargs).message || ''
    say(`killed session ${sid}: ${message}`)
    writer.wampPkgWrite([WAMP.GOODBYE, { message }, 'wamp.close.killed'], () => writer.wampPkgClose(1000, 'killed'))
    api.resrpc(id, null, [])
  })
})

const port = Number(process.argv[2] || 0)
router.getRealm('realm1', () => {
  const server = router.listenWAMP({ host: '127.0.0.1', port }, ticketAuth)
  server.on('listening', () => say(`listening on ${server.address().port}`))
  server.on('error', (e) => {
    process.stderr.write(`wamp_router: ${e.message}\n`)
    process.exit(1)
  })
})
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0))
