// The audit, governance, network and evolution pages' pure parts, as tables.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import {
  chainLine,
  chainMessage,
  formatBytes,
  highRiskShare,
  kindColor,
  mergeRecent,
  nextDelay,
  pushEvent,
  statsLine,
  type BusEvent,
} from '../../src/lib/audit.js'
import {
  TRUST_AMBER,
  TRUST_GREEN,
  TRUST_RED,
  analyzeMessage,
  channelTraffic,
  parseStrategy,
  parseVariables,
  recordDescription,
  recordType,
  trustColor,
  trustPercent,
} from '../../src/lib/governance.js'
import { dataRelative } from '../../src/lib/format.js'

test('trust-bar colours and widths', () => {
  const cases: Array<[number, string]> = [
    [1, TRUST_GREEN],
    [0.7, TRUST_GREEN],
    [0.69, TRUST_AMBER],
    [0.4, TRUST_AMBER],
    [0.39, TRUST_RED],
    [0, TRUST_RED],
  ]
  for (const [score, colour] of cases) assert.equal(trustColor(score), colour, String(score))
  assert.equal(TRUST_GREEN, '#63e2b7')
  assert.equal(TRUST_AMBER, '#f2c97d')
  assert.equal(TRUST_RED, '#e88080')
  const widths: Array<[unknown, number]> = [
    [1, 100],
    [0.394, 39],
    [1.5, 100],
    [-1, 0],
    ['0.5', 0],
    [undefined, 0],
  ]
  for (const [score, width] of widths) assert.equal(trustPercent(score), width, String(score))
})

test('strategy variables: a JSON object of strings', () => {
  const ok: Array<[string, Record<string, string>]> = [
    ['', {}],
    ['  \n', {}],
    ['{}', {}],
    ['{"a": "1", "b": ""}', { a: '1', b: '' }],
  ]
  for (const [text, value] of ok) assert.deepEqual(parseVariables(text), { ok: true, value }, text)
  const bad: Array<[string, RegExp]> = [
    ['{"a": 1}', /^变量 a 应为字符串$/],
    ['{"a": "x", "b": null}', /^变量 b 应为字符串$/],
    ['{"a": {"b": "c"}}', /^变量 a 应为字符串$/],
    ['[]', /^变量不是合法 JSON 对象：应为 JSON 对象$/],
    ['"a"', /^变量不是合法 JSON 对象：应为 JSON 对象$/],
    ['null', /^变量不是合法 JSON 对象：应为 JSON 对象$/],
    ['{a: 1}', /^变量不是合法 JSON 对象：.+/],
  ]
  for (const [text, re] of bad) {
    const r = parseVariables(text)
    assert.equal(r.ok, false, text)
    if (!r.ok) assert.match(r.error, re, text)
  }
})

test('strategy definitions must be JSON objects', () => {
  assert.deepEqual(parseStrategy('{"id": "s"}'), { ok: true, value: { id: 's' } })
  for (const [text, re] of [
    ['[{"id": "s"}]', /^策略定义应为 JSON 对象$/],
    ['1', /^策略定义应为 JSON 对象$/],
    ['{"id": ', /^不是合法 JSON：.+/],
  ] as Array<[string, RegExp]>) {
    const r = parseStrategy(text)
    assert.equal(r.ok, false, text)
    if (!r.ok) assert.match(r.error, re, text)
  }
})

const deny = (ms: number, target: string, risk = 'low'): BusEvent => ({
  type: 'policy.deny',
  timestamp_ms: ms,
  data: { kind: 'tool_call', caller: 'agent', target, risk },
})

test('live denials merge without duplicates, newest first, at most the limit', () => {
  let held: BusEvent[] = []
  held = pushEvent(held, deny(5, 'a'))
  held = pushEvent(held, { type: 'system.ready', timestamp_ms: 6 })
  held = pushEvent(held, deny(5, 'a'))
  assert.deepEqual(held.map((e) => e.timestamp_ms), [5])
  // A reconnect's recent answer: oldest first, with the held one and others.
  held = mergeRecent(held, [deny(3, 'b'), deny(5, 'a'), { type: 'tool.call', timestamp_ms: 9 }, deny(7, 'c'), deny(5, 'd')])
  assert.deepEqual(
    held.map((e) => `${e.timestamp_ms}${e.data?.target}`),
    ['7c', '5a', '5d', '3b'],
  )
  assert.deepEqual(mergeRecent(held, null), held)
  assert.deepEqual(mergeRecent(held, [deny(7, 'c')]), held)
  const many = Array.from({ length: 250 }, (_, i) => deny(i, 't' + i))
  const capped = mergeRecent([], many)
  assert.equal(capped.length, 200)
  assert.equal(capped[0].timestamp_ms, 249)
  assert.equal(capped[199].timestamp_ms, 50)
  assert.equal(pushEvent(capped, deny(1000, 'n')).length, 200)
})

test('two denials of one target within the same millisecond are both kept', () => {
  const at = (ns: string): BusEvent => ({ ...deny(5, 'list_files'), timestamp: `2026-12-15T08:55:05.005${ns}Z` })
  let held: BusEvent[] = []
  held = pushEvent(held, at('100200'))
  held = pushEvent(held, at('700800'))
  held = pushEvent(held, at('100200'))
  assert.equal(held.length, 2)
  held = mergeRecent(held, [at('100200'), at('700800'), at('900000')])
  assert.deepEqual(held.map((e) => e.timestamp?.slice(-7)).sort(), ['100200Z', '700800Z', '900000Z'])
})

test('retry delays double up to 30 s', () => {
  const seen = [1000]
  while (seen.length < 8) seen.push(nextDelay(seen[seen.length - 1]))
  assert.deepEqual(seen, [1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000])
})

test('audit figures, tags and the stored log lines', () => {
  assert.equal(highRiskShare([]), 0)
  assert.equal(highRiskShare([deny(1, 'a', 'high'), deny(2, 'b'), deny(3, 'c')]), 33)
  assert.equal(kindColor('exec_spawn'), 'red')
  assert.equal(kindColor('file_write'), 'red')
  assert.equal(kindColor('file_read'), 'amber')
  assert.equal(kindColor('plugin_call'), 'blue')
  assert.equal(kindColor('net'), 'green')
  const sizes: Array<[number | undefined, string]> = [
    [undefined, '0 字节'],
    [1023, '1023 字节'],
    [1536, '1.5 KB'],
    [1024 * 1024, '1.0 MB'],
  ]
  for (const [n, text] of sizes) assert.equal(formatBytes(n), text)
  assert.equal(
    statsLine({ written: 3, dropped: 0, files: 1, bytes: 2048, seq: 3 }),
    '本次运行落盘 3 条 · 丢弃 0 条 · 1 个文件 / 2.0 KB · 链尾序号 3',
  )
  assert.deepEqual(chainLine({ ok: true, checked: 3, first_seq: 1, last_seq: 3 }), {
    text: '链校验通过：已校验 3 条（seq 1–3）。',
    color: 'green',
  })
  assert.deepEqual(chainLine({ ok: true, checked: 2, first_seq: 5, last_seq: 6, truncated: true }), {
    text: '链校验通过：已校验 2 条（seq 5–6）。更早的记录已按保留策略删除——这是有界保留，不是篡改。',
    color: 'blue',
  })
  const broken = { ok: false, broken_at: 2, detail: '内容被改' }
  assert.deepEqual(chainLine(broken), { text: '链校验失败：自第 2 条起异常。内容被改', color: 'red' })
  assert.equal(chainMessage(broken), '哈希链异常：自第 2 条起')
  assert.equal(chainMessage({ ok: true }), '哈希链校验通过')
})

test('paths in the data folder are shown under it; others whole', () => {
  const cases: Array<[string, string, string]> = [
    ['/home/me/talven/data/audit', 'audit', '数据目录/audit'],
    ['/home/me/talven/data/audit/', 'audit', '数据目录/audit'],
    ['C:\\talven\\data\\secrets.json', 'secrets.json', '数据目录/secrets.json'],
    ['/srv/data/secrets.json', 'secrets.json', '数据目录/secrets.json'],
    ['/var/log/talven-audit', 'audit', '/var/log/talven-audit'],
    ['/srv/data/old-secrets.json', 'secrets.json', '/srv/data/old-secrets.json'],
    ['', 'audit', ''],
  ]
  for (const [path, under, want] of cases) assert.equal(dataRelative(path, under), want, path)
})

test('evolution rows and messages, channel traffic', () => {
  assert.equal(recordType({ phase: 'deploy', proposal: { change_type: 'code' } }), 'deploy')
  assert.equal(recordType({ proposal: { change_type: 'code' } }), 'code')
  assert.equal(recordType({}), 'evolution')
  assert.equal(recordDescription({ proposal: { description: 'd', reason: 'r' }, error: 'e' }), 'd')
  assert.equal(recordDescription({ proposal: { reason: 'r' }, error: 'e' }), 'r')
  assert.equal(recordDescription({ error: 'e' }), 'e')
  assert.equal(analyzeMessage(1), '分析完成，发现 1 个失败模式')
  assert.equal(analyzeMessage(0), '分析完成，暂无达到阈值的失败模式')
  assert.equal(channelTraffic({ accepted: 4, rejected: 1, sent_ok: 2, sent_fail: 0 }), '4/1 · 2/0')
  assert.equal(channelTraffic({}), '0/0 · 0/0')
})
