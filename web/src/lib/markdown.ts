// Markdown of the model (and of the user) turned into HTML that is safe to
// insert: markdown-it renders (lib/markdownRender.ts), DOMPurify keeps only
// the allowed elements and attributes. Links keep http, https and mailto
// only; images keep data:, blob: and this origin only, since an image
// address elsewhere would carry whatever the model put into it (a secret
// read from a fetched page) to that host the moment it is shown. Such an
// image becomes its alt text.
import createDOMPurify from 'dompurify'
import { renderUnsafe } from './markdownRender'

export const ALLOWED_TAGS = [
  'p', 'br', 'hr', 'strong', 'em', 'del', 's', 'mark', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'blockquote',
  'ul', 'ol', 'li', 'a', 'img', 'table', 'thead', 'tbody', 'tr', 'th', 'td', 'code', 'pre', 'span', 'sub',
  'sup', 'abbr',
]
export const ALLOWED_ATTR = ['class', 'href', 'src', 'alt', 'title', 'align', 'colspan', 'rowspan', 'target', 'rel']
const LINK_SCHEMES = new Set(['http:', 'https:', 'mailto:'])

const purify = createDOMPurify(window)

function resolve(u: string): URL | null {
  try {
    return new URL(u, window.location.href)
  } catch {
    return null
  }
}

function imageAllowed(src: string): boolean {
  const u = resolve(src)
  if (!u) return false
  if (u.protocol === 'blob:') return true
  if (u.protocol === 'data:') return /^data:image\//i.test(src.trim())
  return (u.protocol === 'http:' || u.protocol === 'https:') && u.origin === window.location.origin
}

// Links and images are checked on the sanitised tree, before anything of it
// reaches the page's document (the tree lives in DOMPurify's inert one, where
// an image does not load).
function fixLinksAndImages(root: DocumentFragment) {
  for (const a of Array.from(root.querySelectorAll('a'))) {
    const href = a.getAttribute('href')
    const u = href === null ? null : resolve(href)
    if (u && LINK_SCHEMES.has(u.protocol)) {
      a.setAttribute('target', '_blank')
      a.setAttribute('rel', 'noopener noreferrer')
    } else {
      a.removeAttribute('href')
      a.removeAttribute('target')
      a.removeAttribute('rel')
    }
  }
  for (const img of Array.from(root.querySelectorAll('img'))) {
    const src = img.getAttribute('src')
    if (src === null || !imageAllowed(src)) {
      img.replaceWith(img.ownerDocument.createTextNode(img.getAttribute('alt') ?? ''))
    }
  }
}

// A table wider than the answer scrolls sideways, and its columns would
// shrink to a word (or a Chinese character) a line: a cell of a few
// characters is kept on one line, a longer one gets room for a few words.
const SHORT_CELL_CHARS = 12
function sizeCells(root: DocumentFragment) {
  for (const cell of Array.from(root.querySelectorAll('td'))) {
    cell.classList.add(Array.from(cell.textContent ?? '').length <= SHORT_CELL_CHARS ? 'cell-short' : 'cell-long')
  }
}

const CONFIG = {
  ALLOWED_TAGS,
  ALLOWED_ATTR,
  // The contents of these go with them (the rest keep their text).
  FORBID_CONTENTS: ['style', 'script', 'iframe', 'form', 'object', 'embed', 'noscript', 'template', 'textarea', 'select', 'title'],
  ALLOW_DATA_ATTR: false,
  ALLOW_ARIA_ATTR: false,
  RETURN_DOM_FRAGMENT: true as const,
}

export function sanitize(html: string): string {
  const frag = purify.sanitize(html, CONFIG)
  if (!frag) return ''
  fixLinksAndImages(frag)
  sizeCells(frag)
  const box = frag.ownerDocument.createElement('div')
  box.appendChild(frag)
  return box.innerHTML
}

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]!)
}

/** Safe HTML for Markdown text; a rendering failure gives the text escaped. */
export function renderMarkdown(text: string): string {
  try {
    return sanitize(renderUnsafe(text))
  } catch {
    return '<p class="plain">' + escapeHtml(text).replace(/\n/g, '<br>') + '</p>'
  }
}
