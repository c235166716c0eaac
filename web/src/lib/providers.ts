// Model provider presets and the provider dialog's checks. Pure: the node
// test table runs them without a browser.

export type ProviderKind = 'openai' | 'anthropic' | 'ollama' | 'custom'

export interface ProviderPreset {
  key: string
  label: string
  kind: ProviderKind
  endpoint: string
  models: string[]
  doc: string
  featured: boolean
}

export interface ProviderEntry {
  name: string
  provider: string
  endpoint: string
  api_key: string
  model: string
  default: boolean
  kind?: string
  context_window?: number
}

export const KIND_LABELS: Record<ProviderKind, string> = {
  openai: 'OpenAI 兼容',
  anthropic: 'Anthropic 原生',
  ollama: '本地 Ollama',
  custom: '自定义',
}

export const PROVIDER_PRESETS: ProviderPreset[] = [
  {
    key: 'openai',
    label: 'OpenAI',
    kind: 'openai',
    endpoint: 'https://api.openai.com/v1',
    models: ['gpt-5', 'gpt-5-mini', 'gpt-5-nano'],
    doc: 'API Key 在 platform.openai.com 的 API keys 页面创建',
    featured: true,
  },
  {
    key: 'anthropic',
    label: 'Anthropic',
    kind: 'anthropic',
    endpoint: 'https://api.anthropic.com/v1',
    models: ['claude-opus-4-8', 'claude-sonnet-4-6', 'claude-haiku-4-5'],
    doc: 'API Key 在 console.anthropic.com 创建',
    featured: true,
  },
  {
    key: 'deepseek',
    label: 'DeepSeek',
    kind: 'openai',
    endpoint: 'https://api.deepseek.com/v1',
    models: ['deepseek-flash', 'deepseek-v4-pro'],
    doc: 'API Key 在 platform.deepseek.com 创建',
    featured: true,
  },
  {
    key: 'ollama',
    label: 'Ollama',
    kind: 'ollama',
    endpoint: 'http://localhost:11434/v1',
    models: [],
    doc: '本机运行 ollama serve；无需 API Key',
    featured: true,
  },
  {
    key: 'google',
    label: 'Google Gemini',
    kind: 'openai',
    endpoint: 'https://generativelanguage.googleapis.com/v1beta/openai',
    models: ['gemini-2.5-pro', 'gemini-2.5-flash'],
    doc: 'API Key 在 aistudio.google.com 创建（OpenAI 兼容端点）',
    featured: true,
  },
  {
    key: 'moonshot',
    label: 'Moonshot Kimi',
    kind: 'openai',
    endpoint: 'https://api.moonshot.cn/v1',
    models: ['kimi-k2', 'moonshot-v1-8k', 'moonshot-v1-32k'],
    doc: 'API Key 在 platform.moonshot.cn 创建',
    featured: true,
  },
  {
    key: 'zhipu',
    label: '智谱 GLM',
    kind: 'openai',
    endpoint: 'https://open.bigmodel.cn/api/paas/v4',
    models: ['glm-5.3', 'glm-5.3-flash', 'glm-5.2'],
    doc: 'API Key 在 open.bigmodel.cn 创建',
    featured: true,
  },
  {
    key: 'qwen',
    label: '阿里千问',
    kind: 'openai',
    endpoint: 'https://dashscope.aliyuncs.com/compatible-mode/v1',
    models: ['qwen-max', 'qwen-plus', 'qwen-turbo'],
    doc: 'API Key 在阿里云百炼控制台创建（兼容模式端点）',
    featured: true,
  },
  {
    key: 'groq',
    label: 'Groq',
    kind: 'openai',
    endpoint: 'https://api.groq.com/openai/v1',
    models: ['llama-4-maverick-17b-128e-instruct', 'llama-4-scout-17b-16e-instruct'],
    doc: 'API Key 在 console.groq.com 创建',
    featured: false,
  },
  {
    key: 'xai',
    label: 'xAI',
    kind: 'openai',
    endpoint: 'https://api.x.ai/v1',
    models: ['grok-3', 'grok-3-mini'],
    doc: 'API Key 在 console.x.ai 创建',
    featured: false,
  },
  {
    key: 'mistral',
    label: 'Mistral',
    kind: 'openai',
    endpoint: 'https://api.mistral.ai/v1',
    models: ['mistral-large-latest', 'mistral-small-latest'],
    doc: 'API Key 在 console.mistral.ai 创建',
    featured: false,
  },
  {
    key: 'hunyuan',
    label: '腾讯混元',
    kind: 'openai',
    endpoint: 'https://api.hunyuan.cloud.tencent.com/v1',
    models: ['hunyuan-turbo', 'hunyuan-pro'],
    doc: 'API Key 在腾讯云混元控制台创建（OpenAI 兼容端点）',
    featured: false,
  },
  {
    key: 'custom',
    label: '自定义',
    kind: 'custom',
    endpoint: '',
    models: [],
    doc: '任何 OpenAI 兼容服务：填写其 API 基地址与模型名',
    featured: true,
  },
  {
    key: 'siliconflow',
    label: '硅基流动',
    kind: 'openai',
    endpoint: 'https://api.siliconflow.cn/v1',
    models: [],
    doc: 'API Key 在 cloud.siliconflow.cn 创建',
    featured: true,
  },
  {
    key: 'qianfan',
    label: '百度千帆',
    kind: 'openai',
    endpoint: 'https://qianfan.baidubce.com/v2',
    models: [],
    doc: 'API Key 在百度智能云千帆控制台创建',
    featured: false,
  },
  {
    key: 'minimax',
    label: 'MiniMax',
    kind: 'openai',
    endpoint: 'https://api.minimaxi.com/v1',
    models: ['MiniMax-M3', 'MiniMax-M2.7', 'MiniMax-M2.7-highspeed'],
    doc: 'API Key 在 MiniMax 开放平台创建',
    featured: false,
  },
]

/** The preset of a provider key; an unknown key resolves to "custom". */
export function presetOf(key: string | undefined | null): ProviderPreset {
  return PROVIDER_PRESETS.find((p) => p.key === key) ?? PROVIDER_PRESETS.find((p) => p.key === 'custom')!
}

export function kindLabel(kind: string | undefined | null): string {
  return KIND_LABELS[(kind ?? '') as ProviderKind] ?? KIND_LABELS.custom
}

const KIND_NOTES: Partial<Record<string, string>> = {
  anthropic: 'Anthropic 原生协议暂未支持：请改用其 OpenAI 兼容地址。',
  custom: '自定义：任何 OpenAI 兼容服务均可，填写其 API 基地址与模型名。',
  ollama: '本地 Ollama：请先在本机 ollama pull 对应模型。',
}

/**
 * The notes under the provider dialog's form: the kind's note, then the
 * preset's hint (none without a provider key). The custom preset's hint says
 * what the custom kind's note says, so it is left out beside it.
 */
export function dialogNotes(kind: string | undefined | null, providerKey: string | undefined | null): string[] {
  const notes: string[] = []
  const note = KIND_NOTES[kind ?? '']
  if (note) notes.push(note)
  if (providerKey) {
    const preset = presetOf(providerKey)
    if (preset.doc && !(preset.key === 'custom' && kind === 'custom')) notes.push(preset.doc)
  }
  return notes
}

/** The key when it is free, else the key with "-2", "-3" … appended. */
export function uniqueName(key: string, taken: Iterable<string>): string {
  const used = new Set(taken)
  if (!used.has(key)) return key
  for (let n = 2; ; n++) {
    const candidate = `${key}-${n}`
    if (!used.has(candidate)) return candidate
  }
}

export const NAME_RULE = /^[A-Za-z0-9][A-Za-z0-9_-]{0,31}$/

export interface ProviderForm {
  name: string
  provider: string
  endpoint: string
  api_key: string
  model: string
  default: boolean
  kind: string
  context_window: string | number | null
}

/**
 * The first complaint about the dialog's fields, or "" when they pass.
 * `existing` are the names already configured; `isNew` tells an addition
 * from an edit (whose name is fixed).
 */
export function checkProviderForm(f: ProviderForm, existing: string[], isNew: boolean): string {
  const name = f.name.trim()
  if (!name) return '请填写配置标识（Name）'
  if (!NAME_RULE.test(name)) return 'Name 仅允许字母/数字/中划线/下划线，最长 32 位'
  if (isNew && existing.includes(name)) return `配置标识 ${name} 已存在，请换一个`
  if (!f.endpoint.trim()) return '请填写 API 地址（Endpoint）'
  if (!f.model.trim()) return '请填写模型名（Model）'
  const cw = String(f.context_window ?? '').trim()
  if (cw && !/^\d+$/.test(cw)) return '上下文窗口须为正整数（留空 = 不声明）'
  return ''
}

/** The entry the dialog sends: values trimmed, an empty window as 0. */
export function providerEntry(f: ProviderForm): ProviderEntry {
  const cw = String(f.context_window ?? '').trim()
  return {
    name: f.name.trim(),
    provider: f.provider.trim(),
    endpoint: f.endpoint.trim(),
    api_key: f.api_key.trim(),
    model: f.model.trim(),
    default: f.default,
    kind: f.kind.trim(),
    context_window: cw ? Number(cw) : 0,
  }
}

/**
 * The whole list to post after a save of `entry`: it replaces the entry of
 * its name or is appended; when it is the default every other entry loses
 * the flag. Stored keys travel back masked, as the daemon sent them.
 */
export function listWithSaved(current: ProviderEntry[], entry: ProviderEntry): ProviderEntry[] {
  const out = current.map((p) => ({ ...p }))
  if (entry.default) for (const p of out) p.default = false
  const i = out.findIndex((p) => p.name === entry.name)
  if (i >= 0) out[i] = { ...entry }
  else out.push({ ...entry })
  return out
}

/** The list with only `name` as the default. */
export function listWithDefault(current: ProviderEntry[], name: string): ProviderEntry[] {
  return current.map((p) => ({ ...p, default: p.name === name }))
}

export function listWithout(current: ProviderEntry[], name: string): ProviderEntry[] {
  return current.filter((p) => p.name !== name).map((p) => ({ ...p }))
}
