// A WAMP router for labgrid 0.4.1's coordinator, exporter and client on one host:
// fox-wamp, adapted where labgrid (autobahn) expects what crossbar does.
//   node wamp_router.js [PORT]    (fox-wamp found through NODE_PATH)
// Listens on 127.0.0.1 only, PORT 0 (default) for any free one; prints
// "listening on PORT", then one line per session joined, left or killed and per
// procedure registered, so that a test can wait for each.
'use strict'

const FoxRouter = require('fox-wamp')
const MSG = require('fox-wamp/lib/messages')
const WAMP = require('fox-wamp/lib/wamp/protocol')
const { ActorReg } = require('fox-wamp/lib/realm')
const { WampGate, WampSocketWriterContext, buildInvokeOpt, buildEventOpt } = require('fox-wamp/lib/wamp/gate')
const { restoreUri } = require('fox-wamp/lib/topic_pattern')
const { errorCodes } = require('fox-wamp/lib/realm_error')
const { wampErrorCode } = require('fox-wamp/lib/wamp/msg')

const say = (line) => process.stdout.write(line + '\n')

// fox-wamp turns an args list of one item into that item and an empty one into null,
// so a call with one list argument reached the callee as several; autobahn wants the
// list as it was sent, and a list and a dict always.
const argsOf = (data) => (data && Array.isArray(data.args) ? data.args : [])
const kwargsOf = (hdr) => (hdr && typeof hdr === 'object' && !Array.isArray(hdr) ? hdr : {})

WampSocketWriterContext.prototype.sendInvoke = function (cmd) {
  // The coordinator tells its callers apart by details.caller.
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

// Each WAMP session's socket, for wamp.session.kill.
const writers = new Map()
const createContext = WampGate.prototype.createContext
WampGate.prototype.createContext = function (session, writer) {
  writers.set(session.sessionId, writer)
  return createContext.call(this, session, writer)
}

// labgrid sends a ticket that proves nothing ("dummy-ticket"): any is taken, and the
// authid is the one HELLO gave (exporter/NAME, client/HOST/USER, coordinator).
const ticketAuth = {
  getAuthMethods: () => ['ticket'],
  ticket_auth: (realm, details, ticket, extra, done) => done(undefined, { role: 'user' })
}

const router = new FoxRouter()
// In place of fox-wamp's session meta API, whose on_join gives its details as keyword
// arguments and no authid: crossbar's, as far as labgrid uses it.
router.removeAllListeners(MSG.REALM_CREATED)
router.on(MSG.REALM_CREATED, (realm) => {
  const api = realm.wampApi()
  const info = (session) => ({
    session: session.sessionId,
    authid: (session.secureDetails && session.secureDetails.authid) || String(session.sessionId),
    authrole: 'user',
    authmethod: session.getAuthMethod()
  })
  realm.on(MSG.SESSION_JOIN, (session) => {
    if (!writers.has(session.sessionId)) return // the router's own API session
    const details = info(session)
    say(`joined ${details.authid} (session ${details.session})`)
    api.publish('wamp.session.on_join', [details])
  })
  realm.on(MSG.SESSION_LEAVE, (session) => {
    if (!writers.delete(session.sessionId)) return
    say(`left ${info(session).authid} (session ${session.sessionId})`)
    api.publish('wamp.session.on_leave', [session.sessionId])
  })
  realm.on(MSG.ON_REGISTERED, (registration) => say(`registered ${restoreUri(registration.getUri())}`))

  api.register('wamp.session.count', (id) => api.resrpc(id, null, [realm.getSessionIds().filter((s) => writers.has(s)).length]))
  api.register('wamp.session.list', (id) => api.resrpc(id, null, [realm.getSessionIds().filter((s) => writers.has(s))]))
  api.register('wamp.session.get', (id, args) => {
    const session = realm.getSession(argsOf({ args })[0])
    if (session && writers.has(session.sessionId)) api.resrpc(id, null, [info(session)])
    else api.resrpc(id, 'wamp.error.no_such_session')
  })
  // The coordinator ends an exporter that does not answer its poll.
  api.register('wamp.session.kill', (id, args, kwargs) => {
    const sid = argsOf({ args })[0]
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
