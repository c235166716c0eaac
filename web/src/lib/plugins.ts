// The plug-in card's pure pieces: the daemon's list of plug-ins with the
// files of the folder it refused, and each refusal in the console's words.
// Pure: the node test table runs them.
import { QUOTED, nameInText, withFault } from './names.js'

/** A loaded plug-in. */
export interface PluginRow {
  name: string
  version?: string
  checksum?: string
  entrypoints?: string[]
  loaded_at?: string
}

/** A file of the plug-in folder that runs no plug-in of its own, and why. */
export interface RefusedPluginFile {
  file: string
  /** The name it claims (absent when it could not be read). */
  name?: string
  /** The daemon's refusal, as its log says it. */
  reason?: string
  /** The other files claiming the same name, when that is why. */
  claimed_by?: string[]
  /** The name an earlier build of the file still runs under. */
  still_loaded?: string
}

export interface PluginList {
  plugins: PluginRow[]
  refused: RefusedPluginFile[]
}

/** GET /plugins?with=refused; a bare array (a daemon that lists no refusals) reads as plug-ins alone. */
export function pluginList(body: unknown): PluginList {
  if (Array.isArray(body)) return { plugins: body as PluginRow[], refused: [] }
  const o = (typeof body === 'object' && body !== null ? body : {}) as Partial<PluginList>
  return {
    plugins: Array.isArray(o.plugins) ? o.plugins : [],
    refused: Array.isArray(o.refused) ? o.refused : [],
  }
}

// The refusals the runtime writes; each names the file's path first.
const INVALID_NAME = new RegExp(`: invalid name ${QUOTED}: (.+)$`)

/** Where the daemon's text goes on after "<prefix><path of file>: ". */
function after(reason: string, prefix: string, file: string): string | null {
  if (!reason.startsWith(prefix)) return null
  const at = reason.indexOf(file + ': ', prefix.length)
  return at < 0 ? null : reason.slice(at + file.length + 2)
}

/** Why a plug-in file does not run, in the console's words (the daemon's own text when it is not one the console knows). */
export function pluginRefusalText(e: RefusedPluginFile): string {
  const reason = e.reason?.trim() ?? ''
  let words: string
  const m = reason.match(INVALID_NAME)
  const compile = after(reason, 'plugin: compile ', e.file)
  const read = after(reason, 'plugin: read ', e.file)
  if (e.claimed_by?.length) {
    words =
      `与 ${e.claimed_by.map(nameInText).join('、')} 声明同一个插件名 ${nameInText(e.name ?? '')}：` +
      '同名的文件都不加载，直到只剩一个文件声明它'
  } else if (m) {
    words = withFault('插件名不合规', m[1])
  } else if (compile !== null) {
    words = '不是可加载的 WebAssembly 模块：' + compile
  } else if (read !== null) {
    words = '无法读取：' + read
  } else {
    words = reason || '（未说明）'
  }
  if (e.still_loaded) words += `；此前加载的版本仍以 ${nameInText(e.still_loaded)} 运行`
  return words
}
