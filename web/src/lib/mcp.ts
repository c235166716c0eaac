// The MCP panel's pure pieces: the manual editor's two accepted forms, the
// catalogue search and the table's texts. Pure: the node test table runs them.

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
  blacklisted?: boolean
  crash_count?: number
  env_keys?: string[]
  refused?: RefusedTool[]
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

/** The refused tools of a server's row, each with its reason ("（未说明）" when the daemon gave none). */
export function refusedLines(s: ServerRow): Array<{ name: string; reason: string }> {
  return (s.refused ?? []).map((t) => ({ name: t.name ?? '', reason: t.reason?.trim() || '（未说明）' }))
}

/** The note that follows a bridge pass which left tools out ("" when it left none). */
export function refusedNote(refused: RefusedTool[] | undefined): string {
  const n = refused?.length ?? 0
  return n ? `${n} 个工具未接入（原因见服务器列表）` : ''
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
