// Raw HTML of an answer, made safe to hand to the sanitiser element by
// element. Some elements take everything after their start tag as their own
// text, or have their content dropped with them (script, style, textarea,
// title, iframe, xmp …): one whose end tag is missing would swallow the rest
// of the answer. The raw-text ones among them (whose content is text, not
// markup) are never elements here: an answer that writes <title>…</title> or
// a <style> block is talking about HTML, so the tags and what stands between
// them are shown as text. The others (form, object, select, template) keep
// their markup when whole, and the sanitiser removes them with their
// content; such a start tag without its end tag in the same paragraph (or
// HTML block), and such an end tag without its start tag, is shown as text.
// Pure: no imports, so node's test runner can load it.

/** Elements whose content is text to the browser: always shown as text. */
export const RAW_TEXT_TAGS = ['script', 'style', 'textarea', 'title', 'iframe', 'xmp', 'noembed', 'noframes', 'noscript', 'plaintext']
/** Elements that swallow what follows their start tag until their end tag (or drop it with them). */
export const SWALLOWING_TAGS = [...RAW_TEXT_TAGS, 'template', 'select', 'form', 'object']
const SWALLOWING = new Set(SWALLOWING_TAGS)
const RAW_TEXT = new Set(RAW_TEXT_TAGS)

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

/**
 * Which of a list of tags (null: not a tag of interest) keep their markup:
 * a swallowing start tag that is not raw text with its end tag later in the
 * list, and that end tag. The rest of the swallowing tags are to be shown as
 * text.
 */
function pairedSwallowers(tags: Array<TagAt | null>): boolean[] {
  const keep = tags.map((t) => t === null || !SWALLOWING.has(t.name))
  for (let i = 0; i < tags.length; i++) {
    const t = tags[i]
    if (!t || t.close || !SWALLOWING.has(t.name) || RAW_TEXT.has(t.name)) continue
    for (let j = i + 1; j < tags.length; j++) {
      const u = tags[j]
      if (u && u.close && u.name === t.name) {
        keep[i] = true
        keep[j] = true
        i = j
        break
      }
    }
  }
  return keep
}

/**
 * A fragment of raw HTML (an HTML block of the answer) with its unpaired
 * swallowing tags, its raw-text elements, and an unclosed comment, turned
 * into text. A raw-text element's content goes with its tags: as the browser
 * would, it is read as text up to the end tag, so markup inside it is text too.
 */
export function safeRawHtml(html: string): string {
  // Each piece is a tag to pair, or a raw-text element (text from its start
  // tag to the "<" of its end tag); tags inside such an element pair with nothing.
  const found: Array<{ at: number; tag: TagAt; textTo?: number }> = []
  let skipTo = 0
  for (const m of html.matchAll(TAG)) {
    const at = m.index ?? 0
    if (at < skipTo) continue
    const tag = { close: m[1] === '/', name: m[2].toLowerCase() }
    if (!tag.close && RAW_TEXT.has(tag.name)) {
      const end = html.slice(at).search(new RegExp('</' + tag.name + '(?=[\\s/>]|$)', 'i'))
      if (end > 0) {
        skipTo = at + end + 1
        found.push({ at, tag, textTo: skipTo })
        continue
      }
    }
    found.push({ at, tag })
  }
  const keep = pairedSwallowers(found.map((f) => f.tag))
  let out = ''
  let from = 0
  found.forEach((f, i) => {
    if (keep[i]) return
    const to = f.textTo ?? f.at + 1
    out += html.slice(from, f.at) + html.slice(f.at, to).replace(/</g, '&lt;')
    from = to
  })
  out += html.slice(from)
  // A comment without its end runs to the end of whatever is parsed with it.
  const open = out.lastIndexOf('<!--')
  if (open >= 0 && out.indexOf('-->', open + 4) < 0) out = out.slice(0, open) + '&lt;' + out.slice(open + 1)
  return out
}

function tagOf(html: string): TagAt | null {
  const m = /^<(\/?)([A-Za-z][A-Za-z0-9-]*)(?=[\s/>]|$)/.exec(html)
  return m ? { close: m[1] === '/', name: m[2].toLowerCase() } : null
}

/**
 * For the raw HTML pieces of one paragraph, in order (each a tag, a comment
 * or empty text), whether each keeps its markup; false: show it as text.
 */
export function keptTags(pieces: string[]): boolean[] {
  return pairedSwallowers(pieces.map(tagOf))
}
