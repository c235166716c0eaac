// What the console says of an upload while it goes and when it is stored:
// how much has gone out, that it went out again from its start after the
// session it began in ended (the daemon keeps nothing of a refused upload),
// and the name it was stored under when that is not the picked file's.
// Pure: node's test runner loads it.
import { uploadPercent } from './chat.js'
import { nameInText } from './names.js'
import { formatSize } from './tree.js'

export interface UploadProgress {
  name: string
  sent: number
  size: number
  /** Which of the picked files this is (1-based), of how many. */
  index: number
  count: number
  /** The session ended while it went out: it is being sent again from its start. */
  resent?: boolean
}

/** The workspace's line under an upload in progress. */
export function uploadProgressLine(p: UploadProgress): string {
  const n = p.count > 1 ? `（${p.index}/${p.count}）` : ''
  const lead = p.resent ? '会话已失效，已重新登录，正在从头重新上传' : '正在上传'
  return `${lead} ${nameInText(p.name)}${n}：${uploadPercent(p.sent, p.size)}%（${formatSize(p.sent)} / ${formatSize(p.size)}）`
}

/** A chat attachment's state while it uploads. */
export function attachmentUploadState(sent: number, size: number, resent = false): string {
  const lead = resent ? '会话已失效，重新上传中…' : '上传中…'
  return size > 0 && sent > 0 ? `${lead} ${uploadPercent(sent, size)}%` : lead
}

/** The last element of a stored path. */
function baseOf(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1)
}

/**
 * What is said when the workspace holds an upload under another name than
 * the picked file's (characters a file name cannot hold changed or dropped,
 * a number added beside a file of that name, a long name cut, or a file
 * with the same content that was there already); "" when the names agree.
 */
export function storedNameText(picked: string, storedPath: string): string {
  if (!storedPath || baseOf(storedPath) === picked) return ''
  return `${nameInText(picked)} 在工作区中的文件名为 ${nameInText(storedPath)}`
}
