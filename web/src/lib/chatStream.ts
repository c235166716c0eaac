// The chat stream as the page reads it: a fetch with a readable body (the
// API client buffers whole answers), the session token handled by hand, and
// the stop request that goes with it.
import { forceHandshake, handshake, storedToken } from '../api/auth'
import { FrameReader } from './chat'

export const RUN_ID_HEADER = 'X-Talven-Run-Id'

export interface StreamRequest {
  message: string
  model: string
  use_agent: boolean
  temperature: number
  max_tokens: number
  history: Array<{ role: string; content: string }>
  files: string[]
  workspace_files: string[]
}

export interface StreamHooks {
  signal: AbortSignal
  /** The run id, from the header or the "run" frame. */
  onRunId: (id: string | null) => void
  onFrames: (frames: Array<Record<string, unknown>>) => void
}

async function tokenOrNone(): Promise<string | null> {
  const t = storedToken()
  if (t) return t
  try {
    return await handshake()
  } catch {
    return null
  }
}

function post(path: string, body: string, token: string | null, signal?: AbortSignal): Promise<Response> {
  const headers: Record<string, string> = { 'Content-Type': 'application/json' }
  if (token) headers.Authorization = 'Bearer ' + token
  return fetch(path, { method: 'POST', headers, body, signal })
}

/** Streams one turn; throws with the cause when the request or the read fails. */
export async function streamTurn(req: StreamRequest, hooks: StreamHooks): Promise<void> {
  const body = JSON.stringify(req)
  let token = await tokenOrNone()
  let res = await post('/api/v1/chat/stream', body, token, hooks.signal)
  if (res.status === 401) {
    await res.body?.cancel().catch(() => undefined)
    token = await forceHandshake(token)
    res = await post('/api/v1/chat/stream', body, token, hooks.signal)
  }
  if (!res.ok) {
    await res.body?.cancel().catch(() => undefined)
    throw new Error('HTTP ' + res.status + ': ' + res.statusText)
  }
  hooks.onRunId(res.headers.get(RUN_ID_HEADER))
  if (!res.body) return
  const reader = res.body.getReader()
  const frames = new FrameReader()
  for (;;) {
    const { done, value } = await reader.read()
    if (done) break
    const got = frames.push(value)
    if (got.length) hooks.onFrames(got)
  }
  const tail = frames.end()
  if (tail.length) hooks.onFrames(tail)
}

export type StopOutcome = 'ok' | 'ended' | 'failed'

/** Stops the run of this id (never all runs: the caller always has an id). */
export async function stopRun(runId: string): Promise<StopOutcome> {
  try {
    const res = await post('/api/v1/chat/stop', JSON.stringify({ run_id: runId }), await tokenOrNone())
    if (res.ok) return 'ok'
    return res.status === 404 ? 'ended' : 'failed'
  } catch {
    return 'failed'
  }
}
