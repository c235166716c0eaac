// The console loading itself: the tabs of one browser, reloaded in full
// again and again, never trip their user's own rate limit, nor are refused
// a file of the console once they have spent it; a page whose code
// fails to load says so, in its place on the first load and in a toast over
// the page the user is on later, tries again by itself once after the wait
// the daemon asked for (nothing when no daemon answers), and offers 重试; a
// try leaves alone what another page is still loading.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { eventually, launchBrowser, openTabs, startDaemon, withPage } from './harness.mjs'

let daemon
let browser

before(async () => {
  daemon = await startDaemon()
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await daemon?.close()
})

// Each page with what shows it was drawn.
const PAGES = [
  ['/chat', '.chat'],
  ['/memory', '.memory-page'],
  ['/governance', '.tv-page h2'],
  ['/settings', '[data-test=settings-page]'],
]
// The daemon's burst per client.
const BURST = 100
// How many calls spending a bucket makes at most, and for how long: far more than a reload takes.
const SPEND_CALLS = 50000
const SPEND_MS = 120000

/**
 * Spends the rate-limit bucket of the client at `url` with calls of the API,
 * one after another, until stop(): a token the bucket gains meanwhile is
 * spent again at once, so what the client asks for meanwhile finds it empty
 * however long that takes. `refused` resolves at the first 429 (or when the
 * calls end without one); `statuses` are the answers so far.
 */
function spendBucket(url) {
  let stopped = false
  let ended = false
  let refusedNow
  const refused = new Promise((r) => (refusedNow = r))
  const statuses = []
  const until = Date.now() + SPEND_MS
  const done = (async () => {
    while (!stopped && statuses.length < SPEND_CALLS && Date.now() < until) {
      const r = await fetch(url + '/api/health')
      await r.arrayBuffer()
      statuses.push(r.status)
      if (r.status === 429) refusedNow()
    }
  })().finally(() => {
    ended = true
    refusedNow()
  })
  return {
    refused,
    statuses,
    /** Ends the calls; false when they had ended by themselves (the bucket was not kept spent). */
    async stop() {
      const going = !ended
      stopped = true
      await done
      return going
    },
  }
}

/** The answers to `count` calls of the API, one after another, from the client at `url`. */
async function callStatuses(url, count) {
  const got = []
  for (let i = 0; i < count; i++) {
    const r = await fetch(url + '/api/health')
    await r.arrayBuffer()
    got.push(r.status)
  }
  return got
}

test('four tabs of one browser, each reloaded in full three times, all draw their pages; with their bucket spent, a reload still gets every file', async () => {
  const tabs = await openTabs(browser, daemon, PAGES.length)
  try {
    // Every load asks for every file again, as Ctrl+Shift+R does.
    for (const page of tabs.pages) {
      const cdp = await tabs.context.newCDPSession(page)
      await cdp.send('Network.setCacheDisabled', { cacheDisabled: true })
    }
    const drawn = () => Promise.all(tabs.pages.map((page, i) => page.locator(PAGES[i][1]).first().waitFor()))
    await Promise.all(tabs.pages.map((page, i) => page.goto(tabs.url + PAGES[i][0])))
    await drawn()
    for (let round = 0; round < 3; round++) {
      await Promise.all(tabs.pages.map((page) => page.reload()))
      await drawn()
    }
    for (const page of tabs.pages) {
      assert.equal(await page.locator('[data-test=page-load-failed]').count(), 0)
      assert.ok(!(await page.content()).includes('rate limit exceeded'))
    }
    const consoleFiles = tabs.requests.filter((r) => !new URL(r.url).pathname.startsWith('/api/')).length
    assert.ok(consoleFiles > BURST, `the loads asked for only ${consoleFiles} console files`)
    tabs.check()

    // On a slow machine the loads above take long enough for the refill (10
    // a second) to pay for every file, which would hide files being charged:
    // so one tab reloads with the bucket spent, and kept spent meanwhile.
    const [page] = tabs.pages
    const refusedFiles = []
    page.on('response', (r) => {
      const path = new URL(r.url()).pathname
      if (r.status() === 429 && !path.startsWith('/api/')) refusedFiles.push(path)
    })
    const spending = spendBucket(tabs.url)
    let kept
    try {
      await spending.refused
      assert.ok(spending.statuses.includes(429), `the API never refused: ${spending.statuses.length} calls`)
      await page.reload()
      const shown = page.locator(PAGES[0][1]).first()
      await eventually(async () => refusedFiles.length > 0 || (await shown.count()) > 0, true, 'the page drawn or a file refused')
    } finally {
      kept = await spending.stop()
    }
    const after = await callStatuses(tabs.url, 3)
    assert.deepEqual(refusedFiles, [])
    assert.ok(kept, `the calls spending the bucket ended before the reload did (${spending.statuses.length})`)
    assert.ok(after.includes(429), `the API answered ${after.join(', ')} right after the reload`)
    // Only the page's own calls of the API were refused.
    tabs.faults.splice(0, tabs.faults.length, ...tabs.faults.filter((f) => !/^rate limited: [^ ]*\/api\//.test(f)))
    tabs.check()
  } finally {
    await tabs.close()
  }
})

/**
 * Answers the chat page's code as answer() says, for as long as it says
 * anything (null: served): an answer to fulfil the request with, or 'abort'
 * for no connection. Counts the page's tries to import it (what a module's
 * import() asks for, as against the preload beside it and the look at the
 * failure); refusals are kept out of the faults.
 */
async function failChatCode(p, answer) {
  const seen = { imports: 0, served: 0 }
  await p.context.route(/\/assets\/ChatView-[^/]*\.js$/, (route) => {
    const req = route.request()
    if (req.resourceType() === 'script' && /\.js$/.test(req.headers().referer ?? '')) seen.imports++
    const a = answer()
    if (a === null) {
      seen.served++
      return route.fallback()
    }
    return a === 'abort' ? route.abort('connectionrefused') : route.fulfill(a)
  })
  seen.clearFaults = () => {
    for (let i = p.faults.length - 1; i >= 0; i--) {
      if (/^rate limited: .*\/assets\/ChatView-/.test(p.faults[i])) p.faults.splice(i, 1)
    }
  }
  return seen
}

/** Answers the chat page's code with 429 and `retryAfter` for as long as refuse() says so. */
function refuseChatCode(p, retryAfter, refuse) {
  const refusal = { status: 429, headers: { 'Retry-After': retryAfter }, body: '{"error":"rate limit exceeded"}\n' }
  return failChatCode(p, () => (refuse() ? refusal : null))
}

const failed = (page) => page.locator('[data-test=page-load-failed]')

/** Installs the page's clock, stopped: its timers fire only as the test moves it on. */
async function stopClock(page) {
  const now = Date.now()
  await page.clock.install({ time: now })
  await page.clock.pauseAt(now + 1000)
}

test('a page whose code was refused says so and loads by itself after the wait the daemon asked for', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    let refusing = true
    const seen = await refuseChatCode(p, '3', () => refusing)
    await stopClock(page)
    await page.goto(daemon.url + '/chat')
    await failed(page).getByText('页面加载失败').waitFor()
    await failed(page).getByText('页面代码未能加载，3 秒后自动重试。').waitFor()
    await failed(page).getByRole('button', { name: '重试' }).waitFor()
    assert.equal(seen.imports, 1)
    // Nothing is tried again before the wait is over (a try then would be
    // refused, and the page would not load by itself after it).
    await page.clock.runFor(2900)
    assert.deepEqual([seen.imports, seen.served], [1, 0])
    refusing = false
    await page.clock.runFor(200)
    await page.locator('.chat').waitFor()
    assert.equal(await failed(page).count(), 0)
    assert.equal(seen.imports, 2)
    // A later visit of the page draws it at once.
    await page.clock.resume()
    await page.getByText('记忆系统').first().click()
    await page.locator('.memory-page').waitFor()
    await page.getByText('Agent 对话').first().click()
    await page.locator('.chat').waitFor()
    assert.equal(await failed(page).count(), 0)
    seen.clearFaults()
  })
})

test('a page whose code stays refused tries once by itself, then waits for 重试', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    let refusing = true
    const seen = await refuseChatCode(p, '1', () => refusing)
    await stopClock(page)
    await page.goto(daemon.url + '/chat')
    await failed(page).getByText('页面代码未能加载，1 秒后自动重试。').waitFor()
    assert.equal(seen.imports, 1)
    await page.clock.runFor(1000)
    await failed(page).getByText('页面代码仍未能加载，请稍后点击“重试”。').waitFor()
    assert.equal(seen.imports, 2)
    await page.clock.runFor(120000)
    assert.equal(seen.imports, 2)
    refusing = false
    await failed(page).getByRole('button', { name: '重试' }).click()
    await page.locator('.chat').waitFor()
    assert.equal(seen.imports, 3)
    seen.clearFaults()
  })
})

test('a page refused while the user is on another keeps that one drawn, says so in a toast and tries once by itself', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    let refusing = true
    const seen = await refuseChatCode(p, '1', () => refusing)
    await stopClock(page)
    // The first load draws the stand-in; the user leaves it for another page.
    await page.goto(daemon.url + '/chat')
    await failed(page).getByText('页面代码未能加载，1 秒后自动重试。').waitFor()
    await page.getByText('记忆系统').first().click()
    await page.locator('.memory-page').waitFor()
    // Coming back while the page is still refused keeps the page of the moment.
    await page.getByText('Agent 对话').first().click()
    const toast = page.locator('[data-test=page-load-error]')
    await toast.filter({ hasText: '「Agent 对话」页面加载失败：页面代码未能加载，1 秒后自动重试。' }).waitFor()
    assert.equal(await page.locator('.page-title').textContent(), '记忆系统')
    assert.ok(await page.locator('.memory-page').isVisible())
    assert.equal(await failed(page).count(), 0)
    assert.equal(seen.imports, 2)
    await page.clock.runFor(1000)
    await toast.filter({ hasText: '「Agent 对话」页面加载失败：页面代码仍未能加载，请稍后点击“重试”。' }).waitFor()
    assert.equal(seen.imports, 3)
    await page.clock.runFor(120000)
    assert.equal(seen.imports, 3)
    refusing = false
    await page.clock.resume()
    await toast.getByRole('button', { name: '重试' }).click()
    await page.locator('.chat').waitFor()
    await toast.waitFor({ state: 'detached' })
    assert.equal(seen.imports, 4)
    seen.clearFaults()
  })
})

test('a page tried again by its toast leaves the style sheet another page is still loading, which draws once it arrives', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    await page.goto(daemon.url + '/settings')
    await page.locator('[data-test=settings-page]').waitFor()
    const seen = await refuseChatCode(p, '1', () => true)
    // The memory page's style sheet is held until the chat page has been tried again.
    let release
    const held = new Promise((r) => (release = r))
    let asked
    const cssAsked = new Promise((r) => (asked = r))
    await p.context.route(/\/assets\/MemoryView-[^/]*\.css$/, async (route) => {
      asked()
      await held
      return route.fallback()
    })
    await stopClock(page)
    await page.getByText('Agent 对话').first().click()
    const toast = page.locator('[data-test=page-load-error]')
    await toast.filter({ hasText: '1 秒后自动重试' }).waitFor()
    await page.getByText('记忆系统').first().click()
    await cssAsked
    await page.clock.runFor(1000)
    await toast.filter({ hasText: '仍未能加载' }).waitFor()
    release()
    await page.clock.resume()
    await page.getByText('记忆系统').first().click()
    await page.locator('.memory-page').waitFor()
    assert.equal(await page.locator('.page-title').textContent(), '记忆系统')
    assert.ok(await page.evaluate(() => [...document.styleSheets].some((s) => /\/MemoryView-[^/]*\.css$/.test(s.href ?? ''))))
    seen.clearFaults()
  })
})

test('a page whose code gets no connection says the daemon is not reached and tries nothing by itself', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    let cut = true
    const seen = await failChatCode(p, () => (cut ? 'abort' : null))
    await stopClock(page)
    await page.goto(daemon.url + '/chat')
    await failed(page).getByText('无法连接服务器，请确认 daemon 已在运行').waitFor()
    await page.clock.runFor(120000)
    assert.equal(seen.imports, 1)
    cut = false
    await failed(page).getByRole('button', { name: '重试' }).click()
    await page.locator('.chat').waitFor()
    assert.equal(seen.imports, 2)
  })
})

test('a page whose code the daemon serves but that still does not load has 重试 load the console anew', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    // What a daemon of another build answers for a file it does not have: the console's page.
    let stale = true
    const seen = await failChatCode(p, () => (stale ? { status: 200, contentType: 'text/html', body: '<!doctype html>' } : null))
    await stopClock(page)
    await page.goto(daemon.url + '/chat')
    await failed(page).getByText('页面代码未能加载，2 秒后自动重试。').waitFor()
    await page.clock.runFor(2000)
    // The browser keeps such a script as failed: a try in place cannot cure it.
    await failed(page).getByText('页面代码仍未能加载，点击“重试”重新载入整个控制台。').waitFor()
    assert.equal(p.count('GET', '/chat'), 1)
    stale = false
    await page.clock.resume()
    await failed(page).getByRole('button', { name: '重试' }).click()
    await page.locator('.chat').waitFor()
    assert.equal(p.count('GET', '/chat'), 2)
    assert.equal(seen.served, 1)
  })
})
