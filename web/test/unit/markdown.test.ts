// Raw HTML of an answer: tags that would swallow the rest of it are shown as
// text unless their element is whole; a table over every such tag.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { SWALLOWING_TAGS, defuseHandlers, keptTags, safeRawHtml } from '../../src/lib/rawHtml.js'

test('the tags that take the rest of a page as their text are all in the table', () => {
  for (const tag of ['style', 'script', 'textarea', 'title', 'iframe', 'xmp', 'noscript', 'plaintext']) {
    assert.ok(SWALLOWING_TAGS.includes(tag), tag)
  }
})

for (const tag of SWALLOWING_TAGS) {
  test(`<${tag}>: an unpaired tag is text, a whole element keeps its markup`, () => {
    // In a paragraph: the pieces markdown-it found, in order.
    assert.deepEqual(keptTags([`<${tag}>`]), [false])
    assert.deepEqual(keptTags([`<${tag.toUpperCase()} class="x">`]), [false])
    assert.deepEqual(keptTags([`</${tag}>`]), [false])
    assert.deepEqual(keptTags([`</${tag}>`, `<${tag}>`]), [false, false])
    const whole = tag === 'plaintext' ? [false, false] : [true, true]
    assert.deepEqual(keptTags([`<${tag} a="1">`, `</${tag}>`]), whole)
    assert.deepEqual(keptTags(['<b>', `<${tag}>`, '</b>']), [true, false, true])

    // In an HTML block: the text after the tag stays outside any element.
    const block = safeRawHtml(`<div>\n在 HTML 里用 <${tag}> 标签。\n第二行</div>`)
    assert.equal(block, `<div>\n在 HTML 里用 &lt;${tag}> 标签。\n第二行</div>`)
    assert.ok(!new RegExp(`<${tag}`, 'i').test(block), block)
    const closed = `<div><${tag}>x</${tag}> 后文</div>`
    assert.equal(safeRawHtml(closed), tag === 'plaintext' ? `<div>&lt;${tag}>x&lt;/${tag}> 后文</div>` : closed)
  })
}

test('other tags keep their markup; an unclosed comment is text', () => {
  assert.deepEqual(keptTags(['<b>', '<div>', '</span>', '<br/>', '', '<!-- c -->']), [true, true, true, true, true, true])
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
