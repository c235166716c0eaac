// Pure checks and forms of the governance, network and evolution pages. No
// imports: node's test runner loads it.

export const TRUST_GREEN = '#63e2b7'
export const TRUST_AMBER = '#f2c97d'
export const TRUST_RED = '#e88080'

/** Bar colour of a trust score in [0, 1]. */
export function trustColor(score: number): string {
  if (score >= 0.7) return TRUST_GREEN
  if (score >= 0.4) return TRUST_AMBER
  return TRUST_RED
}

/** The bar width in whole percent, kept within 0 and 100. */
export function trustPercent(score: unknown): number {
  const n = typeof score === 'number' && Number.isFinite(score) ? score : 0
  return Math.min(100, Math.max(0, Math.round(n * 100)))
}

const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v)

export type Checked<T> = { ok: true; value: T } | { ok: false; error: string }

/** A strategy's variables: blank is none; else a JSON object of strings. */
export function parseVariables(text: string): Checked<Record<string, string>> {
  if (!text.trim()) return { ok: true, value: {} }
  let v: unknown
  try {
    v = JSON.parse(text)
  } catch (e) {
    return { ok: false, error: '变量不是合法 JSON 对象：' + (e instanceof Error ? e.message : String(e)) }
  }
  if (!isObject(v)) return { ok: false, error: '变量不是合法 JSON 对象：应为 JSON 对象' }
  for (const [k, val] of Object.entries(v)) {
    if (typeof val !== 'string') return { ok: false, error: `变量 ${k} 应为字符串` }
  }
  return { ok: true, value: v as Record<string, string> }
}

/** A strategy definition typed by the operator: a JSON object. */
export function parseStrategy(text: string): Checked<Record<string, unknown>> {
  let v: unknown
  try {
    v = JSON.parse(text)
  } catch (e) {
    return { ok: false, error: '不是合法 JSON：' + (e instanceof Error ? e.message : String(e)) }
  }
  if (!isObject(v)) return { ok: false, error: '策略定义应为 JSON 对象' }
  return { ok: true, value: v }
}

interface ProposalLike {
  change_type?: string
  description?: string
  reason?: string
}
export interface EvolutionRecordLike {
  phase?: string
  proposal?: ProposalLike
  error?: string
  success?: boolean
}

export function recordType(r: EvolutionRecordLike): string {
  return r.phase || r.proposal?.change_type || 'evolution'
}

export function recordDescription(r: EvolutionRecordLike): string {
  return r.proposal?.description || r.proposal?.reason || r.error || ''
}

export function analyzeMessage(patterns: unknown): string {
  const n = typeof patterns === 'number' ? patterns : 0
  return n > 0 ? `分析完成，发现 ${n} 个失败模式` : '分析完成，暂无达到阈值的失败模式'
}

/** A channel's traffic: accepted/rejected · sent/failed. */
export function channelTraffic(c: { accepted?: number; rejected?: number; sent_ok?: number; sent_fail?: number }): string {
  return `${c.accepted ?? 0}/${c.rejected ?? 0} · ${c.sent_ok ?? 0}/${c.sent_fail ?? 0}`
}
