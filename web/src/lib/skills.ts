// Pure forms of the skills page and the skill detail dialog.
import { nameInText } from './names.js'

export interface SkillSummary {
  name: string
  description?: string
  version?: string
  author?: string
  tags?: string[]
  format?: string
  scope?: string
  enabled?: boolean
  instruction_only?: boolean
  script_count?: number
}

export interface MarketItem {
  id?: number
  name: string
  version?: string
  author?: string
  category?: string
  tags?: string[] | null
  description?: string
  icon?: string
  install_name?: string
  display_name?: string
}

/** The warning for instruction-only skills of an install; empty when there are none. */
export function instructionOnlyWarning(names: string[] | null | undefined): string {
  if (!names || names.length === 0) return ''
  return names.map(nameInText).join('、') + ' 属"指令模式"：含 scripts/ 脚本但不会被执行，仅提供指令文本与可读资源'
}

/** The line of a successful upload. */
export function installedMessage(installed: Array<{ name: string }>): string {
  return `已安装 ${installed.length} 个技能：` + installed.map((s) => nameInText(s.name)).join('、')
}

/** The name a market item has once installed. */
export function installNameOf(item: MarketItem): string {
  return item.install_name || item.name
}

/** Whether a market item is installed already. */
export function isInstalled(item: MarketItem, installed: SkillSummary[]): boolean {
  const name = installNameOf(item)
  return installed.some((s) => s.name === name)
}

/** The market item that installs as the skill `name`, if any. */
export function marketItemFor(name: string, items: MarketItem[] | null | undefined): MarketItem | undefined {
  return (items ?? []).find((i) => installNameOf(i) === name)
}

/** The dialog's title. */
export function detailTitle(market: MarketItem | null | undefined, name: string, items?: MarketItem[] | null): string {
  if (market) return market.display_name || market.name
  if (name) {
    const m = marketItemFor(name, items)
    return m?.display_name || name
  }
  return '技能详情'
}

/** The upper-cased first letter of a name (the icon when there is none). */
export function initialOf(name: string | null | undefined): string {
  const s = (name ?? '').trim()
  return s ? Array.from(s)[0].toUpperCase() : '?'
}

/**
 * A skill's definition file as the pages show it: from the skills folder on
 * ("技能目录/weather.json", "技能目录/notes/SKILL.md"), since the daemon reads
 * a skill from a file in that folder or from the SKILL.md of a folder in it.
 * The full path names the daemon's machine and is long enough to wrap at a
 * phone's width; the pages keep it for a title.
 */
export function skillFileShown(path: string | null | undefined): string {
  const parts = (path ?? '').replace(/\\/g, '/').split('/').filter((p) => p !== '' && p !== '.')
  if (!parts.length) return ''
  const inFolder = parts.length >= 2 && parts[parts.length - 1].toLowerCase() === 'skill.md'
  return '技能目录/' + parts.slice(inFolder ? -2 : -1).join('/')
}
