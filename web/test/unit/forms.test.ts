// The console's pure forms, as tables.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import {
  averagePerRun,
  changePercent,
  formatChat,
  formatDurationMs,
  formatFull,
  formatShort,
  formatTokens,
  formatUptime,
  heatLevel,
  monthDay,
  signed,
  successRate,
  utcDate,
} from '../../src/lib/format.js'
import { heatRows, hours24, modelBars, type UsageSnapshot } from '../../src/lib/usage.js'

test('token form', () => {
  const cases: Array<[unknown, string]> = [
    [12345, '12.3k'],
    [999, '999'],
    [1234, '1,234'],
    [1500000, '1.5M'],
    [2000, '2,000'],
    [20000, '20k'],
    [2.5e9, '2.5B'],
    [1e9, '1B'],
    [999999, '1000k'],
    [0, '0'],
    ['', '0'],
    ['abc', '0'],
    [null, '0'],
    [undefined, '0'],
    ['1500', '1,500'],
  ]
  for (const [input, want] of cases) assert.equal(formatTokens(input), want, String(input))
})

test('duration form', () => {
  const cases: Array<[unknown, string]> = [
    [undefined, '-'],
    [-1, '-'],
    [0, '0ms'],
    [999.4, '999ms'],
    [1000, '1.0s'],
    [12345, '12.3s'],
    [60000, '1m 0s'],
    [125400, '2m 5s'],
  ]
  for (const [input, want] of cases) assert.equal(formatDurationMs(input), want, String(input))
})

test('up-time form', () => {
  const cases: Array<[unknown, string]> = [
    [90061, '1天 1小时'],
    [59, '59秒'],
    [0, '0秒'],
    [60, '1分'],
    [7500, '2小时 5分'],
    [86400, '1天 0小时'],
    [-5, '-'],
    [undefined, '-'],
  ]
  for (const [input, want] of cases) assert.equal(formatUptime(input), want, String(input))
})

test('success rate, change and average', () => {
  assert.equal(successRate({ runs: 20, failed: 1 }), 95)
  assert.equal(successRate({ runs: 20, failed: 3 }), 85)
  assert.equal(successRate({ runs: 3, failed: 1 }), 66.7)
  assert.equal(successRate({ runs: 2, failed: 5 }), 0)
  assert.equal(successRate({ runs: 2, failed: -1 }), 100)
  assert.equal(successRate({ runs: 0, failed: 0 }), null)
  assert.equal(successRate(undefined), null)
  assert.equal(changePercent(150, 100), 50)
  assert.equal(changePercent(50, 150), -66.7)
  assert.equal(changePercent(10, 0), null)
  assert.equal(changePercent(10, -3), null)
  assert.equal(averagePerRun({ runs: 4, duration_ms: 1000 }), 250)
  assert.equal(averagePerRun({ runs: 0, duration_ms: 1000 }), null)
  assert.equal(averagePerRun({ runs: 3, duration_ms: 0 }), null)
  assert.equal(signed(3), '+3')
  assert.equal(signed(-2), '-2')
  assert.equal(signed(0), '+0')
})

test('time forms', () => {
  const d = new Date(2026, 8, 9, 8, 5, 3)
  assert.equal(formatFull(d), '2026年9月9日 08:05:03')
  assert.equal(formatShort(d), '2026年9月9日 08:05')
  assert.equal(formatChat(d, new Date(2026, 8, 9, 20, 0, 0)), '08:05')
  assert.equal(formatChat(d, new Date(2026, 10, 1)), '9月9日')
  assert.equal(formatChat(d, new Date(2027, 0, 1)), '2026年9月9日')
  for (const bad of ['', 'not a time', null, undefined]) {
    assert.equal(formatFull(bad), '')
    assert.equal(formatShort(bad), '')
    assert.equal(formatChat(bad), '')
  }
  assert.equal(monthDay('2026-09-19'), '09-19')
  assert.equal(utcDate(new Date(Date.UTC(2026, 0, 2, 23, 59))), '2026-01-02')
})

test('heat levels', () => {
  const cases: Array<[number, number, number]> = [
    [0, 10, 0],
    [1, 100, 1],
    [25, 100, 1],
    [26, 100, 2],
    [75, 100, 3],
    [100, 100, 4],
    [5, 0, 0],
  ]
  for (const [v, max, want] of cases) assert.equal(heatLevel(v, max), want, `${v}/${max}`)
})

const day = (d: string, extra: object = {}) => ({ day: d, ...extra })

test('model bars: today by tokens, else the week by runs', () => {
  const snap = {
    today: day('2026-09-19', {
      models: { b: { runs: 1, tokens: 500 }, a: { runs: 2, tokens: 500 }, c: { runs: 1, tokens: 10 }, d: { runs: 1, tokens: 1 }, e: { runs: 9 } },
    }),
    yesterday: day('2026-09-18'),
    days: [],
    budget: { limit: 0, used: 0, exceeded: false },
    updated_at: '',
  } as UsageSnapshot
  const m = modelBars(snap)
  assert.equal(m.byTokens, true)
  assert.equal(m.fromToday, true)
  assert.deepEqual(m.bars.map((b) => b.name), ['a', 'b', 'c', 'd'])
  assert.deepEqual(m.bars.map((b) => b.width), [100, 100, 4, 4])

  const week = {
    ...snap,
    today: day('2026-09-19'),
    days: [day('2026-09-17', { models: { x: { runs: 2 } } }), day('2026-09-18', { models: { x: { runs: 1 }, y: { runs: 6 } } })],
  } as UsageSnapshot
  const w = modelBars(week)
  assert.equal(w.byTokens, false)
  assert.equal(w.fromToday, false)
  assert.deepEqual(w.bars.map((b) => [b.name, b.measure, b.width]), [['y', 6, 100], ['x', 3, 50]])
  assert.deepEqual(modelBars(null).bars, [])
})

test('model-by-hour rows', () => {
  const h = (at: number, v: number) => Array.from({ length: 24 }, (_, i) => (i === at ? v : 0))
  const rows = heatRows({ a: h(1, 5), b: h(2, 50), c: h(3, 5), z: h(0, 0), bad: [1, 2], m1: h(4, 1), m2: h(5, 1), m3: h(6, 1), m4: h(7, 1) })
  assert.deepEqual(rows.rows.map((r) => r.name), ['b', 'a', 'c', 'm1', 'm2', 'm3'])
  assert.equal(rows.max, 50)
  assert.equal(rows.hidden, 1)
  assert.deepEqual(hours24({ day: 'x', hours: [1, 2] }), new Array(24).fill(0))
})
