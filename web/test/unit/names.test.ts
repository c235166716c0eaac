// Names from outside as the console shows them: what would not show as
// itself (or would turn the line around) written as \uXXXX, and a name set
// apart from the text it stands in; the daemon's reasons for refusing a name
// in the console's words. Tables.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { nameFault, nameInText, visibleName, withFault } from '../../src/lib/names.js'

test('names: what does not show as itself is written as \\uXXXX, the rest as it is', () => {
  const cases: Array<[string, string]> = [
    ['中文名 ok', '中文名 ok'],
    ["l'outil v2", "l'outil v2"],
    ['שלום', 'שלום'],
    ['report\u202efdp.exe', 'report\\u202efdp.exe'],
    ['bad\nname', 'bad\\u000aname'],
    ['tab\there\r', 'tab\\u0009here\\u000d'],
    ['a\u0000\u001b\u0085\u00ad\u061c\u200b\u2066\ufeffz', 'a\\u0000\\u001b\\u0085\\u00ad\\u061c\\u200b\\u2066\\ufeffz'],
    ['\u2028\u2029\u200e\u200f\u202a\u2069\u007f', '\\u2028\\u2029\\u200e\\u200f\\u202a\\u2069\\u007f'],
    ['', ''],
  ]
  for (const [name, shown] of cases) {
    assert.equal(visibleName(name), shown, JSON.stringify(name))
    // Set apart from the text around it, in its visible form.
    assert.equal(nameInText(name), '\u2068' + shown + '\u2069', JSON.stringify(name))
    assert.equal(visibleName(shown), shown, 'the visible form shows as itself')
  }
})

test('names: the daemon\'s reasons for refusing a name, in the console\'s words', () => {
  const cases: Array<[string, string]> = [
    ['is empty', '为空'],
    ['is not UTF-8', '不是有效的 UTF-8'],
    ['holds a line break', '含换行'],
    ['holds a control character', '含控制字符'],
    ['holds a mark that reorders text', '含改变文字方向的不可见标记'],
    ['holds a path separator', '含路径分隔符'],
    ['holds a blank', '含空格'],
    ['holds a quote', '含引号'],
    ['is longer than 255 bytes', '超过 255 字节'],
    ['holds "\\u202e": only ASCII letters, digits and "_-./" may stand in it', '含 "\\u202e"（只能用 ASCII 字母、数字与 "_-./"）'],
    ['does not begin with an ASCII letter or digit', '不以 ASCII 字母或数字开头'],
    ['is a device name of Windows', '是 Windows 的保留设备名'],
    ['holds something new', ''],
  ]
  for (const [why, words] of cases) assert.equal(nameFault(why), words, why)
  assert.equal(withFault('插件名不合规', 'holds a blank'), '插件名不合规：含空格')
  assert.equal(withFault('插件名不合规', 'holds something new'), '插件名不合规')
  assert.equal(withFault('插件名不合规', undefined), '插件名不合规')
})
