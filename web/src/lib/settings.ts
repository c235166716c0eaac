// The settings panels' defaults and texts. Pure: the node test table runs them.

export interface MemorySettings {
  long_term_enabled: boolean
  extractor: { enabled: boolean; interval_minutes: number; max_notes_per_run: number; lookback_hours: number }
  semantic: { enabled: boolean; provider: string; model: string; weight: number; top_k: number }
}

export interface CompressSettings {
  enabled: boolean
  trigger_chars: number
  keep_recent: number
  summary: string
}

export interface VideoSettings {
  enabled: boolean
  base_url: string
  api_key: string
  model: string
  size: string
  seconds: number
  submit_path: string
  status_path_template: string
  poll_interval_seconds: number
  timeout_seconds: number
}

export interface MediaSettings {
  configured: boolean
  enabled: boolean
  base_url: string
  api_key: string
  model: string
  size: string
  timeout_seconds: number
  error: string
  video: VideoSettings | null
}

export const COMPRESS_DEFAULTS: CompressSettings = {
  enabled: true,
  trigger_chars: 6000,
  keep_recent: 6,
  summary: 'extractive',
}

export const VIDEO_DEFAULTS: VideoSettings = {
  enabled: false,
  base_url: '',
  api_key: '',
  model: '',
  size: '1280x720',
  seconds: 8,
  submit_path: '/video/generations',
  status_path_template: '/video/generations/{id}',
  poll_interval_seconds: 5,
  timeout_seconds: 900,
}

function obj(v: unknown): Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : {}
}
function bool(v: unknown, d: boolean): boolean {
  return typeof v === 'boolean' ? v : d
}
function num(v: unknown, d: number): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : d
}
function str(v: unknown, d: string): string {
  return typeof v === 'string' ? v : d
}

/** The memory section with the panel's defaults for what the answer lacks. */
export function memoryWithDefaults(raw: unknown): MemorySettings {
  const m = obj(raw)
  const ex = obj(m.extractor)
  const se = obj(m.semantic)
  return {
    long_term_enabled: bool(m.long_term_enabled, true),
    extractor: {
      enabled: bool(ex.enabled, true),
      interval_minutes: num(ex.interval_minutes, 60),
      max_notes_per_run: num(ex.max_notes_per_run, 5),
      lookback_hours: num(ex.lookback_hours, 48),
    },
    semantic: {
      enabled: bool(se.enabled, false),
      provider: str(se.provider, ''),
      model: str(se.model, ''),
      weight: num(se.weight, 0.5),
      top_k: num(se.top_k, 0),
    },
  }
}

export function compressWithDefaults(raw: unknown): CompressSettings {
  const c = obj(raw)
  return {
    enabled: bool(c.enabled, COMPRESS_DEFAULTS.enabled),
    trigger_chars: num(c.trigger_chars, COMPRESS_DEFAULTS.trigger_chars),
    keep_recent: num(c.keep_recent, COMPRESS_DEFAULTS.keep_recent),
    summary: str(c.summary, COMPRESS_DEFAULTS.summary) || COMPRESS_DEFAULTS.summary,
  }
}

/** The compression section to post: empty fields take the defaults. */
export function compressToSend(c: Partial<Record<keyof CompressSettings, unknown>>): CompressSettings {
  const n = (v: unknown, d: number) => (typeof v === 'number' && Number.isFinite(v) ? v : d)
  return {
    enabled: typeof c.enabled === 'boolean' ? c.enabled : COMPRESS_DEFAULTS.enabled,
    trigger_chars: n(c.trigger_chars, COMPRESS_DEFAULTS.trigger_chars),
    keep_recent: n(c.keep_recent, COMPRESS_DEFAULTS.keep_recent),
    summary: typeof c.summary === 'string' && c.summary ? c.summary : COMPRESS_DEFAULTS.summary,
  }
}

export function videoWithDefaults(raw: unknown): VideoSettings {
  const v = obj(raw)
  const d = VIDEO_DEFAULTS
  return {
    enabled: bool(v.enabled, d.enabled),
    base_url: str(v.base_url, d.base_url),
    api_key: str(v.api_key, d.api_key),
    model: str(v.model, d.model),
    size: str(v.size, '') || d.size,
    seconds: num(v.seconds, 0) || d.seconds,
    submit_path: str(v.submit_path, '') || d.submit_path,
    status_path_template: str(v.status_path_template, '') || d.status_path_template,
    poll_interval_seconds: num(v.poll_interval_seconds, 0) || d.poll_interval_seconds,
    timeout_seconds: num(v.timeout_seconds, 0) || d.timeout_seconds,
  }
}

export function mediaWithDefaults(raw: unknown): MediaSettings {
  const m = obj(raw)
  return {
    configured: bool(m.configured, false),
    enabled: bool(m.enabled, false),
    base_url: str(m.base_url, ''),
    api_key: str(m.api_key, ''),
    model: str(m.model, '') || 'gpt-image-1',
    size: str(m.size, '') || '1024x1024',
    timeout_seconds: num(m.timeout_seconds, 0) || 120,
    error: str(m.error, ''),
    video: m.video && typeof m.video === 'object' ? videoWithDefaults(m.video) : null,
  }
}

export interface SemanticStatus {
  settings?: { enabled?: boolean; model?: string }
  ready?: boolean
  running?: boolean
  indexed?: number
  done?: number
  planned?: number
  last_run_at?: string
  last_error?: string
}

/** The index status line; `formatTime` renders the last run's time. */
export function semanticStatusLine(st: SemanticStatus | null, formatTime: (v: string) => string = (v) => v): string {
  if (!st) return '索引状态未知（点「刷新状态」重试）'
  if (!st.settings?.enabled) return '通道未启用：开启并填好嵌入模型后保存即可'
  if (!st.ready) return '通道未就绪：检查供应商与嵌入模型名是否有效'
  if (st.running) return `核对中：已处理 ${st.done ?? 0}/${st.planned || '…'} 条`
  let line = `已建向量 ${st.indexed ?? 0} 条`
  if (st.last_run_at) line += '；上次核对 ' + formatTime(st.last_run_at)
  if (st.last_error) line += '；上次失败：' + st.last_error
  return line
}

export interface PreferencesForm {
  blocked_tools: string[]
  params: Array<{ key: string; value: string }>
  instructions: string
  allow_trajectory_upload: boolean
  allow_cloud_sync: boolean
}

/** The preferences as the route takes them, from the panel's fields. */
export function preferencesToSend(f: PreferencesForm, privacyRest: Record<string, unknown> = {}): Record<string, unknown> {
  const tools = f.blocked_tools.map((t) => t.trim()).filter((t) => t !== '')
  const params: Record<string, string> = {}
  for (const row of f.params) {
    const k = row.key.trim()
    if (k) params[k] = row.value
  }
  const lines = f.instructions
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '')
  return {
    blocked_tools: tools,
    default_params: params,
    custom_instructions: lines,
    privacy_settings: {
      ...privacyRest,
      allow_trajectory_upload: f.allow_trajectory_upload,
      allow_cloud_sync: f.allow_cloud_sync,
    },
  }
}
