// Whether the daemon answered the last calls: any answer, even an error
// status, means it is there; no connection at all means it is not. A call
// that timed out says neither: the daemon may still be working on it. The
// API client, the chat stream and the login all report here; the status
// store listens.
type ReachListener = (answered: boolean) => void
const reachListeners = new Set<ReachListener>()

/** Calls fn after each request with whether the daemon answered it; returns the remover. */
export function onReach(fn: ReachListener): () => void {
  reachListeners.add(fn)
  return () => reachListeners.delete(fn)
}

/** Tells the listeners whether the daemon answered a request. */
export function noteReach(answered: boolean) {
  for (const fn of reachListeners) fn(answered)
}
