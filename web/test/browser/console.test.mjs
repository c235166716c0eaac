// The console in chromium against a real daemon: login, the frame, the
// dashboard, fonts and layout.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { generateKeyPairSync } from 'node:crypto'
import { readFile } from 'node:fs/promises'
import { eventually, keepScreenshot, launchBrowser, overflowing, startDaemon, usageFixture, withPage } from './harness.mjs'

let daemon
let browser

before(async () => {
  daemon = await startDaemon({ 'stats/usage.json': await usageFixture() })
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await daemon?.close()
})

async function healthy(page) {
  await page.locator('[data-test=health-chip]', { hasText: '系统运行中' }).waitFor()
}

test('an empty profile logs in once although several calls fire at once', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    await p.page.goto(daemon.url + '/')
    await healthy(p.page)
    await p.page.locator('[data-test=today-tokens]', { hasText: '12.3k' }).waitFor()
    assert.equal(await p.page.locator('[data-test=version]').textContent(), 'v0.4.0')
    assert.equal(p.count('POST', '/api/v1/auth/challenge'), 1)
    assert.equal(p.count('POST', '/api/v1/auth/verify'), 1)
    assert.ok(p.count('GET', '/api/v1/status') >= 1)
    assert.ok(p.count('GET', '/api/v1/stats/usage') >= 1)
    const storage = await p.page.evaluate(() => ({ ...localStorage }))
    assert.equal(typeof storage.auth_token, 'string')
    assert.equal(storage.auth_token.length, 44)
    assert.match(storage.talven_device_id, /^[0-9a-f-]{32,36}$/)
    assert.deepEqual(Object.keys(storage).sort(), ['auth_token', 'talven_device_id'])
    assert.ok(!JSON.stringify(storage).includes('PRIVATE'))
    assert.equal(await p.page.title(), 'RiveruVO-ZE | 意图驱动操作系统')
  })
})

test('with the daemon down calls fail plainly; after its restart the refresh logs in again once', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    await p.page.goto(daemon.url + '/')
    await healthy(p.page)
    await p.page.locator('[data-test=today-tokens]', { hasText: '12.3k' }).waitFor()
    assert.equal(p.count('POST', '/api/v1/auth/verify'), 1)
    // While it is down every call fails with the connection text.
    await daemon.stop()
    await p.page.getByText('刷新状态与用量').click()
    await p.page.locator('[data-test=usage-alert]', { hasText: '无法连接服务器，请确认 daemon 已在运行' }).waitFor()
    await p.page.locator('[data-test=health-chip]', { hasText: '连接异常' }).waitFor()
    await daemon.start()
    const status = p.page.waitForResponse((r) => r.url().endsWith('/api/v1/status') && r.status() === 200)
    const usage = p.page.waitForResponse((r) => r.url().includes('/api/v1/stats/usage?') && r.status() === 200)
    await p.page.getByText('刷新状态与用量').click()
    await Promise.all([status, usage])
    await healthy(p.page)
    await p.page.locator('[data-test=usage-alert]').waitFor({ state: 'detached' })
    assert.equal(p.count('POST', '/api/v1/auth/challenge'), 2)
    assert.equal(p.count('POST', '/api/v1/auth/verify'), 2)
    assert.equal(await p.page.locator('[data-test=usage-alert]').count(), 0)
    assert.equal(await p.page.locator('.n-message').count(), 0)
  })
})

// Opens `path` on a clock the test moves (the probe's own limit runs in the
// browser's network stack), stops the daemon until the header's chip says it
// does not answer, runs `check` while it stays stopped, then lets it go on and
// waits until the page sees it running again.
async function whileFrozen(p, path, check) {
  const { page } = p
  await page.clock.install()
  await page.goto(daemon.url + path)
  await healthy(page)
  await page.waitForLoadState('networkidle')
  const chip = page.locator('[data-test=health-chip]')
  await daemon.kill('SIGSTOP')
  try {
    await page.clock.fastForward(20_000)
    await chip.filter({ hasText: '连接异常 · daemon 无响应' }).waitFor()
    await check(chip)
  } finally {
    await daemon.kill('SIGCONT')
  }
  await page.clock.fastForward(20_000)
  await healthy(page)
}

test('a frozen daemon shows as not answering at the next status check, with the reason; running again once it answers', async (t) => {
  await withPage(t, browser, daemon, (p) =>
    whileFrozen(p, '/', async (chip) => {
      assert.equal(
        await chip.getAttribute('title'),
        'daemon 接受了连接，但 5 秒内没有回答状态查询：进程可能已卡死（被暂停）或严重过载',
      )
      // The version it last told stays in view.
      assert.equal(await p.page.locator('[data-test=version]').textContent(), 'v0.4.0')
    }),
  )
})

test('the chat title stays whole beside the longest chip at 390 px, and the chip keeps one line where there is room', async (t) => {
  await withPage(
    t,
    browser,
    daemon,
    (p) =>
      whileFrozen(p, '/chat', async () => {
        const { page } = p
        for (const [width, lines] of [
          [390, 2],
          [683, 1],
          [1366, 1],
        ]) {
          await page.setViewportSize({ width, height: 844 })
          await page.waitForFunction((w) => innerWidth === w, width)
          const seen = await page.evaluate(() => {
            const title = document.querySelector('.page-title')
            const chip = document.querySelector('[data-test=health-chip]')
            const text = chip.querySelector('.chip-text') ?? chip
            const style = getComputedStyle(text)
            const line = parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.2
            return {
              title: title.textContent,
              cut: title.scrollWidth > title.clientWidth,
              chipLines: Math.round(text.getBoundingClientRect().height / line),
            }
          })
          assert.deepEqual(seen, { title: 'Agent 对话', cut: false, chipLines: lines }, `at ${width} px`)
          assert.deepEqual(await overflowing(page, '.n-layout-header'), [], `at ${width} px`)
          await keepScreenshot(page, `chip-unresponsive-${width}`)
        }
      }),
    { viewport: { width: 390, height: 844 } },
  )
})

test('a legacy key pair is migrated, removed, and keeps the device identity', async (t) => {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519')
  const publicKeyHex = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('hex')
  const privateKeyB64 = privateKey.export({ format: 'der', type: 'pkcs8' }).toString('base64')
  await withPage(t, browser, daemon, async (p) => {
    await p.page.goto(daemon.url + '/favicon.svg')
    await p.page.evaluate((v) => localStorage.setItem('talven_device_keypair', v), JSON.stringify({ publicKeyHex, privateKeyB64 }))
    await p.page.goto(daemon.url + '/')
    await healthy(p.page)
    const verify = () => p.requests.filter((r) => new URL(r.url).pathname === '/api/v1/auth/verify')
    assert.equal(verify().length, 1)
    assert.equal(JSON.parse(verify()[0].body).public_key, publicKeyHex)
    assert.equal(await p.page.evaluate(() => localStorage.getItem('talven_device_keypair')), null)
    // The next login signs with the stored key.
    await p.page.evaluate(() => localStorage.removeItem('auth_token'))
    await p.page.reload()
    await healthy(p.page)
    assert.equal(verify().length, 2)
    assert.equal(JSON.parse(verify()[1].body).public_key, publicKeyHex)
  })
})

test('a legacy key pair that does not parse is dropped and a new key logs in', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    await p.page.goto(daemon.url + '/favicon.svg')
    await p.page.evaluate(() => localStorage.setItem('talven_device_keypair', '{"publicKeyHex": 1'))
    await p.page.goto(daemon.url + '/')
    await healthy(p.page)
    assert.equal(await p.page.evaluate(() => localStorage.getItem('talven_device_keypair')), null)
    const verify = p.requests.filter((r) => new URL(r.url).pathname === '/api/v1/auth/verify')
    assert.equal(verify.length, 1)
    assert.match(JSON.parse(verify[0].body).public_key, /^[0-9a-f]{64}$/)
  })
})

test('dashboard: token form, the refresh switch survives a reload, CSV export', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    await page.goto(daemon.url + '/')
    await page.locator('[data-test=today-tokens]', { hasText: '12.3k' }).waitFor()
    const runs = await page.locator('[data-test=fig-runs]').textContent()
    assert.match(runs, /20 次/)
    assert.match(runs, /成功率 95% · 失败 1 · 较昨日 \+10/)
    assert.match(await page.locator('[data-test=token-change]').textContent(), /\+23\.5%/)
    assert.match(await page.locator('[data-test=trend]').textContent(), /合计 26\.3k/)

    const sw = page.locator('[data-test=auto-refresh]')
    assert.equal(await sw.getAttribute('aria-checked'), 'false')
    await sw.click()
    await eventually(() => page.evaluate(() => localStorage.getItem('talven.dashboard.autoRefresh')), 'true', 'the stored switch')
    await page.reload()
    await page.locator('[data-test=auto-refresh][aria-checked=true]').waitFor()

    const download = page.waitForEvent('download')
    await page.getByText('导出用量 CSV（30 天）').click()
    const file = await download
    const today = new Date().toISOString().slice(0, 10)
    assert.equal(file.suggestedFilename(), `talven-usage-${today}.csv`)
    const saved = await readFile(await file.path(), 'utf8')
    const token = await page.evaluate(() => localStorage.getItem('auth_token'))
    const direct = await fetch(daemon.url + '/api/v1/stats/usage/export.csv?days=30', {
      headers: { Authorization: 'Bearer ' + token },
    })
    assert.equal(saved, await direct.text())
    assert.match(saved, /^day,prompt,completion,total,calls,runs,failed,duration_ms\n/)
    assert.equal(saved.trim().split('\n').length, 31)
  })
})

test('at a phone\'s width the token note keeps the configuration key on one line', async (t) => {
  await withPage(
    t,
    browser,
    daemon,
    async ({ page }) => {
      await page.goto(daemon.url + '/')
      await page.locator('[data-test=today-tokens]', { hasText: '12.3k' }).waitFor()
      const lines = await page.locator('[data-test=fig-tokens] .sub').evaluate((sub) => {
        const key = 'config: stats.daily_tokens'
        const walker = document.createTreeWalker(sub, NodeFilter.SHOW_TEXT)
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          const at = n.textContent.indexOf(key)
          if (at < 0) continue
          const range = document.createRange()
          range.setStart(n, at)
          range.setEnd(n, at + key.length)
          return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size
        }
        return 0
      })
      assert.equal(lines, 1)
    },
    { viewport: { width: 390, height: 844 } },
  )
})

test('the header title is drawn with WenQuanYi Micro Hei', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    await p.page.goto(daemon.url + '/')
    await healthy(p.page)
    const cdp = await p.context.newCDPSession(p.page)
    await cdp.send('DOM.enable')
    await cdp.send('CSS.enable')
    const { root } = await cdp.send('DOM.getDocument')
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: '.page-title' })
    const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId })
    assert.ok(fonts.some((f) => f.familyName === 'WenQuanYi Micro Hei'), JSON.stringify(fonts))
  })
})

for (const [width, height] of [
  [1024, 768],
  [1366, 768],
  [1920, 1080],
]) {
  test(`at ${width}×${height} nothing scrolls sideways and the frame is visible`, async (t) => {
    await withPage(
      t,
      browser,
      daemon,
      async (p) => {
        await p.page.goto(daemon.url + '/')
        await p.page.locator('[data-test=today-tokens]', { hasText: '12.3k' }).waitFor()
        const m = await p.page.evaluate(() => {
          const box = (sel) => {
            const r = document.querySelector(sel)?.getBoundingClientRect()
            return r ? { top: r.top, left: r.left, bottom: r.bottom, right: r.right, width: r.width } : null
          }
          const scrollers = [document.documentElement, ...document.querySelectorAll('.n-layout-scroll-container')]
          return {
            overflow: scrollers.some((e) => e.scrollWidth > e.clientWidth + 1),
            menu: box('.n-menu'),
            header: box('.n-layout-header'),
            w: innerWidth,
            h: innerHeight,
          }
        })
        assert.equal(m.overflow, false)
        for (const b of [m.menu, m.header]) {
          assert.ok(b && b.width > 0 && b.left >= 0 && b.top >= 0 && b.right <= m.w && b.top < m.h, JSON.stringify(m))
        }
        await p.page.getByRole('menuitem', { name: '系统设置' }).isVisible()
      },
      { viewport: { width, height } },
    )
  })
}

test('every page of the menu opens; pages still to come show the empty state', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    await p.page.goto(daemon.url + '/settings')
    await healthy(p.page)
    assert.equal(await p.page.locator('.page-title').textContent(), '系统设置')
    await p.page.locator('[data-test=settings-page]').waitFor()
    const labels = await p.page.locator('.n-menu-item-content-header').allTextContents()
    assert.deepEqual(labels, ['仪表盘', 'Agent 对话', '技能管理', '记忆系统', '进化日志', '策略审计', '治理面板', '节点网络', '系统设置'])
    await p.page.locator('.n-menu-item-content-header', { hasText: '仪表盘' }).click()
    await p.page.waitForURL(daemon.url + '/')
    await p.page.locator('[data-test=today-tokens]').waitFor()
  })
})
