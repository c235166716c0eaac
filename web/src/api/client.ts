// The API client every page uses: paths relative to /api/v1, the session
// token on each request, one new login and one retry after a 401, and a
// time-out per call no shorter than the daemon's own (deadlines.ts).
import axios, { type AxiosRequestConfig, type InternalAxiosRequestConfig } from 'axios'
import { forceHandshake, getToken, HANDSHAKE_TIMEOUT_MS, storedToken, withTimeout } from './auth'
import { callTimeoutMs } from './deadlines'
import { normalizeError, refusalOf } from './errors'
import { noteReach } from './reach'
import catalog from './catalog.json'

declare module 'axios' {
  interface AxiosRequestConfig<D = any, P = any> {
    /**
     * Called when the call is sent again from its start because the session
     * it went out with had ended (a 401, then a new login): an upload's
     * progress starts over, and says why.
     */
    onResend?: () => void
  }
}

interface RetriableConfig extends InternalAxiosRequestConfig {
  _retried?: boolean
  _sentToken?: string | null
}

export const http = axios.create({
  baseURL: '/api/v1',
  headers: { 'Content-Type': 'application/json' },
  // A time-out is told from a refused or broken connection (ETIMEDOUT, not ECONNABORTED).
  transitional: { clarifyTimeoutError: true },
})

let warnedAnonymous = false

http.interceptors.request.use(async (config: RetriableConfig) => {
  let token = storedToken()
  if (!token) {
    try {
      token = await withTimeout(getToken(), HANDSHAKE_TIMEOUT_MS, '会话握手')
    } catch (e) {
      if (!warnedAnonymous) {
        warnedAnonymous = true
        console.warn('[auth] 会话获取失败，请求将以匿名方式发出（401 由响应拦截器兜底重试）:', e)
      }
      token = null
    }
  }
  config._sentToken = token
  if (token) config.headers.set('Authorization', 'Bearer ' + token)
  return config
})

http.interceptors.response.use(
  (res) => {
    noteReach(true)
    return res
  },
  (err) => {
    if (err?.response) noteReach(true, refusalOf(err.response))
    else if (!axios.isCancel(err) && normalizeError(err).code === 'network_error') noteReach(false)
    return Promise.reject(err)
  },
)

http.interceptors.response.use(undefined, async (err) => {
  const config = err?.config as RetriableConfig | undefined
  if (err?.response?.status === 401 && config && !config._retried) {
    config._retried = true
    const token = await withTimeout(forceHandshake(config._sentToken), HANDSHAKE_TIMEOUT_MS, '会话握手')
    config.headers.set('Authorization', 'Bearer ' + token)
    config.onResend?.()
    return http.request(config)
  }
  throw err
})

/** A call's options with its time-out (the caller's own, else the one for its route). */
function timed(method: string, path: string, config?: AxiosRequestConfig): AxiosRequestConfig {
  return { timeout: callTimeoutMs(method, path), ...config }
}

export const api = {
  get: <T = unknown>(path: string, config?: AxiosRequestConfig) =>
    http.get<T>(path, timed('get', path, config)).then((r) => r.data),
  post: <T = unknown>(path: string, body?: unknown, config?: AxiosRequestConfig) =>
    http.post<T>(path, body, timed('post', path, config)).then((r) => r.data),
  put: <T = unknown>(path: string, body?: unknown, config?: AxiosRequestConfig) =>
    http.put<T>(path, body, timed('put', path, config)).then((r) => r.data),
  delete: <T = unknown>(path: string, config?: AxiosRequestConfig) =>
    http.delete<T>(path, timed('delete', path, config)).then((r) => r.data),
}

export interface Endpoint {
  operationId: string
  method: string
  path: string
  summary: string
}

export const endpoints: Endpoint[] = catalog

/** The path of a catalogue entry with its placeholders filled (encoded). */
export function endpointPath(operationId: string, params: Record<string, string | number | undefined> = {}): string {
  const e = endpoints.find((x) => x.operationId === operationId)
  if (!e) throw new Error('unknown endpoint ' + operationId)
  return e.path.replace(/\{(\w+)\}/g, (_, name: string) => {
    const v = params[name]
    return v === undefined || v === null ? '' : encodeURIComponent(String(v))
  })
}
