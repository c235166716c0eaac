// A policy.json that does not parse: the frame warns on every page.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { launchBrowser, startDaemon, withPage } from './harness.mjs'

let daemon
let browser

before(async () => {
  daemon = await startDaemon({ 'policy.json': '{"version": 1, "tools": [' })
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await daemon?.close()
})

test('a policy that does not parse shows the degraded banner', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    for (const path of ['/', '/audit']) {
      await p.page.goto(daemon.url + path)
      const banner = p.page.locator('[data-test=policy-banner]')
      await banner.waitFor()
      const text = await banner.textContent()
      assert.match(text, /策略已降级：拒绝清单可能未生效/)
      assert.match(text, /策略配置解析失败，已回落内置默认档/)
    }
  })
})

test('a daemon without usage data: the alerts and empty forms', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    await p.page.goto(daemon.url + '/')
    await p.page.locator('[data-test=today-tokens]', { hasText: '0' }).waitFor()
    await p.page.getByText('今日暂无运行').waitFor()
    await p.page.getByText('今日还没有运行', { exact: true }).waitFor()
    await p.page.getByText('今日还没有运行记录').waitFor()
    assert.equal(await p.page.locator('[data-test=token-change]').count(), 0)
  })
})

test('without a secure context the console cannot log in and says why', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    // What a plain-HTTP page on a non-loopback address looks like to the script.
    await p.page.addInitScript(() => Object.defineProperty(window, 'isSecureContext', { value: false }))
    const warnings = []
    p.page.on('console', (m) => m.type() === 'warning' && warnings.push(m.text()))
    await p.page.goto(daemon.url + '/')
    await p.page.locator('[data-test=usage-alert]', { hasText: '当前环境不支持 WebCrypto，无法完成挑战-响应认证' }).waitFor()
    await p.page.locator('[data-test=health-chip]', { hasText: '连接异常' }).waitFor()
    assert.equal(p.count('POST', '/api/v1/auth/challenge'), 0)
    assert.equal(await p.page.evaluate(() => localStorage.getItem('auth_token')), null)
    assert.equal(warnings.filter((w) => w.startsWith('[auth] 会话获取失败')).length, 1)
  })
})
