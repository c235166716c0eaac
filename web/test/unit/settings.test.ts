// The settings page's pure rules, as tables.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import {
  PROVIDER_PRESETS,
  checkProviderForm,
  dialogNotes,
  listWithDefault,
  listWithSaved,
  presetOf,
  providerEntry,
  uniqueName,
  type ProviderEntry,
  type ProviderForm,
} from '../../src/lib/providers.js'
import {
  MANUAL_EXAMPLE,
  UNRECOGNISED,
  commandLine,
  commandParts,
  crashText,
  filterCatalog,
  keepNameWhole,
  parseManualMcp,
  refusedLines,
  refusedNote,
} from '../../src/lib/mcp.js'
import { compressToSend, memoryWithDefaults, mediaWithDefaults, preferencesToSend, semanticStatusLine } from '../../src/lib/settings.js'

function form(over: Partial<ProviderForm> = {}): ProviderForm {
  return {
    name: 'p1',
    provider: 'openai',
    endpoint: 'https://api.example/v1',
    api_key: '',
    model: 'm',
    default: false,
    kind: 'openai',
    context_window: null,
    ...over,
  }
}

test('provider name rule and the order of the checks', () => {
  const cases: Array<[Partial<ProviderForm>, string[], boolean, string]> = [
    [{ name: '  ' }, [], true, '请填写配置标识（Name）'],
    [{ name: 'a b' }, [], true, 'Name 仅允许字母/数字/中划线/下划线，最长 32 位'],
    [{ name: '-lead' }, [], true, 'Name 仅允许字母/数字/中划线/下划线，最长 32 位'],
    [{ name: '_lead' }, [], true, 'Name 仅允许字母/数字/中划线/下划线，最长 32 位'],
    [{ name: '中文' }, [], true, 'Name 仅允许字母/数字/中划线/下划线，最长 32 位'],
    [{ name: 'a'.repeat(33) }, [], true, 'Name 仅允许字母/数字/中划线/下划线，最长 32 位'],
    [{ name: 'a'.repeat(32) }, [], true, ''],
    [{ name: 'A_b-9' }, [], true, ''],
    [{ name: ' deepseek ' }, ['deepseek'], true, '配置标识 deepseek 已存在，请换一个'],
    // An edit keeps its own (existing) name.
    [{ name: 'deepseek' }, ['deepseek'], false, ''],
    [{ name: 'x', endpoint: ' ' }, [], true, '请填写 API 地址（Endpoint）'],
    [{ name: 'x', model: '' }, [], true, '请填写模型名（Model）'],
    // The name is checked before the endpoint.
    [{ name: 'a b', endpoint: '' }, [], true, 'Name 仅允许字母/数字/中划线/下划线，最长 32 位'],
  ]
  for (const [over, existing, isNew, want] of cases) {
    assert.equal(checkProviderForm(form(over), existing, isNew), want, JSON.stringify(over))
  }
})

test('unique names from a preset key', () => {
  const cases: Array<[string, string[], string]> = [
    ['deepseek', [], 'deepseek'],
    ['deepseek', ['deepseek'], 'deepseek-2'],
    ['deepseek', ['deepseek', 'deepseek-2'], 'deepseek-3'],
    ['deepseek', ['deepseek', 'deepseek-3'], 'deepseek-2'],
    ['custom', ['openai'], 'custom'],
  ]
  for (const [key, taken, want] of cases) assert.equal(uniqueName(key, taken), want)
})

test('presets: sixteen keys, unknown keys resolve to custom', () => {
  assert.equal(PROVIDER_PRESETS.length, 16)
  assert.equal(new Set(PROVIDER_PRESETS.map((p) => p.key)).size, 16)
  assert.equal(presetOf('nope').key, 'custom')
  assert.equal(presetOf('deepseek').models[0], 'deepseek-flash')
  assert.equal(presetOf('ollama').endpoint, 'http://localhost:11434/v1')
  assert.equal(presetOf('custom').endpoint, '')
})

test('provider dialog notes: the OpenAI-compatible note once, whatever the preset', () => {
  for (const p of PROVIDER_PRESETS) {
    const notes = dialogNotes(p.kind, p.key)
    const said = notes.join('\n').split('OpenAI 兼容').length - 1
    assert.ok(said <= 1, `${p.key}: ${JSON.stringify(notes)}`)
    assert.equal(new Set(notes).size, notes.length, p.key)
  }
  assert.deepEqual(dialogNotes('custom', 'custom'), ['自定义：任何 OpenAI 兼容服务均可，填写其 API 基地址与模型名。'])
  assert.equal(dialogNotes('anthropic', 'anthropic').length, 2)
  assert.deepEqual(dialogNotes('openai', ''), [])
  // An entry of an unknown provider key with the OpenAI kind gets the custom preset's hint.
  assert.deepEqual(dialogNotes('openai', 'acme'), ['任何 OpenAI 兼容服务：填写其 API 基地址与模型名'])
})

test('saved lists: one default, replace by name, masked keys kept as sent', () => {
  const list: ProviderEntry[] = [
    { name: 'a', provider: 'openai', endpoint: 'e', api_key: 'sk-1****abcd', model: 'm', default: true },
    { name: 'b', provider: 'openai', endpoint: 'e', api_key: '****', model: 'm', default: false },
  ]
  const d = listWithDefault(list, 'b')
  assert.deepEqual(d.map((p) => p.default), [false, true])
  assert.equal(d[0].api_key, 'sk-1****abcd')
  const entry = providerEntry(form({ name: ' c ', default: true, context_window: ' 8000 ' }))
  assert.equal(entry.name, 'c')
  assert.equal(entry.context_window, 8000)
  const s = listWithSaved(list, entry)
  assert.deepEqual(s.map((p) => [p.name, p.default]), [['a', false], ['b', false], ['c', true]])
  const e = listWithSaved(list, { ...list[1], model: 'm2' })
  assert.deepEqual(e.map((p) => [p.name, p.default, p.model]), [['a', true, 'm'], ['b', false, 'm2']])
  assert.equal(providerEntry(form({ context_window: '' })).context_window, 0)
  assert.equal(list[0].default, true, 'the shown list is not changed')
})

test('manual MCP editor: the two accepted forms, everything else refused', () => {
  const ok: Array<[string, unknown]> = [
    [
      '{"mcpServers":{"w":{"command":"npx","args":["-y","w"],"env":{"K":"secret:K"},"timeout":5,"url":"x"}}}',
      { mcpServers: { w: { command: 'npx', args: ['-y', 'w'], env: { K: 'secret:K' } } } },
    ],
    ['{"mcpServers":{"w":{"args":["a"]}}}', { mcpServers: { w: { command: '', args: ['a'] } } }],
    [
      '{"name":"w","command":"uvx","args":["w"],"work_dir":"/tmp","extra":1}',
      { name: 'w', command: 'uvx', args: ['w'], work_dir: '/tmp' },
    ],
    [MANUAL_EXAMPLE, { mcpServers: { 'server-name': { command: 'npx', args: ['-y', '@modelcontextprotocol/server-filesystem'] } } }],
  ]
  for (const [text, body] of ok) {
    const r = parseManualMcp(text)
    assert.deepEqual(r, { ok: true, body }, text)
  }
  for (const text of ['[{"name":"w","command":"npx"}]', '{"name":"w"}', '{"command":"npx"}', '{"mcpServers":[]}', '{"mcpServers":{}}', '"x"', 'null', '42']) {
    assert.deepEqual(parseManualMcp(text), { ok: false, error: UNRECOGNISED }, text)
  }
  const bad = parseManualMcp('{nope')
  assert.ok(!bad.ok && bad.error.startsWith('JSON 无法解析：'))
})

test('MCP table texts and the catalogue search', () => {
  assert.equal(commandLine({ name: 'a', type: 'stdio', command: 'npx', args: ['-y', 'x'] }), 'npx -y x')
  assert.equal(commandLine({ name: 'a', type: 'http', command: '', url: 'https://h/mcp' }), 'https://h/mcp')
  const parts: Array<[Parameters<typeof commandParts>[0], string[]]> = [
    [{ name: 'a', command: '/usr/local/bin/mcp-fs', args: ['--root', '/srv/a b'] }, ['/', 'usr/', 'local/', 'bin/', 'mcp-fs --root /', 'srv/', 'a b']],
    [{ name: 'a', command: 'npx', args: ['-y', 'x'] }, ['npx -y x']],
    [{ name: 'a', type: 'http', url: 'https://h/mcp/' }, ['https:/', '/', 'h/', 'mcp/']],
    [{ name: 'a' }, []],
  ]
  for (const [row, want] of parts) {
    assert.deepEqual(commandParts(row), want, commandLine(row))
    assert.equal(commandParts(row).join(''), commandLine(row))
  }
  assert.equal(crashText({ name: 'a', crash_count: 0 }), '无')
  assert.equal(crashText({ name: 'a', crash_count: 2 }), '崩溃 2 次')
  assert.equal(crashText({ name: 'a', crash_count: 3, blacklisted: true }), '崩溃 3 次，已拉黑')
  const entries = [{ name: 'GitHub', description: 'repos' }, { name: 'fs', description: 'Local FILES' }, { description: 'x' }]
  assert.deepEqual(filterCatalog(entries, 'github').map((e) => e.name), ['GitHub'])
  assert.deepEqual(filterCatalog(entries, ' files ').map((e) => e.name), ['fs'])
  assert.equal(filterCatalog(entries, '').length, 3)
})

test('MCP: the tools a bridge pass left out, and names kept whole', () => {
  const refused = [
    { name: 'bad name', reason: 'tool name "bad name" has a blank' },
    { name: 'long-job', reason: ' ' },
    { reason: 'r' },
  ]
  assert.deepEqual(refusedLines({ name: 's', refused }), [
    { name: 'bad name', reason: 'tool name "bad name" has a blank', title: 'tool name "bad name" has a blank' },
    { name: 'long-job', reason: '（未说明）', title: '' },
    { name: '', reason: 'r', title: 'r' },
  ])
  assert.deepEqual(refusedLines({ name: 's' }), [])
  assert.equal(refusedNote(refused), '3 个工具未接入（原因见服务器列表）')
  assert.equal(refusedNote([]), '')
  assert.equal(refusedNote(undefined), '')
  assert.equal(keepNameWhole('everything-env'), true)
  assert.equal(keepNameWhole('x'.repeat(24)), true)
  assert.equal(keepNameWhole('x'.repeat(25)), false)
})

test('settings defaults, the index status line and the preferences sent', () => {
  const m = memoryWithDefaults({ semantic: { enabled: true, model: 'e' } })
  assert.deepEqual(m.extractor, { enabled: true, interval_minutes: 60, max_notes_per_run: 5, lookback_hours: 48 })
  assert.equal(m.long_term_enabled, true)
  assert.deepEqual(m.semantic, { enabled: true, provider: '', model: 'e', weight: 0.5, top_k: 0 })
  assert.deepEqual(compressToSend({ enabled: false, trigger_chars: null, keep_recent: 10, summary: '' }), {
    enabled: false,
    trigger_chars: 6000,
    keep_recent: 10,
    summary: 'extractive',
  })
  const media = mediaWithDefaults({})
  assert.deepEqual([media.model, media.size, media.timeout_seconds, media.video], ['gpt-image-1', '1024x1024', 120, null])

  const cases: Array<[unknown, string]> = [
    [null, '索引状态未知（点「刷新状态」重试）'],
    [{ settings: { enabled: false } }, '通道未启用：开启并填好嵌入模型后保存即可'],
    [{ settings: { enabled: true }, ready: false }, '通道未就绪：检查供应商与嵌入模型名是否有效'],
    [{ settings: { enabled: true }, ready: true, running: true, done: 3, planned: 0 }, '核对中：已处理 3/… 条'],
    [{ settings: { enabled: true }, ready: true, running: true, done: 3, planned: 9 }, '核对中：已处理 3/9 条'],
    [{ settings: { enabled: true }, ready: true, indexed: 7 }, '已建向量 7 条'],
    [
      { settings: { enabled: true }, ready: true, indexed: 7, last_run_at: 'T', last_error: 'boom' },
      '已建向量 7 条；上次核对 T；上次失败：boom',
    ],
  ]
  for (const [st, want] of cases) assert.equal(semanticStatusLine(st as never), want)

  assert.deepEqual(
    preferencesToSend(
      {
        blocked_tools: [' shell ', ' '],
        params: [{ key: ' lang ', value: 'zh' }, { key: ' ', value: 'x' }],
        instructions: ' one \n\n two',
        allow_trajectory_upload: true,
        allow_cloud_sync: false,
      },
      { max_data_retention_days: 30 },
    ),
    {
      blocked_tools: ['shell'],
      default_params: { lang: 'zh' },
      custom_instructions: ['one', 'two'],
      privacy_settings: { max_data_retention_days: 30, allow_trajectory_upload: true, allow_cloud_sync: false },
    },
  )
})
