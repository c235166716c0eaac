// Reading workspace files for preview and download: always through the API
// client (the session token travels in a header, never in a URL), and only
// ever shown as text, as an <img>, or as a PDF document in a frame, from a
// blob URL typed by the page.
import { api, endpointPath } from '../../api/client'

export async function fetchWorkspaceBlob(path: string): Promise<Blob> {
  return api.get<Blob>(endpointPath('getWorkspaceFile'), { params: { path }, responseType: 'blob' })
}

/** Saves a blob under a name through a temporary <a download>. */
export function saveBlob(blob: Blob, name: string) {
  const url = URL.createObjectURL(blob)
  const a = document.createElement('a')
  a.href = url
  a.download = name
  a.rel = 'noopener'
  document.body.appendChild(a)
  a.click()
  a.remove()
  setTimeout(() => URL.revokeObjectURL(url), 10000)
}
