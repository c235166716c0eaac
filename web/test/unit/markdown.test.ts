// Raw HTML of an answer: the tags that would swallow the rest of it, or drop
// their words with them (script, style, title, select, form …), are always
// shown as text, and what stands between them stays; for the raw-text ones it
// is text too. A table over every such tag.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { PARAGRAPH_BREAKING_TAGS, RAW_TEXT_TAGS, SWALLOWING_TAGS, defuseHandlers, keptTags, safeRawHtml } from '../../src/lib/rawHtml.js'

test('the tags that take the rest of a page as their text are all in the table', () => {
  for (const tag of ['style', 'script', 'textarea', 'title', 'iframe', 'xmp', 'noscript', 'plaintext']) {
    assert.ok(RAW_TEXT_TAGS.includes(tag), tag)
  }
  for (const tag of [...RAW_TEXT_TAGS, 'form', 'object', 'select', 'template']) assert.ok(SWALLOWING_TAGS.includes(tag), tag)
})

for (const tag of SWALLOWING_TAGS) {
  const raw = RAW_TEXT_TAGS.includes(tag)
  test(`<${tag}>: its tags are text, paired or not; what stands between them ${raw ? 'is text too' : 'stays'}`, () => {
    // In a paragraph: the pieces markdown-it found, in order.
    assert.deepEqual(keptTags([`<${tag}>`]), [false])
    assert.deepEqual(keptTags([`<${tag.toUpperCase()} class="x">`]), [false])
    assert.deepEqual(keptTags([`</${tag}>`]), [false])
    assert.deepEqual(keptTags([`</${tag}>`, `<${tag}>`]), [false, false])
    assert.deepEqual(keptTags([`<${tag} a="1">`, `</${tag}>`]), [false, false])
    assert.deepEqual(keptTags(['<b>', `<${tag}>`, '</b>']), [true, false, true])

    // In an HTML block: the text after the tag stays outside any element.
    const block = safeRawHtml(`<div>\n在 HTML 里用 <${tag}> 标签。\n第二行</div>`)
    assert.equal(block, `<div>\n在 HTML 里用 &lt;${tag}> 标签。\n第二行</div>`)
    assert.ok(!new RegExp(`<${tag}`, 'i').test(block), block)
    const closed = `<div><${tag}>x <b>y</b></${tag}> 后文</div>`
    assert.equal(
      safeRawHtml(closed),
      raw ? `<div>&lt;${tag}>x &lt;b>y&lt;/b>&lt;/${tag}> 后文</div>` : `<div>&lt;${tag}>x <b>y</b>&lt;/${tag}> 后文</div>`,
    )

    // In prose, whole ("下拉 <tag>选项文字</tag> MID"): both tags are text, the words between them stay.
    assert.deepEqual(keptTags(['', `<${tag}>`, '', `</${tag}>`, '']), [true, false, true, false, true])
  })
}

test('raw-text elements in prose are shown as text with their words', () => {
  // A paragraph: markdown-it's pieces of "成对写法 <title>首页标题</title> 结束。"
  assert.deepEqual(keptTags(['', '<title>', '', '</title>', '']), [true, false, true, false, true])
  const cases: Array<[string, string]> = [
    ['<style>p { color: red }</style>\n', '&lt;style>p { color: red }&lt;/style>\n'],
    ['<SCRIPT type="x">if (a <b) go()</script >\n', '&lt;SCRIPT type="x">if (a &lt;b) go()&lt;/script >\n'],
    ['<title>首页标题</title><p>正文</p>', '&lt;title>首页标题&lt;/title><p>正文</p>'],
    // A tag inside one is its text.
    ['<div><form><xmp></form></xmp> 后文</div>', '<div>&lt;form>&lt;xmp>&lt;/form>&lt;/xmp> 后文</div>'],
    ['<style>a</style><style>b</style>', '&lt;style>a&lt;/style>&lt;style>b&lt;/style>'],
  ]
  for (const [html, want] of cases) {
    assert.equal(safeRawHtml(html), want, html)
    assert.ok(!/<(style|script|title|xmp|form)/i.test(safeRawHtml(html)), html)
  }
})

test('declarations, processing instructions and CDATA sections are text, in a sentence or on a line of their own', () => {
  // [the piece, the paragraph's pieces of a sentence holding it, the same piece as an HTML block]
  const cases: Array<[string, string[], string]> = [
    ['<?xml version="1.0"?>', ['', '<?xml version="1.0"?>', ''], '&lt;?xml version="1.0"?>\n'],
    ['<![CDATA[段内文字]]>', ['', '<![CDATA[段内文字]]>', ''], '&lt;![CDATA[段内文字]]>\n'],
    ['<!DOCTYPE html>', ['', '<!DOCTYPE html>', ''], '&lt;!DOCTYPE html>\n'],
    ['<!doctype html>', ['<!doctype html>'], '&lt;!doctype html>\n'],
  ]
  for (const [piece, sentence, block] of cases) {
    assert.deepEqual(keptTags(sentence), sentence.map((p) => p !== piece), piece)
    assert.deepEqual(keptTags(sentence, false), sentence.map((p) => p !== piece), piece + ' in a table cell')
    assert.equal(safeRawHtml(piece + '\n'), block, piece)
  }
  // Inside a block of HTML too; a comment is none of them.
  assert.equal(safeRawHtml('<div><!DOCTYPE x> <!-- c --> <![CDATA[a]]></div>'), '<div>&lt;!DOCTYPE x> <!-- c --> &lt;![CDATA[a]]></div>')
})

test('tags that would split a paragraph are text in one; in a table cell a table\'s and a document\'s are, a list stays markup', () => {
  for (const tag of ['table', 'div', 'p', 'li', 'ul', 'tr', 'td', 'h2', 'hr', 'pre', 'blockquote', 'body']) {
    assert.ok(PARAGRAPH_BREAKING_TAGS.includes(tag), tag)
  }
  // "句中 <table>表内文字</table> 句尾": one paragraph, its tags as text.
  assert.deepEqual(keptTags(['', '<table>', '', '</table>', '']), [true, false, true, false, true])
  assert.deepEqual(keptTags(['<TD class="x">', '</td>']), [false, false])
  // In a cell ("| <td> | 单元格 |", "| 结束 </table> 之后 |") they would add a cell or end the table.
  const tableTags = ['table', 'caption', 'col', 'colgroup', 'thead', 'tbody', 'tfoot', 'tr', 'td', 'th', 'html', 'head', 'body', 'frame', 'frameset']
  for (const tag of tableTags) {
    assert.deepEqual(keptTags(['', `<${tag}>`, '', `</${tag.toUpperCase()}>`, ''], false), [true, false, true, false, true], tag)
  }
  // A list in a table cell ("a<ul><li>b</li></ul>") keeps its markup.
  assert.deepEqual(keptTags(['<ul>', '<li>', '</li>', '</ul>', '<br>'], false), [true, true, true, true, true])
  assert.deepEqual(keptTags(['<ul>', '<li>', '</li>', '</ul>', '<br>']), [false, false, false, false, true])
  // Inline elements stay in a sentence; a block of HTML keeps its table.
  assert.deepEqual(keptTags(['<b>', '</b>', '<span>', '<br/>', '<img src="x">', '<tablet>']), [true, true, true, true, true, true])
  assert.equal(safeRawHtml('<table><tr><td>a</td></tr></table>'), '<table><tr><td>a</td></tr></table>')
})

test('other tags keep their markup; an unclosed comment is text', () => {
  assert.deepEqual(keptTags(['<b>', '<div>', '</span>', '<br/>', '', '<!-- c -->'], false), [true, true, true, true, true, true])
  assert.deepEqual(keptTags(['<b>', '</span>', '<br/>', '', '<!-- c -->']), [true, true, true, true, true])
  assert.equal(safeRawHtml('<p>a <i>b</i></p>'), '<p>a <i>b</i></p>')
  assert.equal(safeRawHtml('<div>\n<!-- 注释\n后面'), '<div>\n&lt;!-- 注释\n后面')
  assert.equal(safeRawHtml('<div><!-- c --> 后面'), '<div><!-- c --> 后面')
  // A tag name is a whole word: <styles> and <scripted> are not swallowing tags.
  assert.equal(safeRawHtml('<styles> <scripted>'), '<styles> <scripted>')
})

test('event handler attributes are renamed before parsing', () => {
  assert.equal(defuseHandlers('<img src=x onerror="a()">'), '<img src=x x-onerror="a()">')
  assert.equal(defuseHandlers('text onload=1'), 'text onload=1')
})
