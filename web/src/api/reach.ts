// Whether the daemon answered the last calls: any answer, even an error
// status, means it is there; no connection at all means it is not. A call
// that timed out says neither: the daemon may still be working on it. An
// answer may also say why the daemon took nothing though it runs: it drains
// before it stops, or this client spent its share of the requests (429). The
// API client, the chat stream and the login all report here; the status
// store listens.
import { answerError, refusalOf, type ApiError, type Refusal, type ResponseLike } from './errors'

type ReachListener = (answered: boolean, refusal?: Refusal) => void
const reachListeners = new Set<ReachListener>()

/** Calls fn after each request with whether the daemon answered it; returns the remover. */
export function onReach(fn: ReachListener): () => void {
  reachListeners.add(fn)
  return () => reachListeners.delete(fn)
}

/** Tells the listeners whether the daemon answered a request, and the refusal its answer said. */
export function noteReach(answered: boolean, refusal?: Refusal) {
  for (const fn of reachListeners) fn(answered, refusal)
}

/**
 * Tells the listeners of an answer as it arrives, with the refusal its status
 * says (a 429); a drain, which only its body tells, is told by refusedAnswer
 * once the body is read.
 */
export function noteAnswer(res: ResponseLike) {
  noteReach(true, refusalOf({ status: res.status, headers: res.headers }))
}

/** The error of a failing answer read outside the API client; a refusal for a drain is told to the listeners. */
export function refusedAnswer(res: ResponseLike, what?: string): ApiError {
  const refusal = refusalOf(res)
  if (refusal?.kind === 'draining') noteReach(true, refusal)
  return answerError(res, what)
}
