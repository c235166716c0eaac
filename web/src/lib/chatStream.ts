// The chat stream as the page reads it: a fetch with a readable body (the
// API client buffers whole answers), the session token handled by hand, and
// the stop request that goes with it. Failures follow the API client's rules:
// no answer (or a connection cut under the stream) is the client's network
// error and tells the status chip at once; a failing status carries the
// daemon's own message.
import { forceHandshake, handshake, storedToken } from '../api/auth'
import { ApiError, NETWORK_ERROR_MESSAGE } from '../api/errors'
import { noteAnswer, noteReach, refusedAnswer } from '../api/reach'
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

/** A failure of the connection itself; an abort of the caller's stays what it is. */
function noAnswer(e: unknown, signal?: AbortSignal): unknown {
  if (signal?.aborted) return e
  noteReach(false)
  return new ApiError(NETWORK_ERROR_MESSAGE, 'network_error', 0)
}

async function post(path: string, body: string, token: string | null, signal?: AbortSignal): Promise<Response> {
  const headers: Record<string, string> = { 'Content-Type': 'application/json' }
  if (token) headers.Authorization = 'Bearer ' + token
  let res: Response
  try {
    res = await fetch(path, { method: 'POST', headers, body, signal })
  } catch (e) {
    throw noAnswer(e, signal)
  }
  noteAnswer(res)
  return res
}

/** An error answer's body is read up to this many bytes: enough for the daemon's error text. */
const ERROR_BODY_LIMIT = 64 * 1024

async function errorBody(res: Response): Promise<string> {
  if (!res.body) return ''
  const reader = res.body.getReader()
  const decoder = new TextDecoder()
  let text = ''
  try {
    for (let got = 0; got < ERROR_BODY_LIMIT; ) {
      const { done, value } = await reader.read()
      if (done) break
      got += value.length
      text += decoder.decode(value, { stream: true })
    }
  } catch {
    // what came is all there is
  } finally {
    reader.cancel().catch(() => undefined)
  }
  return text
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
  if (!res.ok) throw refusedAnswer({ status: res.status, data: await errorBody(res), headers: res.headers })
  hooks.onRunId(res.headers.get(RUN_ID_HEADER))
  if (!res.body) return
  const reader = res.body.getReader()
  const frames = new FrameReader()
  for (;;) {
    let chunk: ReadableStreamReadResult<Uint8Array>
    try {
      chunk = await reader.read()
    } catch (e) {
      throw noAnswer(e, hooks.signal)
    }
    const { done, value } = chunk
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
