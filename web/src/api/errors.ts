// The one error form the pages handle, and the mapping of every failure of
// a call onto it. Pure: no imports, so node's test runner can load it.

export class ApiError extends Error {
  code: string
  httpStatus: number
  timestamp: number
  details?: unknown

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
  if (isObject(err) && isObject(err.response) && isObject(err.response.data)) {
    const data = err.response.data
    for (const key of order) {
      if (typeof data[key] === 'string' && data[key]) return data[key] as string
    }
  }
  if (err instanceof Error) return normalizeError(err).message || fallback
  return fallback
}
