// The audit page's pure parts: the live list of policy denials (merged from
// the socket's recent events and pushed events), the stored log's header
// lines and the chain result. No imports: node's test runner loads it.

export const LIVE_LIMIT = 200
export const DENY_TYPE = 'policy.deny'

export interface DenyData {
  kind?: string
  caller?: string
  target?: string
  risk?: string
  reason?: string
  rule?: string
}

export interface BusEvent {
  type?: string
  timestamp?: string
  source?: string
  timestamp_ms?: number
  data?: DenyData
}

// The event's own time to the nanosecond, with its target: two denials of one
// tool within the same millisecond are two events, and an event seen both
// pushed and in a recent answer carries the same text both times. Events
// without the text fall back to the millisecond.
export function eventKey(e: BusEvent): string {
  return `${e.timestamp ?? e.timestamp_ms ?? ''}|${e.data?.target ?? ''}`
}

const newestFirst = (a: BusEvent, b: BusEvent) => (b.timestamp_ms ?? 0) - (a.timestamp_ms ?? 0)

/** The held list after a "recent_events" answer: unseen denials added, newest first, at most `limit`. */
export function mergeRecent(held: BusEvent[], incoming: unknown, limit = LIVE_LIMIT): BusEvent[] {
  if (!Array.isArray(incoming)) return held
  const seen = new Set(held.map(eventKey))
  const out = held.slice()
  const fresh = (incoming as BusEvent[]).filter((e) => e && typeof e === 'object' && e.type === DENY_TYPE)
  fresh.sort(newestFirst)
  for (const e of fresh) {
    const k = eventKey(e)
    if (seen.has(k)) continue
    seen.add(k)
    out.push(e)
  }
  out.sort(newestFirst)
  return out.slice(0, limit)
}

/**
 * The held list after a pushed event: a denial goes first. One already held
 * (the same denial can arrive both pushed and in a recent answer around a
 * reconnect) is not added twice.
 */
export function pushEvent(held: BusEvent[], e: unknown, limit = LIVE_LIMIT): BusEvent[] {
  if (!e || typeof e !== 'object' || (e as BusEvent).type !== DENY_TYPE) return held
  const k = eventKey(e as BusEvent)
  if (held.some((h) => eventKey(h) === k)) return held
  return [e as BusEvent, ...held].slice(0, limit)
}

/** The next retry delay after one of `ms`: doubled, at most 30 s. */
export function nextDelay(ms: number): number {
  return Math.min(ms * 2, 30000)
}

/** Share of high-risk events as a whole percentage (0 for none). */
export function highRiskShare(events: BusEvent[]): number {
  if (!events.length) return 0
  return Math.round((events.filter((e) => e.data?.risk === 'high').length / events.length) * 100)
}

export const KINDS = ['tool_call', 'plugin_call', 'skill_call', 'exec_spawn', 'file_write', 'file_read']
export const CALLERS = ['agent', 'strategy', 'mcp', 'evolution', 'cloud', 'user']

export function kindColor(kind: string | undefined): 'red' | 'amber' | 'blue' | 'green' {
  if (kind === 'exec_spawn' || kind === 'file_write') return 'red'
  if (kind === 'file_read') return 'amber'
  if (kind === 'tool_call' || kind === 'skill_call' || kind === 'plugin_call') return 'blue'
  return 'green'
}

export function riskColor(risk: string | undefined): 'red' | 'amber' | 'plain' {
  if (risk === 'high') return 'red'
  if (risk === 'medium') return 'amber'
  return 'plain'
}

/** 512 字节, 1.5 KB, 2.0 MB. */
export function formatBytes(n: number | undefined): string {
  const b = typeof n === 'number' && Number.isFinite(n) && n > 0 ? n : 0
  if (b < 1024) return `${Math.round(b)} 字节`
  if (b < 1024 * 1024) return `${(b / 1024).toFixed(1)} KB`
  return `${(b / (1024 * 1024)).toFixed(1)} MB`
}

export interface StoreStats {
  written?: number
  dropped?: number
  files?: number
  bytes?: number
  seq?: number
}

export function statsLine(s: StoreStats | undefined): string {
  return (
    `本次运行落盘 ${s?.written ?? 0} 条 · 丢弃 ${s?.dropped ?? 0} 条 · ` +
    `${s?.files ?? 0} 个文件 / ${formatBytes(s?.bytes)} · 链尾序号 ${s?.seq ?? 0}`
  )
}

export interface Chain {
  ok?: boolean
  checked?: number
  first_seq?: number
  last_seq?: number
  truncated?: boolean
  broken_at?: number
  detail?: string
}

/** The chain result line and its colour. */
export function chainLine(c: Chain): { text: string; color: 'green' | 'blue' | 'red' } {
  if (c.ok) {
    let text = `链校验通过：已校验 ${c.checked ?? 0} 条（seq ${c.first_seq ?? 0}–${c.last_seq ?? 0}）。`
    if (c.truncated) text += '更早的记录已按保留策略删除——这是有界保留，不是篡改。'
    return { text, color: c.truncated ? 'blue' : 'green' }
  }
  return { text: `链校验失败：自第 ${c.broken_at ?? 0} 条起异常。${c.detail ?? ''}`, color: 'red' }
}

/** The short message after "校验链". */
export function chainMessage(c: Chain): string {
  return c.ok ? '哈希链校验通过' : `哈希链异常：自第 ${c.broken_at ?? 0} 条起`
}

export function shortHash(h: string | undefined): string {
  return h ? h.slice(0, 10) + '…' : ''
}
