// Raw HTML of an answer, made safe to hand to the sanitiser element by
// element. Some elements take everything after their start tag as their own
// text, or have their content dropped with them (script, style, textarea,
// title, iframe, xmp, select, form, object, template …): one whose end tag is
// missing would swallow the rest of the answer, and a whole one would lose
// its words (the sanitiser allows none of them). They are never elements
// here: an answer that writes <title>…</title>, a <style> block or
// <select>…</select> is talking about HTML, so their tags are shown as text
// and what stands between them stays. For the raw-text ones (whose content is
// text, not markup) everything up to the end tag is text too, as the browser
// would read it.
// Declarations (<!DOCTYPE html>), processing instructions (<?xml …?>) and
// CDATA sections are no content of an HTML page: the browser drops them, a
// CDATA section with its words. In an answer they are shown as text.
// In a sentence, a tag that ends the paragraph (<table>, <div>, <p>, <li> …)
// or has no place in one (<tr>, <td>, <body> …) would split it or vanish: in
// a paragraph these are text too. In a table cell (or a heading) a list or a
// line break is at home and keeps its markup, but a table's own tags (<td>,
// </table> …) would add a cell or end the table, and a document's (<body> …)
// vanish: there they are text. An HTML block keeps its markup.
// Pure: no imports, so node's test runner can load it.

/** Elements whose content is text to the browser: always shown as text. */
export const RAW_TEXT_TAGS = ['script', 'style', 'textarea', 'title', 'iframe', 'xmp', 'noembed', 'noframes', 'noscript', 'plaintext']
/** Elements that swallow what follows their start tag until their end tag (or drop it with them): their tags are always text. */
export const SWALLOWING_TAGS = [...RAW_TEXT_TAGS, 'template', 'select', 'form', 'object']
const SWALLOWING = new Set(SWALLOWING_TAGS)
const RAW_TEXT = new Set(RAW_TEXT_TAGS)
/**
 * A table's own elements and a document's: in a table cell their tags would
 * end the cell or the table, or be dropped, so outside a paragraph too they
 * are text.
 */
export const TABLE_BREAKING_TAGS = [
  'table', 'caption', 'colgroup', 'col', 'thead', 'tbody', 'tfoot', 'tr', 'td', 'th',
  'html', 'head', 'body', 'frameset', 'frame',
]
/**
 * Elements whose start or end tag closes an open paragraph, or that the
 * browser ignores inside one: in a paragraph their tags are text.
 */
export const PARAGRAPH_BREAKING_TAGS = [
  'address', 'article', 'aside', 'blockquote', 'center', 'details', 'dialog', 'dir', 'div', 'dl', 'dd', 'dt',
  'fieldset', 'figcaption', 'figure', 'footer', 'header', 'hgroup', 'main', 'menu', 'nav', 'section', 'search',
  'summary', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'li', 'ol', 'ul', 'listing', 'p', 'pre',
  ...TABLE_BREAKING_TAGS,
]
const PARAGRAPH_BREAKING = new Set(PARAGRAPH_BREAKING_TAGS)
const TABLE_BREAKING = new Set(TABLE_BREAKING_TAGS)

/** The start of a declaration, a processing instruction or a CDATA section (not a comment). */
const DECLARATION = /<(?=\?|![A-Za-z]|!\[CDATA\[)/g

const TAG = /<(\/?)([A-Za-z][A-Za-z0-9-]*)(?=[\s/>]|$)/g

// Chromium reports a CSP violation as soon as an element with an inline
// event handler is parsed, even into the inert document the sanitiser uses.
// Handler attributes of the model's raw HTML are renamed before parsing (the
// sanitiser drops the renamed ones like any other attribute not allowed), so
// a hostile answer leaves no trace in the page's violation reports. This is
// not the safety boundary: the sanitiser is.
const ANY_TAG = /<[a-zA-Z][^>]*>/g
const HANDLER = /([\s"'/])(on[a-z_-]*)/gi
export function defuseHandlers(html: string): string {
  return html.replace(ANY_TAG, (tag) => tag.replace(HANDLER, '$1x-$2'))
}

interface TagAt {
  close: boolean
  name: string
}

function swallowing(t: TagAt | null): boolean {
  return t !== null && SWALLOWING.has(t.name)
}

/**
 * A fragment of raw HTML (an HTML block of the answer) with its swallowing
 * tags, its raw-text elements, its declarations, processing instructions and
 * CDATA sections, and an unclosed comment, turned into text. A
 * raw-text element's content goes with its tags: as the browser would, it is
 * read as text up to the end tag, so markup inside it is text too.
 */
export function safeRawHtml(html: string): string {
  // Each piece is a swallowing tag, or a raw-text element (text from its start
  // tag to the "<" of its end tag, tags inside it included).
  const found: Array<{ at: number; textTo?: number }> = []
  let skipTo = 0
  for (const m of html.matchAll(TAG)) {
    const at = m.index ?? 0
    if (at < skipTo) continue
    const tag = { close: m[1] === '/', name: m[2].toLowerCase() }
    if (!swallowing(tag)) continue
    if (!tag.close && RAW_TEXT.has(tag.name)) {
      const end = html.slice(at).search(new RegExp('</' + tag.name + '(?=[\\s/>]|$)', 'i'))
      if (end > 0) {
        skipTo = at + end + 1
        found.push({ at, textTo: skipTo })
        continue
      }
    }
    found.push({ at })
  }
  let out = ''
  let from = 0
  found.forEach((f) => {
    const to = f.textTo ?? f.at + 1
    out += html.slice(from, f.at) + html.slice(f.at, to).replace(/</g, '&lt;')
    from = to
  })
  out += html.slice(from)
  out = out.replace(DECLARATION, '&lt;')
  // A comment without its end runs to the end of whatever is parsed with it.
  const open = out.lastIndexOf('<!--')
  if (open >= 0 && out.indexOf('-->', open + 4) < 0) out = out.slice(0, open) + '&lt;' + out.slice(open + 1)
  return out
}

function tagOf(html: string): TagAt | null {
  const m = /^<(\/?)([A-Za-z][A-Za-z0-9-]*)(?=[\s/>]|$)/.exec(html)
  return m ? { close: m[1] === '/', name: m[2].toLowerCase() } : null
}

function declaration(html: string): boolean {
  return /^<(\?|![A-Za-z]|!\[CDATA\[)/.test(html)
}

/**
 * For the raw HTML pieces of one run of inline text, in order (each a tag, a
 * comment, a declaration or empty text), whether each keeps its markup;
 * false: show it as text. `paragraph`: the run is a paragraph's, where a tag
 * that breaks it is text too; else it is a table cell's or a heading's, where
 * only a table's and a document's tags are.
 */
export function keptTags(pieces: string[], paragraph = true): boolean[] {
  const breaking = paragraph ? PARAGRAPH_BREAKING : TABLE_BREAKING
  return pieces.map((p) => {
    const tag = tagOf(p)
    if (swallowing(tag) || declaration(p)) return false
    return !(tag !== null && breaking.has(tag.name))
  })
}
