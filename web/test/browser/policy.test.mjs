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
