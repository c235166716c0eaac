// The console loading itself: the tabs of one browser, reloaded in full
// again and again, never trip their user's own rate limit; a page whose code
// fails to load says so, tries again by itself once after the wait the daemon
// asked for, and offers 重试.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { launchBrowser, openTabs, startDaemon, withPage } from './harness.mjs'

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

test('four tabs of one browser, each reloaded in full three times, all draw their pages', async () => {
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
  } finally {
    await tabs.close()
  }
})

/**
 * Answers the chat page's code with 429 and `retryAfter` for as long as
 * refuse() says so, and counts the page's tries to import it (what a
 * module's import() asks for, as against the preload beside it and the look
 * at the refusal); the refusals are kept out of the faults.
 */
async function refuseChatCode(p, retryAfter, refuse) {
  const seen = { imports: 0, served: 0 }
  await p.context.route(/\/assets\/ChatView-[^/]*\.js$/, (route) => {
    const req = route.request()
    if (req.resourceType() === 'script' && /\.js$/.test(req.headers().referer ?? '')) seen.imports++
    if (!refuse()) {
      seen.served++
      return route.fallback()
    }
    return route.fulfill({ status: 429, headers: { 'Retry-After': retryAfter }, body: '{"error":"rate limit exceeded"}\n' })
  })
  seen.clearFaults = () => {
    for (let i = p.faults.length - 1; i >= 0; i--) {
      if (/^rate limited: .*\/assets\/ChatView-/.test(p.faults[i])) p.faults.splice(i, 1)
    }
  }
  return seen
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
