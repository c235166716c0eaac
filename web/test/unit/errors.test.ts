// Every failure of a call becomes one ApiError; every call waits at least as
// long as the daemon may take to answer it.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { ApiError, RATE_LIMITED, answerError, daemonText, isDrainRefusal, normalizeError, refusalOf } from '../../src/api/errors.js'
import { DAEMON_ANSWER_MS, callTimeoutMs } from '../../src/api/deadlines.js'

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
    // A time-out is no dead daemon: it may still be at work on the call.
    ['time-out', { request: {}, code: 'ETIMEDOUT', message: 'timeout of 125000ms exceeded' }, { code: 'timeout', message: '请求超时', httpStatus: 0 }],
    ['time-out, older code', { request: {}, code: 'ECONNABORTED', message: 'timeout of 30000ms exceeded' }, { code: 'timeout', message: '请求超时' }],
    ['aborted', { request: {}, code: 'ECONNABORTED', message: 'Request aborted' }, { code: 'network_error', httpStatus: 0 }],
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

test('an error answer read outside the client (the chat stream, the login) carries the daemon\'s words', () => {
  const drain = '{"draining":true,"error":"服务正在排空以重启（暂不接新任务），请稍后重试"}'
  // [name, status, body, want, the step that failed]
  const cases: Array<[string, number, unknown, Partial<ApiError>, string?]> = [
    ['drain refusal as text', 503, drain, { code: 'http_503', message: '服务正在排空以重启（暂不接新任务），请稍后重试', httpStatus: 503 }],
    ['newer body', 400, { code: 'bad_request', message: '参数不对', status: 400 }, { code: 'bad_request', message: '参数不对' }],
    ['empty body', 502, '', { code: 'http_502', message: 'HTTP 502' }],
    ['cut body', 503, '{"error":"服务正在', { code: 'http_503', message: 'HTTP 503' }],
    ['a login step refused in words', 503, drain, { code: 'http_503', message: '服务正在排空以重启（暂不接新任务），请稍后重试' }, '获取认证挑战失败'],
    ['a login step refused without words', 503, '', { code: 'http_503', message: '获取认证挑战失败: HTTP 503', httpStatus: 503 }, '获取认证挑战失败'],
  ]
  for (const [name, status, data, want, what] of cases) {
    const got = answerError({ status, data }, what)
    for (const [k, v] of Object.entries(want)) assert.deepEqual((got as unknown as Record<string, unknown>)[k], v, `${name}: ${k}`)
  }
})

test('a refusal for a drain is told from other refusals', () => {
  const cases: Array<[number, unknown, boolean]> = [
    [503, '{"draining":true,"error":"服务正在排空以重启（暂不接新任务），请稍后重试"}', true],
    [503, { draining: true, error: 'x' }, true],
    [503, { error: '同时进行的对话已满（上限 6 个），请稍后重试', status: 503 }, false],
    [503, '{"draining":true', false],
    [200, { draining: true, status: 'running' }, false],
  ]
  for (const [status, data, want] of cases) assert.equal(isDrainRefusal({ status, data }), want, `${status} ${JSON.stringify(data)}`)
})

test('daemon text: the daemon\'s words, else the failure as the pages name it', () => {
  const timedOut = Object.assign(new Error('timeout of 125000ms exceeded'), { request: {}, code: 'ETIMEDOUT' })
  const cases: Array<[string, unknown, string]> = [
    ['error field', { response: { status: 400, data: { error: '参数不对', message: 'm' } } }, '参数不对'],
    ['message field', { response: { status: 400, data: { message: 'm' } } }, 'm'],
    ['time-out', timedOut, '请求超时'],
    ['no answer', Object.assign(new Error('Network Error'), { request: {}, code: 'ERR_NETWORK' }), '无法连接服务器，请确认 daemon 已在运行'],
    ['plain error', new Error('会话握手超时（8 秒）'), '会话握手超时（8 秒）'],
    ['nothing', undefined, '未知错误'],
  ]
  for (const [name, input, want] of cases) assert.equal(daemonText(input), want, name)
})

test('a 429 is said in the console\'s words, with the wait the daemon asked for, and marks a refusal for the limit', () => {
  const limiter = '{"error":"rate limit exceeded"}\n'
  const past = new Date(0).toUTCString()
  // [name, the answer, the words, the wait in ms]
  const cases: Array<[string, { status: number; data?: unknown; headers?: unknown }, string, number | null]> = [
    ['the limiter, no wait named', { status: 429, data: limiter }, '请求过于频繁，已被 daemon 限流，请稍后重试', null],
    ['axios headers', { status: 429, data: limiter, headers: { get: (n: string) => (n === 'retry-after' ? '3' : undefined) } }, '请求过于频繁，已被 daemon 限流，请 3 秒后重试', 3000],
    ['fetch headers', { status: 429, data: limiter, headers: new Headers({ 'Retry-After': '1' }) }, '请求过于频繁，已被 daemon 限流，请 1 秒后重试', 1000],
    ['a plain object, any case', { status: 429, data: '', headers: { 'RETRY-AFTER': '45' } }, '请求过于频繁，已被 daemon 限流，请 45 秒后重试', 45000],
    ['an HTTP date gone by', { status: 429, data: limiter, headers: { 'retry-after': past } }, '请求过于频繁，已被 daemon 限流，请 1 秒后重试', 0],
    ['an unreadable wait', { status: 429, data: limiter, headers: { 'retry-after': 'soon' } }, '请求过于频繁，已被 daemon 限流，请稍后重试', null],
    ['the server\'s plain text', { status: 429, data: '429 Too Many Requests', headers: { 'retry-after': '1' } }, '请求过于频繁，已被 daemon 限流，请 1 秒后重试', 1000],
    [
      'other words of the daemon stay beside',
      { status: 429, data: { code: 'rate_limited', message: 'channel queue full', status: 429 } },
      '请求过于频繁，已被 daemon 限流（channel queue full），请稍后重试',
      null,
    ],
  ]
  for (const [name, res, words, wait] of cases) {
    const got = normalizeError({ response: res })
    assert.deepEqual([got.code, got.httpStatus], [RATE_LIMITED, 429], name)
    assert.deepEqual([got.message, got.retryAfterMs], [words, wait], name)
    // Read outside the client, and by the pages that prefer the daemon's fields.
    assert.equal(answerError(res, '获取认证挑战失败').message, got.message, name)
    assert.equal(daemonText({ response: res }), got.message, name)
    assert.equal(refusalOf(res)?.kind, 'limited', name)
  }
  assert.doesNotMatch(daemonText({ response: { status: 429, data: { error: 'rate limit exceeded' } } }), /rate limit/)
  assert.deepEqual(refusalOf({ status: 503, data: { draining: true } }), { kind: 'draining' })
  assert.equal(refusalOf({ status: 503, data: { error: 'x' } }), undefined)
  assert.equal(refusalOf({ status: 200, data: {} }), undefined)
})

test('call time-outs: at least the daemon\'s answer deadline; none where the daemon allows longer', () => {
  // The longest daemon-side limits of single routes: a market install (listing 20 s, package 60 s),
  // extraction and the MCP start and bridge (model and MCP calls, cut at the answer deadline).
  const bounded: Array<[string, string]> = [
    ['post', '/skills/market/install'],
    ['post', '/memory/extract'],
    ['post', '/memory/semantic/rebuild'],
    ['post', '/mcp/servers/fs/start'],
    ['post', '/mcp/bridge'],
    ['post', '/config/media/test'],
    ['post', '/strategies/execute'],
    ['get', '/workspace/raw?path=a.pdf'],
    ['get', '/status'],
    ['delete', '/skills/x'],
    [undefined as unknown as string, '/status'],
  ]
  for (const [method, path] of bounded) {
    const ms = callTimeoutMs(method, path)
    assert.ok(ms >= DAEMON_ANSWER_MS + 1000, `${method} ${path}: ${ms}`)
  }
  assert.ok(DAEMON_ANSWER_MS >= 120_000)
  // Analysis and approval move the daemon's deadline past their work; uploads take what their size needs.
  const unbounded: Array<[string, string]> = [
    ['post', '/evolution/analyze'],
    ['POST', '/evolution/approve'],
    ['post', '/files'],
    ['post', '/workspace/upload'],
    ['post', '/skills'],
    ['post', '/chat'],
  ]
  for (const [method, path] of unbounded) assert.equal(callTimeoutMs(method, path), 0, `${method} ${path}`)
  // A route that merely starts like one of them is not one of them.
  assert.ok(callTimeoutMs('get', '/skills') > 0)
  assert.ok(callTimeoutMs('post', '/evolution/analyze/x') > 0)

  // The browser tests' knob shrinks every limit, within (0, 1] only.
  const g = globalThis as { __talvenTimeScale?: unknown }
  try {
    g.__talvenTimeScale = 0.1
    assert.equal(callTimeoutMs('get', '/status'), Math.round((DAEMON_ANSWER_MS + 5000) * 0.1))
    assert.equal(callTimeoutMs('post', '/files'), 0)
    for (const bad of [0, -1, 2, '0.1', null]) {
      g.__talvenTimeScale = bad
      assert.equal(callTimeoutMs('get', '/status'), DAEMON_ANSWER_MS + 5000, String(bad))
    }
  } finally {
    delete g.__talvenTimeScale
  }
})
