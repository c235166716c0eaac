// Number and time forms shared by the pages. Pure functions: the node test
// table runs them without a browser.

const pad2 = (n: number) => String(n).padStart(2, '0')

function toDate(v: string | number | Date | null | undefined): Date | null {
  if (v === null || v === undefined || v === '') return null
  const d = v instanceof Date ? v : new Date(v)
  return Number.isNaN(d.getTime()) ? null : d
}

/** 2026年9月19日 08:30:12 (local time); empty for no or a bad value. */
export function formatFull(v: string | number | Date | null | undefined): string {
  const d = toDate(v)
  if (!d) return ''
  return `${d.getFullYear()}年${d.getMonth() + 1}月${d.getDate()}日 ${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`
}

/** Like formatFull without the seconds. */
export function formatShort(v: string | number | Date | null | undefined): string {
  const d = toDate(v)
  if (!d) return ''
  return `${d.getFullYear()}年${d.getMonth() + 1}月${d.getDate()}日 ${pad2(d.getHours())}:${pad2(d.getMinutes())}`
}

/** 08:30 today, 9月19日 this year, else 2025年9月19日. */
export function formatChat(v: string | number | Date | null | undefined, now: Date = new Date()): string {
  const d = toDate(v)
  if (!d) return ''
  const sameYear = d.getFullYear() === now.getFullYear()
  if (sameYear && d.getMonth() === now.getMonth() && d.getDate() === now.getDate()) {
    return `${pad2(d.getHours())}:${pad2(d.getMinutes())}`
  }
  const md = `${d.getMonth() + 1}月${d.getDate()}日`
  return sameYear ? md : `${d.getFullYear()}年${md}`
}

function oneDecimal(x: number): string {
  const s = (Math.round(x * 10) / 10).toFixed(1)
  return s.endsWith('.0') ? s.slice(0, -2) : s
}

/** Thousands separators: 1,234. */
export function withSeparators(n: number): string {
  const r = Math.round(n)
  const neg = r < 0
  const digits = String(Math.abs(r))
  let out = ''
  for (let i = 0; i < digits.length; i++) {
    if (i > 0 && (digits.length - i) % 3 === 0) out += ','
    out += digits[i]
  }
  return neg ? '-' + out : out
}

function toNumber(v: unknown): number | null {
  if (typeof v === 'number') return Number.isFinite(v) ? v : null
  if (typeof v === 'string' && v.trim() !== '') {
    const n = Number(v)
    return Number.isFinite(n) ? n : null
  }
  return null
}

/** Token counts: 999, 1,234, 12.3k, 1.5M, 2B. */
export function formatTokens(v: unknown): string {
  const n = toNumber(v)
  if (n === null) return '0'
  if (n >= 1e9) return oneDecimal(n / 1e9) + 'B'
  if (n >= 1e6) return oneDecimal(n / 1e6) + 'M'
  if (n >= 1e4) return oneDecimal(n / 1000) + 'k'
  return withSeparators(n)
}

/** Milliseconds: 850ms, 12.5s, 2m 5s; "-" for none or negative. */
export function formatDurationMs(v: unknown): string {
  const n = toNumber(v)
  if (n === null || n < 0) return '-'
  if (n < 1000) return Math.round(n) + 'ms'
  if (n < 60000) return (Math.round(n / 100) / 10).toFixed(1) + 's'
  const minutes = Math.floor(n / 60000)
  const seconds = Math.round((n - minutes * 60000) / 1000)
  return `${minutes}m ${seconds}s`
}

/** Up-time in seconds: 1天 1小时, 2小时 5分, 3分, 59秒; "-" for none or negative. */
export function formatUptime(v: unknown): string {
  const n = toNumber(v)
  if (n === null || n < 0) return '-'
  const s = Math.floor(n)
  const days = Math.floor(s / 86400)
  const hours = Math.floor((s % 86400) / 3600)
  const minutes = Math.floor((s % 3600) / 60)
  if (days > 0) return `${days}天 ${hours}小时`
  if (hours > 0) return `${hours}小时 ${minutes}分`
  if (minutes > 0) return `${minutes}分`
  return `${s}秒`
}

function round1(x: number): number {
  return Math.round(x * 10) / 10
}

export interface DayLike {
  runs?: number
  failed?: number
  duration_ms?: number
  total?: number
}

/** Percentage of successful runs, one decimal; null without runs. */
export function successRate(day: DayLike | null | undefined): number | null {
  const runs = day?.runs ?? 0
  if (!runs || runs <= 0) return null
  const failed = Math.min(Math.max(day?.failed ?? 0, 0), runs)
  return round1(((runs - failed) / runs) * 100)
}

/** Change against yesterday in percent, one decimal; null when yesterday is 0 or less. */
export function changePercent(today: number | null | undefined, yesterday: number | null | undefined): number | null {
  const y = yesterday ?? 0
  if (y <= 0) return null
  return round1((((today ?? 0) - y) / y) * 100)
}

/** Average duration of a run in milliseconds; null without runs or time. */
export function averagePerRun(day: DayLike | null | undefined): number | null {
  const runs = day?.runs ?? 0
  const ms = day?.duration_ms ?? 0
  if (!runs || !ms) return null
  return ms / runs
}

/** "+3", "-2", "+0". */
export function signed(n: number): string {
  return n < 0 ? String(n) : '+' + n
}

/** "09-19" from "2026-09-19". */
export function monthDay(day: string): string {
  const m = /^\d{4}-(\d{2})-(\d{2})/.exec(day)
  return m ? `${m[1]}-${m[2]}` : day
}

/** The UTC date as YYYY-MM-DD, for file names. */
export function utcDate(now: Date = new Date()): string {
  return `${now.getUTCFullYear()}-${pad2(now.getUTCMonth() + 1)}-${pad2(now.getUTCDate())}`
}

/** Shade level 1..4 of a cell against the largest cell; 0 for an empty cell. */
export function heatLevel(value: number, max: number): number {
  if (!value || value <= 0 || !max || max <= 0) return 0
  return Math.min(4, Math.max(1, Math.ceil((value / max) * 4)))
}

/**
 * A path of the daemon's data folder as the pages show it: the part under
 * that folder when the path ends in `under` (the store's place in it, such as
 * "audit" or "secrets.json"), else the path unchanged. A full path names the
 * daemon's machine and is long enough to wrap at a phone's width; the pages
 * keep it for a title.
 */
export function dataRelative(path: string, under: string): string {
  const p = path.replace(/\\/g, '/').replace(/\/+$/, '')
  if (p === under || p.endsWith('/' + under)) return '数据目录/' + under
  return path
}
