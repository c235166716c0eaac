// The wait before a page whose code failed to load tries again, and the file
// its error names, as tables.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { DEFAULT_RETRY_MS, MAX_RETRY_MS, failedFileURL, retryWaitMs } from '../../src/lib/pageLoad.js'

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
