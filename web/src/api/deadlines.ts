// How long the console waits for the answer to a call: at least as long as
// the daemon may take to give it. A call given up earlier than that is one the
// daemon was still working on (and abandons when the browser drops it): a
// market install whose package host is slow, a memory extraction waiting on
// the model, an MCP server starting. Pure: no imports, so node's test runner
// can load it.

/**
 * The daemon's deadline for an answer, counted from the request's arrival
 * (the gateway's response write deadline). Every route finishes or is cut
 * within it: the market install (listing 20 s, package 60 s), extraction and
 * MCP starts and bridges among them.
 */
export const DAEMON_ANSWER_MS = 120_000

/**
 * The status probe's own limit: /status is answered from memory at once, so
 * a daemon that lets it wait this long is frozen or overloaded, and the
 * frame says so instead of waiting a long call's time.
 */
export const STATUS_PROBE_MS = 5_000

/** Past the daemon's deadline, time for its answer to arrive. */
const ANSWER_MARGIN_MS = 5_000

/**
 * Calls the daemon lets outlast its deadline, or whose request body takes as
 * long as its size needs: the console sets them no limit (0). Evolution's
 * analysis and approval move their deadline after the model's work; uploads
 * (to a provider, into the workspace, a skill package) go at the link's pace.
 */
const UNBOUNDED: Array<[method: string, path: RegExp]> = [
  ['post', /^\/evolution\/(analyze|approve)$/],
  ['post', /^\/chat(\/stream)?$/],
  ['post', /^\/files$/],
  ['post', /^\/workspace\/upload$/],
  ['post', /^\/skills$/],
]

/**
 * Browser tests shrink every limit by this factor (0 < scale <= 1, set on the
 * page before the console loads) instead of waiting minutes for a time-out.
 */
function testScale(): number {
  const s = (globalThis as { __talvenTimeScale?: unknown }).__talvenTimeScale
  return typeof s === 'number' && s > 0 && s <= 1 ? s : 1
}

/** The client's time-out in ms for a call (0: none) by its method and path under /api/v1. */
export function callTimeoutMs(method: string | undefined, path: string | undefined): number {
  const m = (method ?? 'get').toLowerCase()
  const p = (path ?? '').split('?')[0]
  if (UNBOUNDED.some(([um, up]) => um === m && up.test(p))) return 0
  return Math.round((DAEMON_ANSWER_MS + ANSWER_MARGIN_MS) * testScale())
}
