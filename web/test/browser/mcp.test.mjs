// The MCP panel in chromium against a daemon whose registry holds an entry it
// refuses at its start (a name with a mark that reorders text, which earlier
// versions took), a server listing more tools than the bridge takes, and one
// listing tools with names the planner must not see: a blank, a mark that
// turns the line around, a line break.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { keepScreenshot, launchBrowser, overflowing, startDaemon, withPage } from './harness.mjs'

// The repository's stdio MCP test server (built with the tests).
const FAKE_MCP = process.env.TALVEN_MCP_FAKE && existsSync(process.env.TALVEN_MCP_FAKE) ? process.env.TALVEN_MCP_FAKE : ''
const REFUSED_NAME = '天气\u200f'
const NAME_REASON = 'mcp: invalid name "天气\\u200f" (invalid mcp server config): holds a mark that reorders text'
const TOOL_REASON = 'mcp: invalid tool name "bad name": holds a blank'
// Shown raw, the rest of its line reads backwards: "report" then "exe.pdf".
const MIRRORED = 'report\u202efdp.exe'

let daemon
let browser

before(async () => {
  if (!FAKE_MCP) return
  const registry = [
    { name: REFUSED_NAME, command: FAKE_MCP },
    { name: 'big', command: FAKE_MCP, args: ['--tools', '300'] },
    { name: 'odd', command: FAKE_MCP, args: ['--tools', '0', '--tool', 'bad name', '--tool', MIRRORED, '--tool', 'bad\nname'] },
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

    // Each name in its visible form, laid out apart from the reason beside it.
    const tool = page.locator('[data-test=mcp-refused-odd] [data-test=mcp-refused-tool]')
    assert.deepEqual(await tool.allInnerTexts(), [
      'bad name：工具名不合规：含空格',
      'report\\u202efdp.exe：工具名不合规：含 "\\u202e"（只能用 ASCII 字母、数字与 "_-./"）',
      'bad\\u000aname：工具名不合规：含换行',
    ])
    assert.deepEqual(await tool.locator('bdi').allTextContents(), ['bad name', 'report\\u202efdp.exe', 'bad\\u000aname'])
    assert.equal(await tool.first().getAttribute('title'), TOOL_REASON)
    // Each line reads left to right as written: its name ends before the colon that follows it.
    for (const li of await tool.all()) {
      const seen = await li.evaluate((el) => {
        const name = el.firstElementChild
        const range = document.createRange()
        range.setStart(name.nextSibling, 0)
        range.setEnd(name.nextSibling, 1)
        return { line: el.textContent, nameRight: name.getBoundingClientRect().right, colonLeft: range.getBoundingClientRect().left }
      })
      assert.ok(seen.nameRight <= seen.colonLeft + 1, JSON.stringify(seen))
    }
    // The command line that names them shows them so too.
    const command = await page.locator('[data-test=mcp-row-odd] .command').textContent()
    assert.ok(command.endsWith('--tool report\\u202efdp.exe --tool bad\\u000aname'), command)
    // 300 listed: 256 bridged, 44 past the cap; the line stands alone on its row, naming the caps.
    const big = page.locator('[data-test=mcp-refused-big]')
    assert.equal(
      await big.locator('[data-test=mcp-left-out]').textContent(),
      '44 个工具超出接入上限（每个服务器最多 256 个，全部服务器合计最多 1,024 个），未接入 Agent',
    )
    assert.equal(await big.locator('[data-test=mcp-refused-tool]').count(), 0)
    for (const width of [390, 1366]) {
      await page.setViewportSize({ width, height: 844 })
      await page.waitForFunction((w) => innerWidth === w, width)
      assert.deepEqual(await overflowing(page, '[data-test=panel-mcp]'), [], `at ${width} px`)
      await keepScreenshot(page, `mcp-refused-${width}`, page.locator('[data-test=mcp-refused-odd]'))
    }

    const bridged = page.waitForResponse((r) => r.url().endsWith('/api/v1/mcp/bridge'))
    await page.locator('[data-test=mcp-bridge]').click()
    const answer = await (await bridged).json()
    assert.equal(answer.left_out, 44)
    assert.equal(answer.tools, 256)
    await page
      .locator('.n-message', { hasText: '已接入 256 个 MCP 工具；3 个工具未接入（原因见服务器列表）；44 个工具超出接入上限（每个服务器最多 256 个' })
      .waitFor()
  })
})
