// The MCP panel in chromium against a daemon whose registry holds an entry it
// refuses at its start (a name with a mark that reorders text, which earlier
// versions took), a server listing more tools than the bridge takes, one
// listing tools with names the planner must not see (a blank, a mark that
// turns the line around, a line break), and one that answers but whose tools
// cannot be listed.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { isolated, keepScreenshot, launchBrowser, overflowing, startDaemon, withPage } from './harness.mjs'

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
    { name: 'listless', command: FAKE_MCP, args: ['--mode', 'nolist'] },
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
    const tool = page.locator('[data-test=mcp-detail-odd] [data-test=mcp-refused-tool]')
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
    const big = page.locator('[data-test=mcp-detail-big]')
    assert.equal(
      await big.locator('[data-test=mcp-left-out]').textContent(),
      '44 个工具超出接入上限（每个服务器最多 256 个，全部服务器合计最多 1,024 个），未接入 Agent',
    )
    assert.equal(await big.locator('[data-test=mcp-refused-tool]').count(), 0)
    for (const width of [390, 1366]) {
      await page.setViewportSize({ width, height: 844 })
      await page.waitForFunction((w) => innerWidth === w, width)
      assert.deepEqual(await overflowing(page, '[data-test=panel-mcp]'), [], `at ${width} px`)
      await keepScreenshot(page, `mcp-refused-${width}`, page.locator('[data-test=mcp-detail-odd]'))
    }

    const bridged = page.waitForResponse((r) => r.url().endsWith('/api/v1/mcp/bridge'))
    await page.locator('[data-test=mcp-bridge]').click()
    const answer = await (await bridged).json()
    assert.equal(answer.left_out, 44)
    assert.equal(answer.tools, 256)
    await page
      .locator('.n-message', {
        hasText: '已接入 256 个 MCP 工具；1 个服务器的工具列举失败（原因见服务器列表）；3 个工具未接入（原因见服务器列表）；44 个工具超出接入上限（每个服务器最多 256 个',
      })
      .waitFor()
  })
})

test('MCP: a server whose tools cannot be listed says so and why under its row, the toasts warn in Chinese; a name taken is refused in Chinese', { skip: !FAKE_MCP && 'the MCP test server is not built' }, async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    const listed = page.waitForResponse((r) => r.url().endsWith('/api/v1/mcp/servers') && r.request().method() === 'GET')
    await page.goto(daemon.url + '/settings')
    const why = (await (await listed).json()).servers.find((s) => s.name === 'listless')?.list_error
    assert.match(why ?? '', /listing broke/)
    const row = page.locator('[data-test=mcp-row-listless]')
    const fault = page.locator('[data-test=mcp-detail-listless] [data-test=mcp-fault]')
    await row.locator('[data-test=mcp-state]', { hasText: '运行中' }).waitFor()
    // Why, in the daemon's words, under the row; the state in amber, not the green of a server whose tools were listed.
    assert.deepEqual(await fault.allInnerTexts(), ['工具列举失败，Agent 可能缺它的工具：' + why])
    const colour = (name) => page.locator(`[data-test=mcp-row-${name}] [data-test=mcp-state]`).evaluate((e) => getComputedStyle(e).color)
    assert.notEqual(await colour('listless'), await colour('big'))
    await keepScreenshot(page, 'mcp-listless-1366', page.locator('[data-test=mcp-detail-listless]'))

    // Started again, it says in a warning that its tools could not be listed.
    await row.getByRole('button', { name: '停止' }).click()
    await page.locator('.n-message', { hasText: isolated('listless') + ' 已停止' }).waitFor()
    await row.locator('[data-test=mcp-state]', { hasText: '已停止' }).waitFor()
    assert.equal(await fault.count(), 0)
    await row.getByRole('button', { name: '启动' }).click()
    await page.locator('.n-message--warning-type', { hasText: isolated('listless') + ' 已启动；工具列举失败（原因见服务器列表）' }).waitFor()
    await fault.first().waitFor()

    // A bridge pass: the count and the failure in Chinese; the daemon's sentence stays under the row.
    const bridged = page.waitForResponse((r) => r.url().endsWith('/api/v1/mcp/bridge'))
    await page.locator('[data-test=mcp-bridge]').click()
    const answer = await (await bridged).json()
    assert.match(answer.error, /listing broke/)
    await page
      .locator('.n-message--warning-type', { hasText: `已接入 ${answer.tools} 个 MCP 工具；1 个服务器的工具列举失败（原因见服务器列表）` })
      .waitFor()
    for (const text of await page.locator('.n-message').allInnerTexts()) assert.doesNotMatch(text, /mcpbridge|listing broke/)

    // Adding a server under a name that is taken.
    await page.locator('[data-test=mcp-create]').click()
    await page.locator('.n-dropdown-option', { hasText: '手动配置' }).click()
    const editor = page.locator('[data-test=mcp-manual] .cm-content')
    await editor.click()
    await page.keyboard.press('Control+A')
    await page.keyboard.insertText(JSON.stringify({ mcpServers: { listless: { command: FAKE_MCP } } }))
    await page.locator('[data-test=manual-confirm]').click()
    await page
      .locator('[data-test=manual-error]', { hasText: '添加失败：已有同名服务器 "listless"：换一个名称，或先移除已有的那个' })
      .waitFor()
    assert.doesNotMatch(await page.locator('[data-test=manual-error]').textContent(), /already exists|mcp: add/)
  })
})
