// The policy audit page against a daemon whose policy refuses a tool that a
// scripted model's plan calls: live denials over the event socket, a socket
// closed under the page, a daemon restart, and the stored hash chain.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { readFile, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { launchBrowser, startDaemon, withPage } from './harness.mjs'
import { DENIED_PLAN, DENY_POLICY, modelConfig, startModelPeer } from './peers/pages.mjs'

let daemon
let browser
let model

before(async () => {
  model = await startModelPeer({ plan: DENIED_PLAN })
  daemon = await startDaemon({ 'config.json': JSON.stringify(modelConfig(model.url)), 'policy.json': DENY_POLICY })
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await daemon?.close()
  await model?.close()
})

const chip = (page, text) => page.locator('[data-test=live-chip]', { hasText: text }).waitFor()

// One agent run whose three plan steps are refused, sent with the page's session.
async function deniedRun(page) {
  const token = await page.evaluate(() => localStorage.getItem('auth_token'))
  const resp = await fetch(daemon.url + '/api/v1/chat/stream', {
    method: 'POST',
    headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
    body: JSON.stringify({ message: 'look around' }),
  })
  assert.equal(resp.status, 200)
  await resp.text()
}

const liveTargets = (page) => page.locator('[data-test=live-row] td:nth-child(5)').allTextContents()

test('deny events appear live and land in the stored log', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    await page.goto(daemon.url + '/audit')
    await chip(page, '已连接')
    assert.equal(await page.locator('[data-test=live-row]').count(), 0)
    await deniedRun(page)
    await page.locator('[data-test=live-row]').nth(2).waitFor()
    assert.deepEqual(await liveTargets(page), ['list_files', 'list_files', 'list_files'])
    const row = await page.locator('[data-test=live-row]').first().textContent()
    assert.match(row, /tool_call/)
    assert.match(row, /agent/)
    assert.equal((await page.locator('[data-test=fig-denials]').textContent()).replace(/\D/g, ''), '3')
    assert.notEqual(await page.locator('[data-test=fig-newest] .value').textContent(), '-')
    // The stored log is written on the store's own thread: refresh until it holds the three (bounded).
    for (const until = Date.now() + 10000; (await page.locator('[data-test=stored-row]').count()) < 3; ) {
      assert.ok(Date.now() < until, 'the stored log did not show three records')
      const listed = page.waitForResponse((r) => r.url().includes('/api/v1/audit?'))
      await page.locator('[data-test=stored-refresh]').click()
      await listed
    }
    assert.deepEqual(await page.locator('[data-test=stored-row] td:first-child').allTextContents(), ['3', '2', '1'])
    assert.match(await page.locator('[data-test=stored-stats]').textContent(), /^本次运行落盘 3 条 · 丢弃 0 条 · 1 个文件 \/ .+ · 链尾序号 3$/)
    await page.locator('[data-test=verify]').click()
    await page.locator('[data-test=chain-line].green', { hasText: '链校验通过：已校验 3 条（seq 1–3）。' }).waitFor()
    await page.getByText('哈希链校验通过').waitFor()
  })
})

test('a socket closed under the page reconnects and merges the recent events without duplicates', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    const routes = []
    let secondRecent
    const recentAgain = new Promise((resolve) => (secondRecent = resolve))
    await page.routeWebSocket(/\/ws\?token=/, (ws) => {
      const n = routes.push(ws)
      const server = ws.connectToServer()
      server.onMessage((m) => {
        ws.send(m)
        if (n === 2 && String(m).includes('"type":"recent_events"')) secondRecent()
      })
    })
    await page.goto(daemon.url + '/audit')
    await chip(page, '已连接')
    // The run before this page opened comes from the recent events.
    await page.locator('[data-test=live-row]').nth(2).waitFor()
    await deniedRun(page)
    await page.locator('[data-test=live-row]').nth(5).waitFor()
    const keys = () => page.locator('[data-test=live-row]').evaluateAll((rows) => rows.map((r) => r.dataset.key))
    const first = await keys()
    assert.equal(first.length, 6)
    await routes[0].close({ code: 1001, reason: 'gone' })
    await chip(page, '重连中')
    await chip(page, '已连接')
    assert.equal(routes.length, 2)
    await recentAgain
    await deniedRun(page)
    await page.locator('[data-test=live-row]').nth(8).waitFor()
    const merged = await keys()
    assert.equal(merged.length, 9)
    assert.equal(new Set(merged).size, merged.length, 'no row twice')
    assert.deepEqual(merged.slice(3), first)
    // The socket had opened: no token check, no new login.
    assert.equal(p.count('POST', '/api/v1/auth/verify'), 1)
    assert.equal(p.count('GET', '/api/v1/auth/session'), 1)
  })
})

test('after a daemon restart the chip returns to connected after exactly one new login', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    await page.goto(daemon.url + '/audit')
    await chip(page, '已连接')
    assert.equal(p.count('POST', '/api/v1/auth/verify'), 1)
    const sessions = p.count('GET', '/api/v1/auth/session')
    // Seen while the daemon is away: once it is back the page may reconnect at once.
    await daemon.stop()
    await chip(page, '重连中')
    await daemon.start()
    await chip(page, '已连接')
    assert.equal(p.count('POST', '/api/v1/auth/challenge'), 2)
    assert.equal(p.count('POST', '/api/v1/auth/verify'), 2)
    // The socket's refusal sent the page through the client's token check.
    assert.ok(p.count('GET', '/api/v1/auth/session') > sessions)
  })
})

test('a stored record changed by one character shows the red chain line naming it', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    const file = join(daemon.data, 'audit', 'audit.jsonl')
    const text = await readFile(file, 'utf8')
    const at = text.indexOf('list_files', text.indexOf('"seq":2,'))
    assert.ok(at > 0)
    await writeFile(file, text.slice(0, at) + 'L' + text.slice(at + 1))
    await page.goto(daemon.url + '/audit')
    await page.locator('[data-test=stored-row]').first().waitFor()
    await page.locator('[data-test=verify]').click()
    const line = page.locator('[data-test=chain-line].red')
    await line.waitFor()
    assert.equal(await line.textContent(), '链校验失败：自第 2 条起异常。内容被改：重算哈希与记录中的 hash 不符')
    await page.getByText('哈希链异常：自第 2 条起').waitFor()
    // A plain reload keeps the last chain result.
    const plain = page.waitForResponse((r) => r.url().includes('/api/v1/audit?') && !r.url().includes('verify'))
    await page.locator('[data-test=stored-refresh]').click()
    await plain
    assert.equal(await line.count(), 1)
  })
})

for (const [width, height] of [
  [1024, 768],
  [1366, 768],
  [1920, 1080],
]) {
  test(`the audit page at ${width}×${height} does not scroll sideways`, async (t) => {
    await withPage(
      t,
      browser,
      daemon,
      async (p) => {
        await p.page.goto(daemon.url + '/audit')
        await p.page.locator('[data-test=stored-row]').first().waitFor()
        await chip(p.page, '已连接')
        const overflow = await p.page.evaluate(() =>
          [document.documentElement, ...document.querySelectorAll('.n-layout-scroll-container, .tv-page')].some(
            (e) => e.scrollWidth > e.clientWidth + 1,
          ),
        )
        assert.equal(overflow, false)
      },
      { viewport: { width, height } },
    )
  })
}
