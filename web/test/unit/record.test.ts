// A record saved whole may be saved only after its last read succeeded.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { wholeRecord as useWholeRecord } from '../../src/lib/record.js'

/** A read the test settles by hand. */
function deferred<T>() {
  let resolve!: (v: T) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

const limited = { response: { status: 429, data: '{"error":"rate limit exceeded"}\n' } }

test('saving is off until a read succeeds, says why after a failed one, and 重试 reads again', async () => {
  const reads: Array<ReturnType<typeof deferred<string>>> = []
  const applied: string[] = []
  const r = useWholeRecord(
    '偏好',
    () => {
      const d = deferred<string>()
      reads.push(d)
      return d.promise
    },
    (v) => applied.push(v),
  )
  const seen = () => [r.state, r.canSave, r.error, r.blocked]

  const first = r.load()
  assert.deepEqual(seen(), ['reading', false, '', ''])
  reads[0].reject(limited)
  assert.equal(await first, false)
  assert.deepEqual(seen(), ['failed', false, '加载偏好失败：请求过于频繁，已被 daemon 限流，请稍后重试', '偏好加载成功之前不能保存，以免覆盖已保存的内容。'])

  const retry = r.load()
  assert.deepEqual([r.state, r.canSave], ['reading', false])
  reads[1].resolve('stored')
  assert.equal(await retry, true)
  assert.deepEqual(seen(), ['read', true, '', ''])
  assert.deepEqual(applied, ['stored'])

  // A read again that fails turns saving off: the form may be stale.
  const again = r.load()
  assert.equal(r.canSave, false)
  reads[2].reject(new Error('boom'))
  await again
  assert.deepEqual(seen(), ['failed', false, '加载偏好失败：boom', '偏好加载成功之前不能保存，以免覆盖已保存的内容。'])
})

test('only the latest read counts: an earlier one settling later neither applies nor decides', async () => {
  const reads: Array<ReturnType<typeof deferred<string>>> = []
  const applied: string[] = []
  const r = useWholeRecord(
    '模型服务商',
    () => {
      const d = deferred<string>()
      reads.push(d)
      return d.promise
    },
    (v) => applied.push(v),
  )
  const older = r.load()
  const newer = r.load()
  reads[1].resolve('new')
  await newer
  reads[0].reject(limited)
  assert.equal(await older, false)
  assert.deepEqual([r.state, r.canSave, applied], ['read', true, ['new']])

  const stale = r.load()
  const fresh = r.load()
  reads[3].reject(limited)
  await fresh
  reads[2].resolve('stale')
  await stale
  assert.deepEqual([r.state, r.canSave, applied], ['failed', false, ['new']])
})
