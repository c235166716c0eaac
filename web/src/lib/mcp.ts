// The MCP panel's pure pieces: the manual editor's two accepted forms, the
// catalogue search and the table's texts. Pure: the node test table runs them.
import { QUOTED, nameInText, withFault } from './names.js'

export const MANUAL_EXAMPLE = JSON.stringify(
  { mcpServers: { 'server-name': { command: 'npx', args: ['-y', '@modelcontextprotocol/server-filesystem'] } } },
  null,
  2,
)

export const UNRECOGNISED =
  '无法识别：需提供 mcpServers 对象，或单条 {"name":"weather","command":"npx","args":["-y","weather-mcp"]}'

export interface ManualServer {
  command: string
  args?: unknown
  env?: unknown
  work_dir?: unknown
}

export type ManualResult =
  | { ok: true; body: Record<string, unknown> }
  | { ok: false; error: string }

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

/** Reformats the editor's text; throws "JSON 无法解析：…" when it does not parse. */
export function formatJSON(text: string): string {
  try {
    return JSON.stringify(JSON.parse(text), null, 2)
  } catch (e) {
    throw new Error('JSON 无法解析：' + (e instanceof Error ? e.message : String(e)))
  }
}

function reduced(v: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = { command: typeof v.command === 'string' ? v.command : '' }
  if (v.args !== undefined) out.args = v.args
  if (v.env !== undefined) out.env = v.env
  if (v.work_dir !== undefined) out.work_dir = v.work_dir
  return out
}

/**
 * The body to post for the manual editor's text: an object holding an
 * `mcpServers` object (each entry reduced to command, args, env, work_dir),
 * or one entry with `name` and `command`. Anything else is refused before
 * a request is made.
 */
export function parseManualMcp(text: string): ManualResult {
  let doc: unknown
  try {
    doc = JSON.parse(text)
  } catch (e) {
    return { ok: false, error: 'JSON 无法解析：' + (e instanceof Error ? e.message : String(e)) }
  }
  if (!isObject(doc)) return { ok: false, error: UNRECOGNISED }
  if (isObject(doc.mcpServers)) {
    const servers: Record<string, unknown> = {}
    for (const [name, v] of Object.entries(doc.mcpServers)) {
      servers[name] = reduced(isObject(v) ? v : {})
    }
    if (Object.keys(servers).length === 0) return { ok: false, error: UNRECOGNISED }
    return { ok: true, body: { mcpServers: servers } }
  }
  if (typeof doc.name === 'string' && doc.name.trim() && typeof doc.command === 'string' && doc.command.trim()) {
    return { ok: true, body: { name: doc.name, ...reduced(doc) } }
  }
  return { ok: false, error: UNRECOGNISED }
}

export interface CatalogEntry {
  name?: string
  description?: string
  command?: string
  args?: string[]
  env_keys?: string[]
}

/** Entries whose name or description holds the query (case-insensitive). */
export function filterCatalog<T extends CatalogEntry>(entries: T[], query: string): T[] {
  const q = query.trim().toLowerCase()
  if (!q) return entries
  return entries.filter(
    (e) => (e.name ?? '').toLowerCase().includes(q) || (e.description ?? '').toLowerCase().includes(q),
  )
}

/** A tool a server lists that the bridge left out of the agent's tools, and why. */
export interface RefusedTool {
  name?: string
  reason?: string
  /** The server, in the bridge's answer (the rows carry theirs under their server). */
  server?: string
}

export interface ServerRow {
  name: string
  type?: string
  command?: string
  args?: string[]
  url?: string
  running?: boolean
  /** "running", "starting", "stopped", or "error" while its last start, call or exit failed. */
  status?: string
  /** How its last start, call or exit failed, in the daemon's words (absent: it did not). */
  last_error?: string
  /** While running: why the last listing of its tools failed, in the daemon's words (absent: it did not). */
  list_error?: string
  blacklisted?: boolean
  crash_count?: number
  env_keys?: string[]
  refused?: RefusedTool[]
  /** Tools of its listing the bridge left out past its caps (absent: none). */
  left_out?: number
}

/** A registry entry the daemon refused at its start, and why. */
export interface RejectedEntry {
  name?: string
  command?: string
  reason?: string
}

/**
 * A name up to this many characters stays on one line in the wide table (a
 * hyphen is no place to break a name while the command has room); a longer
 * one wraps where it must.
 */
export const WHOLE_NAME_MAX = 24

export function keepNameWhole(name: string): boolean {
  return Array.from(name).length <= WHOLE_NAME_MAX
}

const KNOWN_REFUSALS: Array<[RegExp, (m: RegExpMatchArray) => string]> = [
  [new RegExp(`^mcp: invalid tool name ${QUOTED}(?:: (.+))?$`), (m) => withFault('工具名不合规', m[1])],
  [
    /^it requires task-augmented calls \(execution\.taskSupport "required"\)$/,
    () => '只接受任务式调用（execution.taskSupport 为 "required"），而这里只做普通调用',
  ],
  [
    new RegExp(`^bridged name (${QUOTED}) is listed twice by this server$`),
    (m) => `接入名 ${nameInText(m[1])} 在该服务器的工具清单里出现两次，只接入第一个`,
  ],
  [
    new RegExp(`^bridged name (${QUOTED}) is claimed by server (${QUOTED}) too$`),
    (m) => `接入名 ${nameInText(m[1])} 与服务器 ${nameInText(m[2])} 的工具重名，两边都不接入`,
  ],
]

/** A refusal the daemon wrote, in Chinese when it is one the console knows; otherwise as the daemon wrote it. */
export function refusalText(reason: string): string {
  for (const [pattern, word] of KNOWN_REFUSALS) {
    const m = reason.match(pattern)
    if (m) return word(m)
  }
  return reason
}

/**
 * The refused tools of a server's row, each with its name as the server gave it (shown through
 * OuterName), its reason in the console's words ("（未说明）" when the daemon gave none) and the
 * daemon's own text for the title.
 */
export function refusedLines(s: ServerRow): Array<{ name: string; reason: string; title: string }> {
  return (s.refused ?? []).map((t) => {
    const raw = t.reason?.trim() ?? ''
    return { name: t.name ?? '', reason: raw ? refusalText(raw) : '（未说明）', title: raw }
  })
}

function count(n: number): string {
  return n.toLocaleString('en-US')
}

// The bridge's caps (internal/mcpbridge/bridge.h): the tools of one server's
// listing looked at, and the tools of all servers together.
export const MAX_TOOLS_PER_SERVER = 256
export const MAX_BRIDGED_TOOLS = 1024
const CAPS = `每个服务器最多 ${count(MAX_TOOLS_PER_SERVER)} 个，全部服务器合计最多 ${count(MAX_BRIDGED_TOOLS)} 个`

/**
 * The line under a server whose tools went past the bridge's caps ("" when none did): it may stand
 * alone on the row, so it says what it counts and which caps.
 */
export function leftOutText(s: ServerRow): string {
  const n = s.left_out ?? 0
  return n > 0 ? `${count(n)} 个工具超出接入上限（${CAPS}），未接入 Agent` : ''
}

/** The note that follows a bridge pass or a start which left tools out ("" when it left none). */
export function refusedNote(refused: RefusedTool[] | undefined, leftOut = 0): string {
  const parts: string[] = []
  const n = refused?.length ?? 0
  if (n) parts.push(`${n} 个工具未接入（原因见服务器列表）`)
  if (leftOut > 0) parts.push(`${count(leftOut)} 个工具超出接入上限（${CAPS}）`)
  return parts.join('；')
}

/** Why the daemon refused a registry entry, in the console's words when it is a name it refused. */
export function rejectedText(reason: string): string {
  const m = reason.match(new RegExp(`^mcp: invalid name ${QUOTED} \\([^)]*\\): (.+)$`))
  return m ? withFault('名称不合规', m[1]) : reason
}

/**
 * A refused registry entry as its line shows it: the name as the registry holds it (the command when it
 * has none; shown through OuterName) and the reason.
 */
export function rejectedLine(e: RejectedEntry): { name: string; reason: string; title: string } {
  const raw = e.reason?.trim() ?? ''
  return {
    name: e.name || (e.command ?? ''),
    reason: raw ? rejectedText(raw) : '（未说明）',
    title: raw,
  }
}

export function commandLine(s: ServerRow): string {
  if (s.type === 'http') return s.url ?? ''
  return [s.command ?? '', ...(s.args ?? [])].filter((x) => x !== '').join(' ')
}

/** The command line in pieces that each end after a "/": a narrow cell wraps it there (or at a blank). */
export function commandParts(s: ServerRow): string[] {
  const line = commandLine(s)
  return line ? line.split(/(?<=\/)/) : []
}

export function stateText(s: ServerRow): string {
  if (s.blacklisted) return '已拉黑'
  return s.running ? '运行中' : '已停止'
}

/** The state tag's colour: amber when something of the server failed (its row says what). */
export function stateType(s: ServerRow): 'error' | 'warning' | 'success' | 'default' {
  if (s.blacklisted) return 'error'
  if (s.list_error?.trim() || s.last_error?.trim()) return 'warning'
  return s.running ? 'success' : 'default'
}

/**
 * What failed of a server, each as a label in the console's words and the daemon's own text (shown
 * under the row, set apart): why its tools could not be listed, and its last failed start, call or exit.
 */
export function faultLines(s: ServerRow): Array<{ label: string; detail: string }> {
  const lines: Array<{ label: string; detail: string }> = []
  const listed = s.list_error?.trim()
  if (listed) lines.push({ label: '工具列举失败，Agent 可能缺它的工具', detail: listed })
  const last = s.last_error?.trim()
  if (last) lines.push({ label: '最近一次启动或调用失败', detail: last })
  return lines
}

/** The servers whose tools could not be listed. */
export function listFailures(rows: ServerRow[]): number {
  return rows.filter((s) => s.list_error?.trim()).length
}

const KNOWN_BRIDGE_ERRORS: Array<[RegExp, string]> = [[/^mcpbridge: worker closed$/, '守护进程正在停止']]

/** A bridge pass's error that no server row explains, in Chinese when the console knows it. */
export function bridgeErrorText(error: string): string {
  for (const [pattern, word] of KNOWN_BRIDGE_ERRORS) {
    if (pattern.test(error)) return word
  }
  return error
}

/** The start answer's note (the listing failed, tools left out), "" when all went well. */
export function startNote(r: { list_error?: string; refused?: RefusedTool[]; left_out?: number } | undefined): string {
  const parts: string[] = []
  if (r?.list_error?.trim()) parts.push('工具列举失败（原因见服务器列表）')
  const note = refusedNote(r?.refused, r?.left_out)
  if (note) parts.push(note)
  return parts.join('；')
}

/**
 * The toast of a bridge pass, in the console's words: ok alone when all went well, else partial (ok
 * when not given) and what failed, as a warning. A server whose tools could not be listed says why in
 * its row (rows: the list read after the pass); the daemon's text comes here only when no row explains it.
 */
export function bridgeToast(
  r: { error?: string; refused?: RefusedTool[]; left_out?: number } | undefined,
  rows: ServerRow[],
  ok: string,
  partial = ok,
): { warn: boolean; text: string } {
  const parts: string[] = []
  const failing = listFailures(rows)
  if (failing) parts.push(`${failing} 个服务器的工具列举失败（原因见服务器列表）`)
  else if (r?.error?.trim()) parts.push('接入未完成：' + bridgeErrorText(r.error.trim()))
  const note = refusedNote(r?.refused, r?.left_out)
  if (note) parts.push(note)
  return parts.length ? { warn: true, text: partial + '；' + parts.join('；') } : { warn: false, text: ok }
}

export function crashText(s: ServerRow): string {
  const n = s.crash_count ?? 0
  if (s.blacklisted) return `崩溃 ${n} 次，已拉黑`
  return n === 0 ? '无' : `崩溃 ${n} 次`
}

export function catalogSourceLabel(source: string | undefined): { text: string; type: 'success' | 'warning' | 'default' } {
  if (source === 'remote') return { text: '远端目录', type: 'success' }
  if (source === 'cache') return { text: '本地缓存（远端不可达）', type: 'warning' }
  return { text: '内置清单', type: 'default' }
}
