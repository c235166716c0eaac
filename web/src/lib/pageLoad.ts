// When the code of a console page fails to load: which file its error names,
// what asking for that file again tells (the daemon is unreachable, refused
// it, or serves it), and how long to wait before the one retry the page makes
// by itself (the wait the daemon asked for with Retry-After, or a short
// default). No imports: node's test runner loads it.

/** The wait when the refusal names none, or the load failed otherwise (ms). */
export const DEFAULT_RETRY_MS = 2000
/** The longest the page waits by itself before its retry (ms). */
export const MAX_RETRY_MS = 60000

/**
 * The milliseconds a Retry-After value asks for (delay-seconds or an HTTP
 * date); null when it is missing or unreadable.
 */
export function retryAfterMs(value: string | null | undefined, now: number): number | null {
  const v = (value ?? '').trim()
  if (v === '') return null
  if (/^\d+$/.test(v)) return Number(v) * 1000
  if (!/[a-z]/i.test(v)) return null
  const at = Date.parse(v)
  return Number.isNaN(at) ? null : Math.max(0, at - now)
}

/** The wait before the page's own retry, from the refusal's Retry-After. */
export function retryWaitMs(retryAfter: string | null | undefined, now: number): number {
  const asked = retryAfterMs(retryAfter, now)
  return asked === null ? DEFAULT_RETRY_MS : Math.min(asked, MAX_RETRY_MS)
}

/**
 * The script or style sheet a failed page load names ("Failed to fetch
 * dynamically imported module: http://…/assets/ChatView-1a2b.js", "Unable to
 * preload CSS for /assets/ChatView-1a2b.css"), or null.
 */
export function failedFileURL(message: string): string | null {
  const m = /((?:https?:\/\/[^\s'"/]+)?\/[^\s'"]*\.(?:m?js|css))(?=[\s'")]|$)/.exec(message)
  return m ? m[1] : null
}

/**
 * What asking again for the failed file got: an answer (its status and
 * Retry-After), no connection at all, or no answer in its time.
 */
export type FileAnswer = { status: number; retryAfter: string | null } | 'unreachable' | 'timeout'

export interface LoadVerdict {
  /** No connection at all: the daemon is not running or not reachable; nothing is tried by itself. */
  unreachable: boolean
  /** The wait before the page's one retry of its own (ms). */
  waitMs: number
  /**
   * The daemon serves the file, yet the page's code did not load: it is of
   * another build of the console (the daemon was upgraded meanwhile), which
   * only a load of the whole console anew cures.
   */
  anew: boolean
}

/** What to do about a page whose code failed to load, from what asking again for its file got. */
export function verdictOf(answer: FileAnswer, now: number): LoadVerdict {
  if (answer === 'unreachable') return { unreachable: true, waitMs: 0, anew: false }
  if (answer === 'timeout') return { unreachable: false, waitMs: DEFAULT_RETRY_MS, anew: false }
  const served = answer.status >= 200 && answer.status < 300
  return {
    unreachable: false,
    waitMs: retryWaitMs(served ? null : answer.retryAfter, now),
    anew: served,
  }
}
