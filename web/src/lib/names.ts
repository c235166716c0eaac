// Names that come from outside the console — tools, servers, plug-ins,
// skills, files, documents, channels, devices, models — as the console shows
// them. A name may hold what does not show as itself (a line break, a
// control character, an invisible mark) or what reorders the text around it
// (a mark that turns the line around, a right-to-left script): shown raw,
// "report<U+202E>fdp.exe" reads as ending in "exe.pdf" and drags the rest of
// its line with it. So every such name is shown in one visible form, and
// isolated from the text it stands in: in a template by <OuterName> (a
// <bdi>), in a string (a toast, a dialog's title, a tooltip) by nameInText
// (U+2068 … U+2069). Pure: node's test runner loads it.

// Characters that do not show as themselves: controls, line and paragraph
// separators, the marks that reorder text, and other invisible formatting
// marks.
const HIDDEN = /[\u0000-\u001f\u007f-\u009f\u00ad\u061c\u200b-\u200f\u2028-\u202e\u2060-\u2069\ufeff]/gu

/** The name with what would not show (or would reorder its line) written as \uXXXX. */
export function visibleName(name: string): string {
  return name.replace(HIDDEN, (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'))
}

/** First strong isolate and pop directional isolate: what they enclose is laid out on its own. */
export const ISOLATE_START = '\u2068'
export const ISOLATE_END = '\u2069'

/** The name's visible form, isolated, to be put into a string of other text. */
export function nameInText(name: string): string {
  return ISOLATE_START + visibleName(name) + ISOLATE_END
}

// A text the daemon quotes in Go's way: "…" with backslash escapes inside.
export const QUOTED = String.raw`"(?:[^"\\]|\\.)*"`

/**
 * Why a name breaks the daemon's rule for names (names::Check: MCP servers and
 * their tools, plug-ins, skills, channels), in the console's words; "" when the phrase is not known.
 */
export function nameFault(why: string): string {
  const fixed: Record<string, string> = {
    'is empty': '为空',
    'is not UTF-8': '不是有效的 UTF-8',
    'holds a line break': '含换行',
    'holds a control character': '含控制字符',
    'holds a mark that reorders text': '含改变文字方向的不可见标记',
    'holds a path separator': '含路径分隔符',
    'holds a blank': '含空格',
    'holds a quote': '含引号',
    'does not begin with an ASCII letter or digit': '不以 ASCII 字母或数字开头',
    'is a device name of Windows': '是 Windows 的保留设备名',
  }
  if (fixed[why]) return fixed[why]
  let m = why.match(/^is longer than (\d+) bytes$/)
  if (m) return `超过 ${m[1]} 字节`
  m = why.match(new RegExp(`^holds (${QUOTED}): only ASCII letters, digits and (${QUOTED}) may stand in it$`))
  if (m) return `含 ${m[1]}（只能用 ASCII 字母、数字与 ${m[2]}）`
  return ''
}

/** "<what>：<fault>", or what alone when the fault is not given or not known. */
export function withFault(what: string, why: string | undefined): string {
  const fault = why ? nameFault(why) : ''
  return fault ? `${what}：${fault}` : what
}
