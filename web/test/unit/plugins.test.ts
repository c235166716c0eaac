// The plug-in card's list and its refusals in the console's words, as tables.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { pluginList, pluginRefusalText, type RefusedPluginFile } from '../../src/lib/plugins.js'

const iso = (s: string) => '\u2068' + s + '\u2069'

test('plug-ins: the listing with refusals, and a bare array as plug-ins alone', () => {
  const echo = { name: 'echo', version: '1.0.0' }
  const refused = [{ file: 'a.wasm', reason: 'r' }]
  assert.deepEqual(pluginList({ plugins: [echo], refused }), { plugins: [echo], refused })
  assert.deepEqual(pluginList([echo]), { plugins: [echo], refused: [] })
  for (const odd of [null, 'x', {}, { plugins: 'x', refused: 5 }]) {
    assert.deepEqual(pluginList(odd), { plugins: [], refused: [] }, JSON.stringify(odd))
  }
})

test('plug-ins: why a file does not run, in the console\'s words', () => {
  const dir = '/data/plugins: odd/'
  const cases: Array<[RefusedPluginFile, string]> = [
    [
      { file: 'a.wasm', name: 'dup', reason: `plugin: ${dir}a.wasm: name "dup" is claimed by ${dir}b.wasm, ${dir}c.wasm too`, claimed_by: ['b.wasm', 'c.wasm'] },
      `与 ${iso('b.wasm')}、${iso('c.wasm')} 声明同一个插件名 ${iso('dup')}：同名的文件都不加载，直到只剩一个文件声明它`,
    ],
    [
      { file: 'x\u202e.wasm', name: 'n\u202e', reason: 'r', claimed_by: ['y\n.wasm'] },
      `与 ${iso('y\\u000a.wasm')} 声明同一个插件名 ${iso('n\\u202e')}：同名的文件都不加载，直到只剩一个文件声明它`,
    ],
    [
      { file: 'rtl\u202egpj.wasm', name: 'rtl\u202egpj', reason: `plugin: ${dir}rtl\u202egpj.wasm: invalid name "rtl\\u202egpj": holds a mark that reorders text` },
      '插件名不合规：含改变文字方向的不可见标记',
    ],
    [
      { file: 'q.wasm', name: 'say "hi"', reason: `plugin: ${dir}q.wasm: invalid name "say \\"hi\\"": holds a quote` },
      '插件名不合规：含引号',
    ],
    [
      { file: 'bad.wasm', name: 'bad', reason: `plugin: compile ${dir}bad.wasm: magic mismatch: bad.wasm: at 0` },
      '不是可加载的 WebAssembly 模块：magic mismatch: bad.wasm: at 0',
    ],
    [
      { file: 'gone.wasm', reason: `plugin: read ${dir}gone.wasm: permission denied` },
      '无法读取：permission denied',
    ],
    [
      { file: 'echo.wasm', name: 'echo', reason: `plugin: compile ${dir}echo.wasm: truncated`, still_loaded: 'echo' },
      `不是可加载的 WebAssembly 模块：truncated；此前加载的版本仍以 ${iso('echo')} 运行`,
    ],
    [{ file: 'new.wasm', reason: ' something the daemon says now ' }, 'something the daemon says now'],
    [{ file: 'none.wasm' }, '（未说明）'],
  ]
  for (const [entry, words] of cases) assert.equal(pluginRefusalText(entry), words, JSON.stringify(entry))
})
