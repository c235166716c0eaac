// The chat page's pure parts: conversations and their storage form, the
// stream's line reader and frame handling, attachments, export. Pure, so
// node's test runner can load it.
import { nameInText } from './names.js'

export const CONVERSATIONS_KEY = 'talven-conversations'
export const PREFS_KEY = 'talven_chat_prefs'
export const MAX_ATTACHMENT_BYTES = 67108864
export const MAX_STORED_CHARS = 4194304
export const NEW_TITLE = '新对话'

export interface Attachment {
  id: string
  name: string
  type: 'image' | 'file'
  path?: string
  /** The provider whose file store holds an image: its file id means nothing to another. */
  provider?: string
}

/**
 * The first image stored with a provider other than the model's, which that
 * model's provider would not know; none for images whose provider was not
 * recorded (turns saved before it was).
 */
export function imageElsewhere<T extends { provider?: string }>(images: T[], model: string): T | undefined {
  return images.find((x) => x.provider !== undefined && x.provider !== model)
}

export interface ToolTrace {
  tool: string
  args: string
  result: string
  status: 'running' | 'done'
}

export interface CompressStats {
  folded_messages?: number
  before_tokens?: number
  after_tokens?: number
  digest_chars?: number
  trigger?: string
  summary_mode?: string
}

export interface Message {
  role: 'user' | 'assistant'
  content: string
  timestamp: number
  attachments?: Attachment[]
  streaming?: boolean
  reasoning?: string
  plan?: string
  tools?: ToolTrace[]
  compress?: CompressStats
  /** Why the run of this answer was stopped ("user", "tokens", "time" …); absent when it was not. */
  stopped?: string
}

export interface Conversation {
  id: string
  title: string
  messages: Message[]
  createdAt: number
}

export interface ChatPrefs {
  useAgent: boolean
  temperature: number
  maxTokens: number
}

export const DEFAULT_PREFS: ChatPrefs = { useAgent: true, temperature: 0.7, maxTokens: 2048 }

let idCounter = 0

export function newId(now = Date.now()): string {
  const c = (globalThis as { crypto?: { randomUUID?: () => string } }).crypto
  if (c && typeof c.randomUUID === 'function') return c.randomUUID()
  idCounter += 1
  return `${now}-${idCounter}`
}

export function newConversation(now = Date.now()): Conversation {
  return { id: newId(now), title: NEW_TITLE, messages: [], createdAt: now }
}

/** The title taken from the first user text: its first 20 characters, "..." when longer. */
export function titleFrom(text: string): string {
  const chars = Array.from(text)
  return chars.length > 20 ? chars.slice(0, 20).join('') + '...' : text
}

/** Earlier turns sent along with a new one: non-blank messages, oldest first. */
export function historyOf(messages: Message[]): Array<{ role: string; content: string }> {
  return messages.filter((m) => m.content.trim() !== '').map((m) => ({ role: m.role, content: m.content }))
}

/**
 * The stored form of the list: while the JSON is longer than the limit and
 * more than one conversation is left, the oldest (last) one is dropped.
 */
export function serializeConversations(list: Conversation[], limit = MAX_STORED_CHARS): string {
  let n = list.length
  let json = JSON.stringify(list)
  while (json.length > limit && n > 1) {
    n -= 1
    json = JSON.stringify(list.slice(0, n))
  }
  return json
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

/** The list read back; unreadable storage gives none, and nothing is left marked streaming. */
export function parseConversations(raw: string | null): Conversation[] {
  if (!raw) return []
  let v: unknown
  try {
    v = JSON.parse(raw)
  } catch {
    return []
  }
  if (!Array.isArray(v)) return []
  const out: Conversation[] = []
  for (const c of v) {
    if (!isObject(c) || typeof c.id !== 'string' || !Array.isArray(c.messages)) continue
    const messages = (c.messages as unknown[]).filter(
      (m): m is Message => isObject(m) && (m.role === 'user' || m.role === 'assistant') && typeof m.content === 'string',
    )
    for (const m of messages) {
      if (m.streaming) m.streaming = false
      if (m.stopped !== undefined && typeof m.stopped !== 'string') delete m.stopped
    }
    out.push({
      id: c.id,
      title: typeof c.title === 'string' ? c.title : NEW_TITLE,
      messages,
      createdAt: typeof c.createdAt === 'number' ? c.createdAt : 0,
    })
  }
  return out
}

export function parsePrefs(raw: string | null): ChatPrefs {
  let v: unknown = null
  try {
    v = raw ? JSON.parse(raw) : null
  } catch {
    v = null
  }
  const o = isObject(v) ? v : {}
  return {
    useAgent: typeof o.useAgent === 'boolean' ? o.useAgent : DEFAULT_PREFS.useAgent,
    temperature: typeof o.temperature === 'number' && Number.isFinite(o.temperature) ? o.temperature : DEFAULT_PREFS.temperature,
    maxTokens: typeof o.maxTokens === 'number' && Number.isFinite(o.maxTokens) ? o.maxTokens : DEFAULT_PREFS.maxTokens,
  }
}

export function temperatureWord(t: number): string {
  if (t < 0.4) return '精确 · 保守'
  if (t < 0.9) return '均衡 · 推荐'
  if (t < 1.4) return '创意 · 发散'
  return '天马行空'
}

export function stopReasonText(reason: unknown): string {
  switch (reason === undefined || reason === null || reason === '' ? 'user' : reason) {
    case 'tokens':
      return '已停止：本次运行超出 token 预算'
    case 'time':
      return '已停止：本次运行超出时长预算'
    default:
      return '已停止生成'
  }
}

/** The mark under an answer whose run was stopped. */
export function stoppedMark(reason: string): string {
  if (reason === 'tokens') return '已停止 · 超出 token 预算'
  if (reason === 'time') return '已停止 · 超出时长预算'
  return '已停止'
}

export function triggerText(trigger: unknown): string {
  if (trigger === 'ratio') return '窗口占用率触发'
  if (trigger === 'chars') return '正文长度触发'
  return '触发档未标注'
}

export function summaryModeText(mode: unknown): string {
  if (mode === 'model') return '模型摘要'
  if (mode === 'model-fallback') return '模型摘要（已回落抽取式）'
  return '抽取式摘要'
}

export function toolSummary(tools: ToolTrace[]): string {
  const running = tools.filter((t) => t.status === 'running').length
  return `${tools.length} 次` + (running > 0 ? ` · ${running} 执行中` : '')
}

/**
 * Lines of a server-sent event stream fed with the body's byte chunks: UTF-8
 * is decoded across chunk borders and an unfinished last line waits for the
 * next chunk. Only "data: " lines count; their JSON objects are returned.
 */
export class FrameReader {
  private decoder = new TextDecoder('utf-8')
  private rest = ''

  push(chunk: Uint8Array): Array<Record<string, unknown>> {
    return this.lines(this.rest + this.decoder.decode(chunk, { stream: true }))
  }

  /** The end of the body: whatever is left counts as a last line. */
  end(): Array<Record<string, unknown>> {
    const tail = this.rest + this.decoder.decode()
    this.rest = ''
    return tail ? this.lines(tail + '\n') : []
  }

  private lines(text: string): Array<Record<string, unknown>> {
    const parts = text.split('\n')
    this.rest = parts.pop() ?? ''
    const frames: Array<Record<string, unknown>> = []
    for (const line of parts) {
      if (!line.startsWith('data: ')) continue
      const payload = line.slice(6).trim()
      if (payload === '' || payload === '[DONE]') continue
      try {
        const v: unknown = JSON.parse(payload)
        if (isObject(v)) frames.push(v)
      } catch {
        // not JSON: ignored
      }
    }
    return frames
  }
}

/** What a frame does to the answer, beyond what applyFrame keeps. */
export interface FrameEffect {
  content?: boolean
  reasoning?: boolean
  tool?: boolean
  runId?: string
  stopped?: string
  error?: string
}

/** The answer being streamed, as plain fields (the page copies them out once a frame). */
export interface Answer {
  content: string
  reasoning: string
  plan: string
  tools: ToolTrace[]
  compress?: CompressStats
  /** The stop reason, once a "stopped" frame came. */
  stopped?: string
}

export function applyFrame(a: Answer, f: Record<string, unknown>): FrameEffect {
  const str = (v: unknown) => (typeof v === 'string' ? v : '')
  switch (f.type) {
    case 'content':
      if (typeof f.content !== 'string') return {}
      a.content += f.content
      return { content: true }
    case 'reasoning':
      if (typeof f.content !== 'string') return {}
      a.reasoning += f.content
      return { reasoning: true }
    case 'plan':
      if (typeof f.content !== 'string') return {}
      a.plan = a.plan ? a.plan + '\n' + f.content : f.content
      return {}
    case 'tool_call':
      if (typeof f.tool !== 'string') return {}
      a.tools.push({ tool: f.tool, args: JSON.stringify(f.args ?? null), result: '', status: 'running' })
      return { tool: true }
    case 'tool_result': {
      if (typeof f.tool !== 'string') return {}
      for (let i = a.tools.length - 1; i >= 0; i--) {
        const t = a.tools[i]
        if (t.tool === f.tool && t.status === 'running') {
          t.result = str(f.content)
          t.status = 'done'
          break
        }
      }
      return { tool: true }
    }
    case 'compressed':
      if (!isObject(f.compress)) return {}
      a.compress = { ...(f.compress as CompressStats) }
      return {}
    case 'run':
      return typeof f.run_id === 'string' && f.run_id ? { runId: f.run_id } : {}
    case 'stopped':
      a.stopped = typeof f.reason === 'string' && f.reason ? f.reason : 'user'
      return { stopped: stopReasonText(f.reason) }
    case 'error':
      return errorEffect(a, f)
    case undefined:
      return 'error' in f ? errorEffect(a, f) : {}
    default:
      return {}
  }
}

function errorEffect(a: Answer, f: Record<string, unknown>): FrameEffect {
  if (f.stopped === true) return {}
  const err = typeof f.error === 'string' && f.error ? f.error : 'unknown'
  a.content += '\n\n⚠️ 错误: ' + err
  return { content: true, error: err }
}

/** The answer after a failed request or read: what came, then the note. */
export function failedText(received: string, cause: string): string {
  const note = '⚠️ 请求失败: ' + cause
  return received ? received + '\n\n' + note : note
}

export type AttachmentCheck = { ok: true; kind: 'image' | 'file' } | { ok: false; warning: string }

const FILE_SUFFIXES = ['.zip', '.pdf', '.doc', '.docx', '.xls', '.xlsx']

/** Whether a picked file may be uploaded, and where it goes. */
export function checkAttachment(name: string, type: string, size: number, asImage = false): AttachmentCheck {
  const label = '「' + nameInText(name) + '」'
  if (size > MAX_ATTACHMENT_BYTES) return { ok: false, warning: label + '超过 64 MiB，无法上传' }
  const image = type.startsWith('image/')
  if (asImage && !image) return { ok: false, warning: label + '不是图片文件，已跳过' }
  if (image) return { ok: true, kind: 'image' }
  const lower = name.toLowerCase()
  if (type.startsWith('video/') || FILE_SUFFIXES.some((s) => lower.endsWith(s))) return { ok: true, kind: 'file' }
  return { ok: false, warning: label + '不在支持的附件类型内（图片/pdf/word/excel/zip/视频），已跳过' }
}

/** Whole percent of an upload sent so far, 0 to 100. */
export function uploadPercent(sent: number, total: number): number {
  if (!(total > 0) || !(sent > 0)) return 0
  return Math.min(100, Math.floor((sent / total) * 100))
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return bytes + ' B'
  if (bytes < 1024 * 1024) return (bytes / 1024).toFixed(1) + ' KB'
  if (bytes < 1024 * 1024 * 1024) return (bytes / 1024 / 1024).toFixed(1) + ' MB'
  return (bytes / 1024 / 1024 / 1024).toFixed(1) + ' GB'
}

export function exportMarkdown(c: Conversation): string {
  const parts = c.messages.map((m) => '## ' + (m.role === 'user' ? '你' : 'TalvenAI') + '\n\n' + m.content)
  return '# ' + c.title + '\n\n' + parts.join('\n\n---\n\n')
}

/**
 * Where streamed Markdown may be cut into independently rendered pieces: the
 * end of the last blank line outside a fenced code block, at or after `from`.
 * Returns `from` when there is none.
 */
export function stableCut(text: string, from: number): number {
  let cut = from
  let fence = ''
  let lineStart = from
  while (lineStart < text.length) {
    const nl = text.indexOf('\n', lineStart)
    if (nl < 0) break
    const line = text.slice(lineStart, nl)
    const m = /^ {0,3}(`{3,}|~{3,})/.exec(line)
    if (m) {
      if (!fence) fence = m[1]
      else if (m[1][0] === fence[0] && m[1].length >= fence.length && line.trim() === m[1]) fence = ''
    } else if (!fence && line.trim() === '' && nl + 1 > from) {
      cut = nl + 1
    }
    lineStart = nl + 1
  }
  return cut
}
