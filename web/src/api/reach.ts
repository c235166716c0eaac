// Whether the daemon answered the last calls: any answer, even an error
// status, means it is there; no connection at all means it is not. A call
// that timed out says neither: the daemon may still be working on it. An
// answer refusing work because the daemon drains says so too. The API
// client, the chat stream and the login all report here; the status store
// listens.
import { answerError, isDrainRefusal, type ApiError, type ResponseLike } from './errors'

type ReachListener = (answered: boolean, draining: boolean) => void
const reachListeners = new Set<ReachListener>()

/** Calls fn after each request with whether the daemon answered it; returns the remover. */
export function onReach(fn: ReachListener): () => void {
  reachListeners.add(fn)
  return () => reachListeners.delete(fn)
}

/** Tells the listeners whether the daemon answered a request, and whether the answer refused it for a drain. */
export function noteReach(answered: boolean, draining = false) {
  for (const fn of reachListeners) fn(answered, draining)
}

/** The error of a failing answer read outside the API client; a refusal for a drain is told to the listeners. */
export function refusedAnswer(res: ResponseLike, what?: string): ApiError {
  if (isDrainRefusal(res)) noteReach(true, true)
  return answerError(res, what)
}
