// The one error form the pages handle, and the mapping of every failure of
// a call onto it. Pure (it imports only pure modules), so node's test runner
// can load it.
import { retryAfterMs } from '../lib/pageLoad.js'

export class ApiError extends Error {
  code: string
  httpStatus: number
  timestamp: number
  details?: unknown
  /** A refusal for too many requests: the wait the daemon asked for in ms (null: it named none). */
  retryAfterMs: number | null = null

  constructor(message: string, code: string, httpStatus = 0, timestamp = 0, details?: unknown) {
    super(message)
    this.name = 'ApiError'
    this.code = code
    this.httpStatus = httpStatus
    this.timestamp = timestamp
    this.details = details
  }
}

export const NETWORK_ERROR_MESSAGE = '无法连接服务器，请确认 daemon 已在运行'
/** A call that got no answer in its time: the daemon was reached and may still be at work. */
export const TIMEOUT_MESSAGE = '请求超时'

export interface ResponseLike {
  status: number
  data?: unknown
  /** The answer's headers: fetch's Headers, axios's, or a plain object. */
  headers?: unknown
}

/** The code of a refusal for too many requests (429), whatever words came with it. */
export const RATE_LIMITED = 'rate_limited'

/** The limiter's own words, which say nothing the console's do not. */
const LIMITER_WORDS = 'rate limit exceeded'

/**
 * What the console says of a 429: the daemon runs but takes no more
 * requests from this address for now (another program on it may spend the
 * same limit), and when to try again. Words of the daemon other than the
 * limiter's stand in brackets.
 */
export function rateLimitedMessage(waitMs: number | null, words = ''): string {
  const why = words && words.trim().toLowerCase() !== LIMITER_WORDS ? `（${words}）` : ''
  const when = waitMs === null ? '请稍后重试' : `请 ${Math.max(1, Math.ceil(waitMs / 1000))} 秒后重试`
  return `请求过于频繁，已被 daemon 限流${why}，${when}`
}

/** A header of an answer, by its name in any case; null when absent. */
function headerOf(headers: unknown, name: string): string | null {
  if (!isObject(headers)) return null
  if (typeof headers.get === 'function') {
    const v = (headers.get as (n: string) => unknown).call(headers, name)
    if (v !== undefined && v !== null) return String(v)
  }
  const want = name.toLowerCase()
  for (const [k, v] of Object.entries(headers)) {
    if (k.toLowerCase() === want && (typeof v === 'string' || typeof v === 'number')) return String(v)
  }
  return null
}

/** Why the daemon, though it answered, took nothing: it drains before it stops, or the client spent its limit. */
export type Refusal = { kind: 'draining' } | { kind: 'limited'; waitMs: number | null }

/** The refusal an answer says, if any (the answer's body tells a drain; a 429 needs none). */
export function refusalOf(res: ResponseLike): Refusal | undefined {
  if (res.status === 429) return { kind: 'limited', waitMs: retryAfterMs(headerOf(res.headers, 'retry-after'), Date.now()) }
  if (isDrainRefusal(res)) return { kind: 'draining' }
  return undefined
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

/**
 * The error of an answer with a failing status: the daemon's own words when
 * its body holds them, else the status (after `what` failed, when given).
 */
export function answerError(res: ResponseLike, what?: string): ApiError {
  const body = parsedBody(res.data)
  if (res.status === 429) return limitedError(res, body)
  if (isObject(body)) {
    const ts = typeof body.timestamp === 'number' ? body.timestamp : 0
    if (typeof body.code === 'string' && typeof body.message === 'string' && typeof body.status === 'number') {
      return new ApiError(body.message, body.code, body.status, ts, body.details)
    }
    if (typeof body.error === 'string') {
      return new ApiError(body.error, `http_${res.status}`, res.status, ts)
    }
  }
  return new ApiError(`${what ? what + ': ' : ''}HTTP ${res.status}`, `http_${res.status}`, res.status)
}

/** A 429 in the console's words, with the daemon's wait and its words besides the limiter's. */
function limitedError(res: ResponseLike, body: unknown): ApiError {
  let words = ''
  let ts = 0
  if (isObject(body)) {
    if (typeof body.message === 'string') words = body.message
    else if (typeof body.error === 'string') words = body.error
    if (typeof body.timestamp === 'number') ts = body.timestamp
  }
  const refusal = refusalOf(res)
  const waitMs = refusal?.kind === 'limited' ? refusal.waitMs : null
  const err = new ApiError(rateLimitedMessage(waitMs, words), RATE_LIMITED, 429, ts)
  err.retryAfterMs = waitMs
  return err
}

function parsedBody(data: unknown): unknown {
  if (typeof data !== 'string') return data
  try {
    return JSON.parse(data)
  } catch {
    return undefined
  }
}

/** The answer refuses work because the daemon drains before it stops (503 {"draining": true}). */
export function isDrainRefusal(res: ResponseLike): boolean {
  const body = parsedBody(res.data)
  return res.status === 503 && isObject(body) && body.draining === true
}

/** Turns anything a call can throw into an ApiError. */
export function normalizeError(err: unknown): ApiError {
  if (err instanceof ApiError) return err
  if (isObject(err)) {
    const res = err.response
    if (isObject(res) && typeof res.status === 'number') return answerError(res as unknown as ResponseLike)
    // A call that ran out of time: its own code, or axios's older one with its wording.
    if (err.code === 'ETIMEDOUT' || (err.code === 'ECONNABORTED' && /timeout/i.test(String(err.message ?? '')))) {
      return new ApiError(TIMEOUT_MESSAGE, 'timeout', 0)
    }
    // A request that went out but got no answer (refused, reset, aborted).
    if (err.request !== undefined || err.code === 'ERR_NETWORK' || err.code === 'ECONNABORTED') {
      return new ApiError(NETWORK_ERROR_MESSAGE, 'network_error', 0)
    }
  }
  const text = err instanceof Error ? err.message : String(err)
  return new ApiError(text, 'unknown_error', 0)
}

/** The daemon's `error`, else `message`, else the failure's text as normalizeError gives it, else fallback. */
export function daemonText(err: unknown, fallback = '未知错误', order: Array<'error' | 'message'> = ['error', 'message']): string {
  // A refusal for too many requests is said in the console's words, with its wait.
  if (isObject(err) && isObject(err.response) && err.response.status === 429) return normalizeError(err).message
  if (isObject(err) && isObject(err.response) && isObject(err.response.data)) {
    const data = err.response.data
    for (const key of order) {
      if (typeof data[key] === 'string' && data[key]) return data[key] as string
    }
  }
  if (err instanceof Error) return normalizeError(err).message || fallback
  return fallback
}
