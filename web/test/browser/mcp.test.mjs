// The MCP panel in chromium against a daemon whose registry holds an entry it
// refuses at its start (a name with a mark that reorders text, which earlier
// versions took) and a server listing more tools than the bridge takes, one
// of them with a name the planner must not see.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { launchBrowser, startDaemon, withPage } from './harness.mjs'

// The repository's stdio MCP test server (built with the tests).
const FAKE_MCP = process.env.TALVEN_MCP_FAKE && existsSync(process.env.TALVEN_MCP_FAKE) ? process.env.TALVEN_MCP_FAKE : ''
const REFUSED_NAME = '天气\u200f'
const NAME_REASON = 'mcp: invalid name "天气\\u200f" (invalid mcp server config): holds a mark that reorders text'
const TOOL_REASON = 'mcp: invalid tool name "bad name": holds a blank'

let daemon
let browser

before(async () => {
  if (!FAKE_MCP) return
  const registry = [
    { name: REFUSED_NAME, command: FAKE_MCP },
    { name: 'big', command: FAKE_MCP, args: ['--tools', '300'] },
    { name: 'odd', command: FAKE_MCP, args: ['--tools', '0', '--tool', 'bad name'] },
  ]
  daemon = await startDaemon({ 'mcp_registry.json': JSON.stringify(registry, null, 2) })
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await daemon?.close()
})

test('MCP: a refused registry entry shows with its name made visible and why; tools left out are counted and refusals read in Chinese', { skip: !FAKE_MCP && 'the MCP test server is not built' }, async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    await page.goto(daemon.url + '/settings')
    for (const name of ['big', 'odd']) {
      await page.locator(`[data-test=mcp-row-${name}] [data-test=mcp-state]`, { hasText: '运行中' }).waitFor()
    }

    const rejected = page.locator('[data-test=mcp-rejected]')
    assert.match(await rejected.textContent(), /1 个注册表条目在启动时被拒绝，未运行/)
    const entry = rejected.locator('[data-test=mcp-rejected-entry]')
    assert.deepEqual(await entry.allInnerTexts(), ['天气\\u200f：名称不合规：含改变文字方向的不可见标记'])
    assert.equal(await entry.getAttribute('title'), NAME_REASON)

    const tool = page.locator('[data-test=mcp-refused-odd] [data-test=mcp-refused-tool]')
    assert.deepEqual(await tool.allInnerTexts(), ['bad name：工具名不合规：含空格'])
    assert.equal(await tool.getAttribute('title'), TOOL_REASON)
    // 300 listed: 256 bridged, 44 past the cap.
    const big = page.locator('[data-test=mcp-refused-big]')
    assert.equal(await big.locator('[data-test=mcp-left-out]').textContent(), '另有 44 个工具超出接入上限，未接入 Agent')
    assert.equal(await big.locator('[data-test=mcp-refused-tool]').count(), 0)

    const bridged = page.waitForResponse((r) => r.url().endsWith('/api/v1/mcp/bridge'))
    await page.locator('[data-test=mcp-bridge]').click()
    const answer = await (await bridged).json()
    assert.equal(answer.left_out, 44)
    assert.equal(answer.tools, 256)
    await page
      .locator('.n-message', { hasText: '已接入 256 个 MCP 工具；1 个工具未接入（原因见服务器列表）；44 个工具超出接入上限' })
      .waitFor()
  })
})
