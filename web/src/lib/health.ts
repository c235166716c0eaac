// The daemon's health as the console reads it from the status store, and
// the words the frame's chip and the dashboard's state figure give it: one
// reading for both, so they never disagree (a draining daemon refuses new
// work while it still answers; a daemon that refuses this client's requests
// for a while, its limit spent, runs). No imports: node's test runner loads it.

export type Health = 'connecting' | 'running' | 'draining' | 'limited' | 'unreachable' | 'unresponsive' | 'failing'

export interface HealthInput {
  status: { status?: string; draining?: boolean } | null
  loaded: boolean
  unreachable: boolean
  unresponsive: boolean
  /** The last calls were refused for too many requests from this address (429): the daemon answers. */
  limited?: boolean
}

const HEALTHY = ['running', 'healthy', 'ok']

export function healthOf(s: HealthInput): Health {
  if (s.unreachable) return 'unreachable'
  if (s.unresponsive) return 'unresponsive'
  if (s.limited) return 'limited'
  if (!s.loaded && !s.status) return 'connecting'
  if (!HEALTHY.includes(s.status?.status ?? '')) return 'failing'
  return s.status?.draining === true ? 'draining' : 'running'
}

export interface Chip {
  text: string
  /** The dot: lit green, amber, or off. */
  dot: 'lit' | 'amber' | 'off'
}

const CHIPS: Record<Health, Chip> = {
  connecting: { text: '连接中…', dot: 'off' },
  running: { text: '系统运行中', dot: 'lit' },
  draining: { text: '排空中 · 暂不接新任务', dot: 'amber' },
  limited: { text: '请求受限 · 稍后自动恢复', dot: 'amber' },
  unreachable: { text: '连接异常 · daemon 不可达', dot: 'off' },
  unresponsive: { text: '连接异常 · daemon 无响应', dot: 'off' },
  failing: { text: '连接异常', dot: 'off' },
}

export function chipOf(h: Health): Chip {
  return CHIPS[h]
}

/**
 * The chip's text in the pieces a narrow header may put on lines of their
 * own ("连接异常 ·", "daemon 无响应"): joined by blanks they are the text again.
 */
export function chipParts(c: Chip): string[] {
  const parts = c.text.split(' · ')
  return parts.map((p, i) => (i < parts.length - 1 ? p + ' ·' : p))
}

export interface StateFigure {
  text: string
  color: '' | 'green' | 'amber' | 'red'
}

/** The dashboard's "系统状态" figure. */
export function stateFigureOf(h: Health): StateFigure {
  if (h === 'running') return { text: '运行中', color: 'green' }
  if (h === 'draining') return { text: '排空中', color: 'amber' }
  if (h === 'limited') return { text: '请求受限', color: 'amber' }
  if (h === 'connecting') return { text: '—', color: '' }
  return { text: '异常', color: 'red' }
}
