// The health chip's and the dashboard's state from one reading of the
// status, as a table.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { chipOf, healthOf, stateFigureOf, type HealthInput } from '../../src/lib/health.js'

test('one reading of the status gives the chip and the dashboard figure', () => {
  const running = { status: 'running', draining: false }
  const draining = { status: 'running', draining: true }
  const base: HealthInput = { status: null, loaded: false, unreachable: false, unresponsive: false }
  const cases: Array<[Partial<HealthInput>, string, string, string]> = [
    [{}, '连接中…', 'off', '—'],
    [{ status: running, loaded: true }, '系统运行中', 'lit', '运行中'],
    [{ status: draining, loaded: true }, '排空中 · 暂不接新任务', 'amber', '排空中'],
    [{ status: { status: 'ok', draining: true }, loaded: true }, '排空中 · 暂不接新任务', 'amber', '排空中'],
    [{ status: { status: 'stopped', draining: false }, loaded: true }, '连接异常', 'off', '异常'],
    [{ loaded: true }, '连接异常', 'off', '异常'],
    [{ loaded: true, unreachable: true }, '连接异常 · daemon 不可达', 'off', '异常'],
    [{ loaded: true, unresponsive: true }, '连接异常 · daemon 无响应', 'off', '异常'],
    // Refused for too many requests from this address: the daemon answers, so it is not said to be gone.
    [{ status: running, loaded: true, limited: true }, '请求受限 · 稍后自动恢复', 'amber', '请求受限'],
    [{ loaded: true, limited: true }, '请求受限 · 稍后自动恢复', 'amber', '请求受限'],
    [{ limited: true }, '请求受限 · 稍后自动恢复', 'amber', '请求受限'],
    [{ status: draining, loaded: true, limited: true }, '请求受限 · 稍后自动恢复', 'amber', '请求受限'],
    [{ loaded: true, unreachable: true, limited: false }, '连接异常 · daemon 不可达', 'off', '异常'],
  ]
  for (const [input, chip, dot, figure] of cases) {
    const h = healthOf({ ...base, ...input })
    assert.deepEqual([chipOf(h).text, chipOf(h).dot, stateFigureOf(h).text], [chip, dot, figure], JSON.stringify(input))
  }
})
