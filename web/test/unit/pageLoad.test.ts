// The wait before a page whose code failed to load tries again, the file its
// error names, and what asking again for that file tells, as tables.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { DEFAULT_RETRY_MS, MAX_RETRY_MS, failedFileURL, retryWaitMs, verdictOf, type FileAnswer, type LoadVerdict } from '../../src/lib/pageLoad.js'

test('the wait is the one the refusal asks for, else a short default, never more than a minute', () => {
  const now = Date.parse('2025-03-01T10:00:00Z')
  const cases: Array<[string | null, number]> = [
    ['1', 1000],
    [' 3 ', 3000],
    ['0', 0],
    ['Sat, 01 Mar 2025 10:00:05 GMT', 5000],
    ['Sat, 01 Mar 2025 09:00:00 GMT', 0],
    ['86400', MAX_RETRY_MS],
    [null, DEFAULT_RETRY_MS],
    ['', DEFAULT_RETRY_MS],
    ['soon', DEFAULT_RETRY_MS],
    ['-1', DEFAULT_RETRY_MS],
    ['1.5', DEFAULT_RETRY_MS],
  ]
  for (const [value, want] of cases) assert.equal(retryWaitMs(value, now), want, String(value))
})

test('the file a failed load names', () => {
  const cases: Array<[string, string | null]> = [
    ['Failed to fetch dynamically imported module: http://127.0.0.1:5000/assets/ChatView-1a2b.js', 'http://127.0.0.1:5000/assets/ChatView-1a2b.js'],
    ['error loading dynamically imported module: http://localhost:5000/assets/x.mjs', 'http://localhost:5000/assets/x.mjs'],
    ['Unable to preload CSS for /assets/ChatView-1a2b.css', '/assets/ChatView-1a2b.css'],
    ["Importing a module script failed: 'http://h/assets/a.js'", 'http://h/assets/a.js'],
    ['Failed to fetch', null],
    ['', null],
  ]
  for (const [message, want] of cases) assert.equal(failedFileURL(message), want, message)
})

test('asking again for the file: no daemon tries nothing by itself, a refusal waits as asked, a file served loads the console anew', () => {
  const now = Date.parse('2025-03-01T10:00:00Z')
  const cases: Array<[FileAnswer, LoadVerdict]> = [
    ['unreachable', { unreachable: true, waitMs: 0, anew: false }],
    ['timeout', { unreachable: false, waitMs: DEFAULT_RETRY_MS, anew: false }],
    [{ status: 429, retryAfter: '3' }, { unreachable: false, waitMs: 3000, anew: false }],
    [{ status: 503, retryAfter: 'Sat, 01 Mar 2025 10:00:05 GMT' }, { unreachable: false, waitMs: 5000, anew: false }],
    [{ status: 429, retryAfter: null }, { unreachable: false, waitMs: DEFAULT_RETRY_MS, anew: false }],
    [{ status: 404, retryAfter: null }, { unreachable: false, waitMs: DEFAULT_RETRY_MS, anew: false }],
    [{ status: 200, retryAfter: '30' }, { unreachable: false, waitMs: DEFAULT_RETRY_MS, anew: true }],
    [{ status: 304, retryAfter: null }, { unreachable: false, waitMs: DEFAULT_RETRY_MS, anew: false }],
  ]
  for (const [answer, want] of cases) assert.deepEqual(verdictOf(answer, now), want, JSON.stringify(answer))
})
