// Markdown of the model (and of the user) rendered to HTML that still has to
// be sanitised (lib/markdown.ts does that in the page). Raw HTML is kept for
// the sanitiser element by element: a tag that would swallow the rest of the
// answer is shown as text (lib/rawHtml.ts).
import MarkdownIt from 'markdown-it'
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
import { defuseHandlers, keptTags, safeRawHtml } from './rawHtml'

for (const [name, lang] of Object.entries({ bash, cpp, css, go, java, javascript, json, python, rust, sql, typescript, xml, yaml })) {
  hljs.registerLanguage(name, lang)
}

export const md = new MarkdownIt({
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

// Typographic replacements stay (…, —); quotes are left as written, since an
// answer's JSON, commands and error notes must not get curly quotes.
md.disable('smartquotes')

// An HTML block that starts like script/pre/style/textarea or a comment runs
// to its end marker, or to the end of the answer when there is none: without
// one it is no block, and its line is read as a paragraph (where its tag is
// shown as text).
const BLOCK_ENDS: Array<[RegExp, RegExp]> = [
  [/^<(script|pre|style|textarea)(?=\s|>|$)/i, /<\/(script|pre|style|textarea)>/gi],
  [/^<!--/, /-->/g],
]
// A line that starts with a processing instruction, a declaration or CDATA
// is no HTML block: it is read as a paragraph, where they are text.
const DECLARATION_LINE = /^<(\?|![A-Za-z]|!\[CDATA\[)/

// Where each end marker last occurs in the answer, found once per render
// (an answer of many such lines would otherwise be searched once per line).
function lastEnds(state: { src: string; env: unknown }): number[] {
  const env = state.env as { htmlBlockEnds?: { src: string; last: number[] } }
  if (!env.htmlBlockEnds || env.htmlBlockEnds.src !== state.src) {
    const last = BLOCK_ENDS.map(([, end]) => {
      let at = -1
      for (const m of state.src.matchAll(end)) at = m.index ?? at
      return at
    })
    env.htmlBlockEnds = { src: state.src, last }
  }
  return env.htmlBlockEnds.last
}

const htmlBlockIndex = md.block.ruler.__find__('html_block')
const htmlBlock = md.block.ruler.__rules__[htmlBlockIndex].fn
md.block.ruler.at(
  'html_block',
  (state, startLine, endLine, silent) => {
    const pos = state.bMarks[startLine] + state.tShift[startLine]
    const line = state.src.slice(pos, state.eMarks[startLine])
    if (DECLARATION_LINE.test(line)) return false
    const kind = BLOCK_ENDS.findIndex(([start]) => start.test(line))
    if (kind >= 0 && lastEnds(state)[kind] < pos + 2) return false
    return htmlBlock(state, startLine, endLine, silent)
  },
  { alt: ['paragraph', 'reference', 'blockquote'] },
)

// Inline raw HTML: the pieces of one run of inline text (a paragraph's, a
// table cell's or a heading's), read together (lib/rawHtml.ts says which stay
// markup in each).
md.core.ruler.after('inline', 'swallowing_tags', (state) => {
  state.tokens.forEach((block, i) => {
    if (block.type !== 'inline' || !block.children) return
    const children = block.children
    const paragraph = state.tokens[i - 1]?.type === 'paragraph_open'
    const keep = keptTags(
      children.map((c) => (c.type === 'html_inline' ? c.content : '')),
      paragraph,
    )
    children.forEach((c, j) => {
      if (!keep[j]) c.type = 'text'
    })
  })
})

md.renderer.rules.html_block = (tokens, idx) => defuseHandlers(safeRawHtml(tokens[idx].content))
md.renderer.rules.html_inline = (tokens, idx) => defuseHandlers(tokens[idx].content)

/** The HTML of Markdown text, before sanitising. */
export function renderUnsafe(text: string): string {
  return md.render(text)
}
