// The folder tree of the memory page, built from a flat list of paths, and
// the small forms of its right-hand side. Pure: node's test runner loads it.
import { nameInText } from './names.js'

export interface FlatEntry {
  path: string
  name?: string
  is_dir?: boolean
  size?: number
  modified_at?: string
}

export interface TreeNode {
  key: string
  label: string
  isDir: boolean
  entry?: FlatEntry
  children?: TreeNode[]
}

const collator = new Intl.Collator('zh-CN', { numeric: true, sensitivity: 'base' })

function compareNodes(a: TreeNode, b: TreeNode): number {
  if (a.isDir !== b.isDir) return a.isDir ? -1 : 1
  const c = collator.compare(a.label, b.label)
  if (c !== 0) return c
  return a.label < b.label ? -1 : a.label > b.label ? 1 : 0
}

function cleanPath(p: string): string {
  return p
    .replace(/\\/g, '/')
    .split('/')
    .filter((s) => s !== '' && s !== '.')
    .join('/')
}

/**
 * The tree of the entries: a folder for every path prefix, folders before
 * files, each level sorted by name. A non-blank query keeps the entries whose
 * path holds it (case-insensitive) and the folders leading to them; a folder
 * that matches keeps only itself and its ancestors, not its whole content.
 */
export function buildTree(entries: FlatEntry[], query = ''): TreeNode[] {
  const q = query.trim().toLowerCase()
  const root: TreeNode = { key: '', label: '', isDir: true, children: [] }
  const folders = new Map<string, TreeNode>([['', root]])

  const folder = (path: string): TreeNode => {
    const have = folders.get(path)
    if (have) return have
    const cut = path.lastIndexOf('/')
    const parent = folder(cut < 0 ? '' : path.slice(0, cut))
    const node: TreeNode = { key: path, label: cut < 0 ? path : path.slice(cut + 1), isDir: true, children: [] }
    parent.children!.push(node)
    folders.set(path, node)
    return node
  }

  for (const e of entries) {
    const path = cleanPath(e.path ?? '')
    if (!path) continue
    if (q && !path.toLowerCase().includes(q)) continue
    if (e.is_dir) {
      const node = folder(path)
      node.entry = e
      continue
    }
    const cut = path.lastIndexOf('/')
    const parent = folder(cut < 0 ? '' : path.slice(0, cut))
    parent.children!.push({ key: path, label: cut < 0 ? path : path.slice(cut + 1), isDir: false, entry: e })
  }

  const sort = (n: TreeNode) => {
    if (!n.children) return
    n.children.sort(compareNodes)
    n.children.forEach(sort)
  }
  sort(root)
  return root.children!
}

/** Every folder key of a tree (to expand it all while searching). */
export function folderKeys(nodes: TreeNode[], out: string[] = []): string[] {
  for (const n of nodes) {
    if (n.isDir) {
      out.push(n.key)
      if (n.children) folderKeys(n.children, out)
    }
  }
  return out
}

/** The extension of a name, lower-case, without its dot; empty when none. */
export function extensionOf(name: string): string {
  const base = name.slice(name.lastIndexOf('/') + 1)
  const dot = base.lastIndexOf('.')
  return dot > 0 ? base.slice(dot + 1).toLowerCase() : ''
}

const IMAGE = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'bmp'])
const TEXT = new Set([
  'md', 'txt', 'json', 'yaml', 'yml', 'csv', 'log', 'ini', 'toml', 'xml', 'html', 'css',
  // program sources
  'js', 'ts', 'py', 'go', 'sh', 'cpp',
])

export type PreviewKind = 'image' | 'svg' | 'pdf' | 'text' | 'none'

/** How a file is previewed; SVG apart from other images: it is only ever an <img>. */
export function previewKind(name: string): PreviewKind {
  const ext = extensionOf(name)
  if (ext === 'svg') return 'svg'
  if (IMAGE.has(ext)) return 'image'
  if (ext === 'pdf') return 'pdf'
  if (TEXT.has(ext)) return 'text'
  return 'none'
}

/** "文件夹", "PDF 文件", or "文件" without an extension. */
export function typeLabel(name: string, isDir: boolean): string {
  if (isDir) return '文件夹'
  const ext = extensionOf(name)
  return ext ? ext.toUpperCase() + ' 文件' : '文件'
}

/** B, KB or MB to one decimal. */
export function formatSize(bytes: number | null | undefined): string {
  const n = typeof bytes === 'number' && Number.isFinite(bytes) && bytes > 0 ? bytes : 0
  if (n < 1024) return n + ' B'
  if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KB'
  return (n / (1024 * 1024)).toFixed(1) + ' MB'
}

/** The folder an upload goes into: the selected folder, the selected file's folder, or the root. */
export function uploadFolder(selected: { path: string; isDir: boolean } | null): string {
  if (!selected) return ''
  const p = cleanPath(selected.path)
  if (selected.isDir) return p
  const cut = p.lastIndexOf('/')
  return cut < 0 ? '' : p.slice(0, cut)
}

/**
 * What an upload says when the workspace held its content already (the
 * daemon stores it once and answers with the file that holds it): that file,
 * after the picked name when several files were picked.
 */
export function sameContentText(picked: string, heldPath: string, pickedCount: number): string {
  const text = '内容与 ' + nameInText(heldPath) + ' 相同，未另存'
  return pickedCount > 1 ? '「' + nameInText(picked) + '」' + text : text
}

// The block the daemon appends to a turn with workspace attachments, for the
// model. Episodes recorded before the daemon named a turn by the user's words
// hold it (cut short to 80 characters with a "…", and a failure's
// " | 失败: …" after it).
const ATTACHMENT_BLOCK = '【附件】以下文件已由用户上传到工作区'
const ATTACHMENT_START = '\n\n【附件】'
const CUT_MARK = '…'
const FAILURE_MARK = ' | 失败: '

/**
 * Where the attachment block of an older episode starts: its heading, or,
 * when the cut fell inside the heading, the start of it that ends the text
 * (before the cut mark and a failure); -1 when there is none.
 */
function attachmentAt(desc: string): number {
  const at = desc.indexOf(ATTACHMENT_BLOCK)
  if (at >= 0) return at
  for (let start = desc.indexOf(ATTACHMENT_START); start >= 0; start = desc.indexOf(ATTACHMENT_START, start + 1)) {
    let rest = desc.slice(start + 2)
    const fail = rest.indexOf(FAILURE_MARK)
    if (fail >= 0) rest = rest.slice(0, fail)
    if (rest.endsWith(CUT_MARK)) rest = rest.slice(0, -CUT_MARK.length)
    if (ATTACHMENT_BLOCK.startsWith(rest)) return start + 2
  }
  return -1
}

/**
 * An episode's task as the list shows it: as stored, except that the
 * attachment block of an older episode becomes "附件：" and the names of the
 * files it still holds, on a line under the typed text.
 */
export function episodeTask(desc: string): string {
  const at = attachmentAt(desc)
  if (at < 0) return desc
  const typed = desc.slice(0, at).trim()
  let block = desc.slice(at)
  const fail = block.indexOf(FAILURE_MARK)
  const failure = fail < 0 ? '' : block.slice(fail)
  if (fail >= 0) block = block.slice(0, fail)
  const names = block
    .split('\n')
    .slice(1)
    .filter((line) => line.startsWith('- '))
    .map((line) => line.slice(2).trim())
    .map((p) => p.slice(p.lastIndexOf('/') + 1))
    .filter((name) => name !== '')
  const files = names.length ? '附件：' + names.join('、') : '附件：（文件名未记下）'
  return (typed ? typed + '\n' : '') + files + failure
}

/** A memory document name from what the operator typed: trimmed, one trailing ".md" removed. */
export function docName(input: string): string {
  let n = input.trim()
  if (n.toLowerCase().endsWith('.md')) n = n.slice(0, -3).trim()
  return n
}

/** The source label of an AI note. */
export function noteSource(source: string | null | undefined): string {
  const s = source ?? ''
  if (s === '' || s === 'manual') return '手动'
  if (s.startsWith('episode:')) return '后台提炼'
  if (s.startsWith('run:')) return '任务'
  if (s.startsWith('session:')) return '会话'
  return s
}

/** The result line of a bulk episode deletion. */
export function bulkDeleteMessage(deleted: number, missing: number): string {
  if (deleted === 0) return '没有可删除的条目（列表可能已过期），已刷新'
  if (missing > 0) return `已删除 ${deleted} 条（${missing} 条已不在档案里）`
  return `已删除 ${deleted} 条情节记忆`
}

/** The result line of a manual extraction. */
export function extractMessage(r: { episodes?: number; notes_added?: number; skipped?: number; dropped?: number }): string {
  const episodes = r.episodes ?? 0
  if (episodes === 0) {
    return (r.skipped ?? 0) > 0 ? `没有新轨迹：${r.skipped} 条来源已有笔记` : '没有需要提炼的新轨迹'
  }
  let line = `提炼完成：送审 ${episodes} 条轨迹，新增 ${r.notes_added ?? 0} 条笔记`
  if ((r.dropped ?? 0) > 0) line += `（丢弃 ${r.dropped} 条不合格候选）`
  return line
}
