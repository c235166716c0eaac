// Markdown of the model (and of the user) turned into HTML that is safe to
// insert: markdown-it renders, DOMPurify keeps only the allowed elements and
// attributes. Links keep http, https and mailto only; images keep data:,
// blob: and this origin only, since an image address elsewhere would carry
// whatever the model put into it (a secret read from a fetched page) to that
// host the moment it is shown. Such an image becomes its alt text.
import MarkdownIt from 'markdown-it'
import createDOMPurify from 'dompurify'
import hljs from 'highlight.js/lib/core'
import bash from 'highlight.js/lib/languages/bash'
import cpp from 'highlight.js/lib/languages/cpp'
import css from 'highlight.js/lib/languages/css'
import go from 'highlight.js/lib/languages/go'
import java from 'highlight.js/lib/languages/java'
import javascript from 'highlight.js/lib/languages/javascript'
import json from 'highlight.js/lib/languages/json'
import python from 'highlight.js/lib/languages/python'
import rust from 'highlight.js/lib/languages/rust'
import sql from 'highlight.js/lib/languages/sql'
import typescript from 'highlight.js/lib/languages/typescript'
import xml from 'highlight.js/lib/languages/xml'
import yaml from 'highlight.js/lib/languages/yaml'

for (const [name, lang] of Object.entries({ bash, cpp, css, go, java, javascript, json, python, rust, sql, typescript, xml, yaml })) {
  hljs.registerLanguage(name, lang)
}

const md = new MarkdownIt({
  html: true,
  linkify: true,
  typographer: true,
  highlight(code: string, lang: string): string {
    if (lang && hljs.getLanguage(lang)) {
      try {
        return '<pre><code class="hljs language-' + md.utils.escapeHtml(lang) + '">' +
          hljs.highlight(code, { language: lang, ignoreIllegals: true }).value + '</code></pre>'
      } catch {
        // escaped below
      }
    }
    return '<pre><code class="hljs">' + md.utils.escapeHtml(code) + '</code></pre>'
  },
})

// Chromium reports a CSP violation as soon as an element with an inline
// event handler is parsed, even into the inert document the sanitiser uses.
// Handler attributes of the model's raw HTML are renamed before parsing (the
// sanitiser drops the renamed ones like any other attribute not allowed), so
// a hostile answer leaves no trace in the page's violation reports. This is
// not the safety boundary: DOMPurify is.
const TAG = /<[a-zA-Z][^>]*>/g
const HANDLER = /([\s"'/])(on[a-z_-]*)/gi
export function defuseHandlers(html: string): string {
  return html.replace(TAG, (tag) => tag.replace(HANDLER, '$1x-$2'))
}
md.renderer.rules.html_block = (tokens, idx) => defuseHandlers(tokens[idx].content)
md.renderer.rules.html_inline = (tokens, idx) => defuseHandlers(tokens[idx].content)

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
    return sanitize(md.render(text))
  } catch {
    return '<p class="plain">' + escapeHtml(text).replace(/\n/g, '<br>') + '</p>'
  }
}
