// Every failure of a call becomes one ApiError.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { ApiError, normalizeError } from '../../src/api/errors.js'

test('error normalisation', () => {
  const given = new ApiError('kept', 'x', 1)
  const cases: Array<[string, unknown, Partial<ApiError>]> = [
    ['an ApiError stays', given, { message: 'kept', code: 'x', httpStatus: 1 }],
    [
      'newer body',
      { response: { status: 404, data: { code: 'not_found', message: '没有', status: 404, timestamp: 7, details: { a: 1 } } } },
      { code: 'not_found', message: '没有', httpStatus: 404, timestamp: 7, details: { a: 1 } },
    ],
    [
      'older body',
      { response: { status: 503, data: { error: 'usage stats not available', status: 503, timestamp: 9 } } },
      { code: 'http_503', message: 'usage stats not available', httpStatus: 503, timestamp: 9 },
    ],
    [
      'older body as text',
      { response: { status: 401, data: '{"error":"invalid or expired session","status":401}' } },
      { code: 'http_401', message: 'invalid or expired session', httpStatus: 401, timestamp: 0 },
    ],
    ['plain text body', { response: { status: 404, data: '404 page not found\n' } }, { code: 'http_404', message: 'HTTP 404', httpStatus: 404 }],
    [
      'newer body without a numeric status is not the newer form',
      { response: { status: 500, data: { code: 'x', message: 'y', status: '500' } } },
      { code: 'http_500', message: 'HTTP 500', httpStatus: 500 },
    ],
    ['no answer', { request: {}, code: 'ERR_NETWORK', message: 'Network Error' }, { code: 'network_error', message: '无法连接服务器，请确认 daemon 已在运行', httpStatus: 0 }],
    ['time-out', { code: 'ECONNABORTED', message: 'timeout' }, { code: 'network_error', httpStatus: 0 }],
    ['anything else', new Error('会话握手超时（8 秒）'), { code: 'unknown_error', message: '会话握手超时（8 秒）', httpStatus: 0 }],
    ['a thrown text', 'boom', { code: 'unknown_error', message: 'boom' }],
  ]
  for (const [name, input, want] of cases) {
    const got = normalizeError(input)
    assert.ok(got instanceof ApiError, name)
    for (const [k, v] of Object.entries(want)) assert.deepEqual((got as unknown as Record<string, unknown>)[k], v, `${name}: ${k}`)
  }
  assert.equal(normalizeError(given), given)
})
