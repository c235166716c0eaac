// Shapes of the usage snapshot and the dashboard's derived rows.

export interface ModelUsage {
  runs?: number
  tokens?: number
  calls?: number
}

export interface DayUsage {
  day: string
  prompt?: number
  completion?: number
  total?: number
  calls?: number
  runs?: number
  failed?: number
  duration_ms?: number
  models?: Record<string, ModelUsage>
  hours?: number[]
  hour_models?: Record<string, number[]>
}

export interface UsageSnapshot {
  today: DayUsage
  yesterday: DayUsage
  days: DayUsage[]
  budget: { limit: number; used: number; exceeded: boolean }
  updated_at: string
}

export interface ModelBar {
  name: string
  runs: number
  tokens: number
  calls: number
  measure: number
  width: number
}

export interface ModelBars {
  bars: ModelBar[]
  byTokens: boolean
  fromToday: boolean
}

/** Up to four models by tokens (else runs): today's, else summed over the days. */
export function modelBars(snap: UsageSnapshot | null): ModelBars {
  const today = snap?.today?.models ?? {}
  const has = (m: Record<string, ModelUsage>) => Object.values(m).some((u) => (u.runs ?? 0) > 0 || (u.tokens ?? 0) > 0)
  let source: Record<string, ModelUsage> = today
  let fromToday = true
  if (!has(today)) {
    fromToday = false
    const sum: Record<string, ModelUsage> = {}
    for (const d of snap?.days ?? []) {
      for (const [name, u] of Object.entries(d.models ?? {})) {
        const s = (sum[name] ??= { runs: 0, tokens: 0, calls: 0 })
        s.runs = (s.runs ?? 0) + (u.runs ?? 0)
        s.tokens = (s.tokens ?? 0) + (u.tokens ?? 0)
        s.calls = (s.calls ?? 0) + (u.calls ?? 0)
      }
    }
    source = sum
  }
  const rows = Object.entries(source).map(([name, u]) => ({
    name,
    runs: u.runs ?? 0,
    tokens: u.tokens ?? 0,
    calls: u.calls ?? 0,
  }))
  const byTokens = rows.some((r) => r.tokens > 0)
  const measured = rows
    .map((r) => ({ ...r, measure: byTokens ? r.tokens : r.runs, width: 0 }))
    .filter((r) => r.measure > 0)
    .sort((a, b) => b.measure - a.measure || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0))
    .slice(0, 4)
  const top = measured[0]?.measure ?? 0
  for (const r of measured) r.width = top > 0 ? Math.max(4, (r.measure / top) * 100) : 4
  return { bars: measured, byTokens, fromToday }
}

export interface HeatRow {
  name: string
  cells: number[]
  total: number
}

/** Rows of the model-by-hour grid: at most six, by total then name. */
export function heatRows(hourModels: Record<string, number[]> | undefined, limit = 6) {
  const all: HeatRow[] = Object.entries(hourModels ?? {})
    .map(([name, cells]) => {
      const c = Array.isArray(cells) && cells.length === 24 ? cells.map((x) => Number(x) || 0) : new Array(24).fill(0)
      return { name, cells: c, total: c.reduce((a, b) => a + b, 0) }
    })
    .filter((r) => r.total > 0)
    .sort((a, b) => b.total - a.total || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0))
  const rows = all.slice(0, limit)
  const max = rows.reduce((m, r) => Math.max(m, ...r.cells), 0)
  return { rows, max, hidden: all.length - rows.length }
}

export function hours24(day: DayUsage | undefined): number[] {
  const h = day?.hours
  return Array.isArray(h) && h.length === 24 ? h.map((x) => Number(x) || 0) : new Array(24).fill(0)
}
