// Raw HTML of an answer, made safe to hand to the sanitiser element by
// element. Some elements take everything after their start tag as their own
// text, or have their content dropped with them (script, style, textarea,
// title, iframe, xmp …): one whose end tag is missing would swallow the rest
// of the answer. Such a start tag without its end tag in the same paragraph
// (or HTML block), and such an end tag without its start tag, is shown as
// text; a whole element goes to the sanitiser, which removes it with its
// content. Pure: no imports, so node's test runner can load it.

/** Elements that swallow what follows their start tag until their end tag (or drop it with them). */
export const SWALLOWING_TAGS = [
  'script',
  'style',
  'textarea',
  'title',
  'iframe',
  'xmp',
  'noembed',
  'noframes',
  'noscript',
  'template',
  'select',
  'form',
  'object',
  'plaintext',
]
const SWALLOWING = new Set(SWALLOWING_TAGS)
// Nothing ends plaintext: its start tag is always text.
const NEVER_CLOSED = new Set(['plaintext'])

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
 * a swallowing start tag with its end tag later in the list, and that end
 * tag. The rest of the swallowing tags are to be shown as text.
 */
function pairedSwallowers(tags: Array<TagAt | null>): boolean[] {
  const keep = tags.map((t) => t === null || !SWALLOWING.has(t.name))
  for (let i = 0; i < tags.length; i++) {
    const t = tags[i]
    if (!t || t.close || !SWALLOWING.has(t.name) || NEVER_CLOSED.has(t.name)) continue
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
 * swallowing tags, and an unclosed comment, turned into text.
 */
export function safeRawHtml(html: string): string {
  const found: Array<{ at: number; tag: TagAt }> = []
  for (const m of html.matchAll(TAG)) found.push({ at: m.index ?? 0, tag: { close: m[1] === '/', name: m[2].toLowerCase() } })
  const keep = pairedSwallowers(found.map((f) => f.tag))
  let out = ''
  let from = 0
  found.forEach((f, i) => {
    if (keep[i]) return
    out += html.slice(from, f.at) + '&lt;'
    from = f.at + 1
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
