// The settings page in chromium against a real daemon: model providers (with
// a local model peer), MCP servers (with a local catalogue listing the test
// stdio server), the session card, and the layout.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { readFile } from 'node:fs/promises'
import { join } from 'node:path'
import { eventually, isolated, launchBrowser, startDaemon, withPage } from './harness.mjs'
import { startCatalog, startModelPeer } from './peers/settings.mjs'

// The repository's stdio MCP test server (built with the tests).
const FAKE_MCP = process.env.TALVEN_MCP_FAKE && existsSync(process.env.TALVEN_MCP_FAKE) ? process.env.TALVEN_MCP_FAKE : ''
const STORED_KEY = 'sk-original-key-123'

let daemon
let browser
let model
let catalog

before(async () => {
  model = await startModelPeer()
  catalog = await startCatalog(
    FAKE_MCP ? [{ name: 'fake', description: 'stdio test server', command: FAKE_MCP, args: [] }] : [],
  )
  const config = {
    models: [{ name: 'local', provider: 'openai', endpoint: model.url, api_key: STORED_KEY, model: 'm-1', default: true }],
    mcp: { catalog_url: catalog.url + '/catalog.json' },
  }
  daemon = await startDaemon({ 'config.json': JSON.stringify(config, null, 2) })
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await daemon?.close()
  await model?.close()
  await catalog?.close()
})

const configText = () => readFile(join(daemon.data, 'config.json'), 'utf8')
const storedProviders = async () => JSON.parse(await configText()).models

async function openSettings(page) {
  await page.goto(daemon.url + '/settings')
  await page.locator('[data-test=provider-local]').waitFor()
}

function lastBody(p, path) {
  const sent = p.requests.filter((r) => r.method === 'POST' && new URL(r.url).pathname === path)
  return sent.length ? JSON.parse(sent[sent.length - 1].body) : null
}

test('/settings opened directly renders 系统设置 with every panel', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    await openSettings(p.page)
    assert.equal(await p.page.locator('.page-title').textContent(), '系统设置')
    for (const panel of ['providers', 'mcp', 'preferences', 'memory', 'compress', 'media', 'secrets', 'session']) {
      await p.page.locator(`[data-test=panel-${panel}]`).waitFor()
    }
    const card = p.page.locator('[data-test=provider-local]')
    assert.match(await card.textContent(), /默认/)
    assert.match(await card.textContent(), /模型：m-1/)
    // The rebuild is not offered while semantic search is off.
    assert.equal(await p.page.locator('[data-test=semantic-rebuild]').isDisabled(), true)
  })
})

test('providers: bad names are refused in the browser; save, default and test keep the stored key', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    await openSettings(page)
    const dialog = page.locator('[data-test=provider-dialog]')
    const error = page.locator('[data-test=provider-form-error]')
    const peerSeen = model.requests.length

    await page.locator('[data-test=provider-add]').click()
    await page.locator('[data-test=preset-deepseek]').click()
    const value = (field) => () => page.locator(`[data-test=${field}] input`).inputValue()
    await eventually(value('f-name'), 'deepseek', 'the name field')
    await eventually(value('f-model'), 'deepseek-flash', 'the model field')
    assert.equal(await page.locator('[data-test=f-key] input').getAttribute('type'), 'password')
    await page.locator('[data-test=f-endpoint] input').fill(model.url)
    for (const [name, want] of [
      ['a b', 'Name 仅允许字母/数字/中划线/下划线，最长 32 位'],
      ['local', '配置标识 local 已存在，请换一个'],
    ]) {
      await page.locator('[data-test=f-name] input').fill(name)
      await page.locator('[data-test=provider-save]').click()
      await error.filter({ hasText: want }).waitFor()
    }
    assert.equal(p.count('POST', '/api/v1/config/llm'), 0)
    assert.equal(model.requests.length, peerSeen, 'the peer saw nothing')

    // A second provider; the stored one travels back masked.
    await page.locator('[data-test=f-name] input').fill('second')
    await page.locator('[data-test=f-key] input').fill('sk-second-key-456')
    await page.locator('[data-test=f-model] input').fill('m-2')
    await page.locator('[data-test=provider-save]').click()
    await page.locator('.n-message', { hasText: '已保存并热生效（无需重启 daemon）' }).waitFor()
    await dialog.waitFor({ state: 'detached' })
    await page.locator('[data-test=provider-second]').waitFor()
    const saved = lastBody(p, '/api/v1/config/llm').models
    assert.deepEqual(saved.map((m) => m.name), ['local', 'second'])
    assert.match(saved[0].api_key, /\*\*\*\*/)
    assert.ok(!saved[0].api_key.includes('original'))
    assert.equal(saved[1].api_key, 'sk-second-key-456')
    assert.equal(saved[1].default, false)

    await page.locator('[data-test=provider-second]').getByRole('button', { name: '设为默认' }).click()
    await page.locator('.n-message', { hasText: `已将 ${isolated('second')} 设为默认` }).waitFor()
    const defaults = lastBody(p, '/api/v1/config/llm').models.filter((m) => m.default)
    assert.deepEqual(defaults.map((m) => m.name), ['second'])
    await page.locator('[data-test=provider-second] [data-test=default-tag]').waitFor()

    const stored = await storedProviders()
    assert.equal(stored.find((m) => m.name === 'local').api_key, STORED_KEY)
    assert.equal(stored.find((m) => m.name === 'second').api_key, 'sk-second-key-456')

    const before = model.requests.length
    await page.locator('[data-test=provider-local]').getByRole('button', { name: '测试' }).click()
    await page.locator('[data-test=provider-local] [data-test=provider-test-result]', { hasText: '连接成功' }).waitFor()
    const chats = model.requests.slice(before).filter((r) => r.path.endsWith('/chat/completions'))
    assert.equal(chats.length, 1)
    assert.equal(chats[0].auth, 'Bearer ' + STORED_KEY)
  })
})

test('providers: moving an endpoint to another port keeps the dialog open with the daemon text', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    await openSettings(page)
    const before = await configText()
    await page.locator('[data-test=provider-local]').getByRole('button', { name: '编辑' }).click()
    assert.equal(await page.locator('[data-test=f-name] input').isDisabled(), true)
    const key = () => page.locator('[data-test=f-key] input').inputValue()
    await eventually(async () => /\*\*\*\*/.test(await key()), true, 'the masked key')
    await page.locator('[data-test=f-endpoint] input').fill(catalog.url + '/v1')
    await page.locator('[data-test=provider-save]').click()
    const error = page.locator('[data-test=provider-form-error]')
    await error.waitFor()
    assert.match(await error.textContent(), /masked api_key for "local": endpoint origin changed, send the key again/)
    await page.locator('[data-test=key-required]').waitFor()
    await eventually(key, '', 'the cleared key')
    assert.ok(await page.locator('[data-test=provider-dialog]').isVisible())
    assert.equal(await configText(), before)
    // With the key given again the move is stored.
    await page.locator('[data-test=f-key] input').fill('sk-moved-key-789')
    await page.locator('[data-test=provider-save]').click()
    await page.locator('.n-message', { hasText: '已保存并热生效（无需重启 daemon）' }).waitFor()
    const local = (await storedProviders()).find((m) => m.name === 'local')
    assert.deepEqual([local.endpoint, local.api_key], [catalog.url + '/v1', 'sk-moved-key-789'])
  })
})

test('MCP: the manual editor refuses a bare array before any request', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    await openSettings(page)
    await page.locator('[data-test=mcp-create]').click()
    await page.locator('.n-dropdown-option', { hasText: '手动配置' }).click()
    const editor = page.locator('[data-test=mcp-manual] .cm-content')
    await editor.waitFor()
    assert.match(await editor.textContent(), /server-name/)
    await editor.click()
    await page.keyboard.press('Control+A')
    await page.keyboard.insertText('[{"name":"x","command":"npx"}]')
    await page.locator('[data-test=manual-confirm]').click()
    await page.locator('[data-test=manual-error]', { hasText: '无法识别：需提供 mcpServers 对象，或单条 ' }).waitFor()
    assert.equal(p.count('POST', '/api/v1/mcp/servers'), 0)
  })
})

test('MCP: a catalogue entry is registered, started and bridged', { skip: !FAKE_MCP && 'the MCP test server is not built' }, async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    await openSettings(page)
    await page.getByText('尚未配置任何 MCP 服务器，点右上角「创建」从市场添加或手动配置').waitFor()
    await page.locator('[data-test=mcp-create]').click()
    await page.locator('.n-dropdown-option', { hasText: '从市场添加' }).click()
    const entry = page.locator('[data-test=catalog-fake]')
    await entry.waitFor()
    assert.equal(await page.locator('[data-test=catalog-source]').textContent(), '远端目录')
    await entry.getByRole('button', { name: '添加' }).click()
    await page.locator('.n-message', { hasText: `已安装并接入 ${isolated('fake')}（当前 1 个 MCP 工具）` }).waitFor()
    await entry.getByText('已安装').waitFor()
    const order = p.requests
      .filter((r) => r.method === 'POST' && new URL(r.url).pathname.startsWith('/api/v1/mcp/'))
      .map((r) => new URL(r.url).pathname)
    assert.deepEqual(order, ['/api/v1/mcp/servers', '/api/v1/mcp/servers/fake/start', '/api/v1/mcp/bridge'])
    assert.deepEqual(lastBody(p, '/api/v1/mcp/servers'), { mcpServers: { fake: { command: FAKE_MCP, args: [] } } })
    await page.keyboard.press('Escape')
    await page.locator('[data-test=mcp-row-fake] [data-test=mcp-state]', { hasText: '运行中' }).waitFor()
  })
})

test('MCP: a server with a long command and refused tools reads at 390, 683, 1024 and 1366 px: short rows, the name whole, no text over text', { skip: !FAKE_MCP && 'the MCP test server is not built' }, async (t) => {
  // The first two arguments are ignored by the test server; they make the command line long, with a
  // path to wrap. The others list two tools the bridge refuses: one that needs task-augmented calls,
  // one whose name has a blank.
  const args = ['--workspace', '/srv/projects/shared/knowledge-base/notes', '--task-tool', 'long-job', '--tool', 'bad name']
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    await openSettings(page)
    await page.locator('[data-test=mcp-create]').click()
    await page.locator('.n-dropdown-option', { hasText: '手动配置' }).click()
    const editor = page.locator('[data-test=mcp-manual] .cm-content')
    await editor.click()
    await page.keyboard.press('Control+A')
    // A second server, not started, whose name is wider than the name column's least width.
    const everything = { command: FAKE_MCP, args: ['-y', '@modelcontextprotocol/server-everything'], env: { API_KEY: 'x', OTHER_TOKEN: 'y' } }
    await page.keyboard.insertText(
      JSON.stringify({ mcpServers: { 'long-notes': { command: FAKE_MCP, args, env: { NOTES_TOKEN: 'x' } }, 'everything-env': everything } }),
    )
    await page.locator('[data-test=manual-confirm]').click()
    await page.locator('.n-message', { hasText: /^已添加 (?=.*long-notes)(?=.*everything-env)/ }).waitFor()
    const row = page.locator('[data-test=mcp-row-long-notes]')
    await row.getByRole('button', { name: '启动' }).click()
    await page.locator('.n-message', { hasText: isolated('long-notes') + ' 已启动；2 个工具未接入（原因见服务器列表）' }).waitFor()
    await row.locator('[data-test=mcp-state]', { hasText: '运行中' }).waitFor()
    await page.locator('[data-test=mcp-row-long-notes]', { hasText: [FAKE_MCP, ...args].join(' ') }).waitFor()
    // Under the server, each refused tool with its reason, in the order the server lists them: in
    // Chinese, the daemon's own text in the title.
    const refused = page.locator('[data-test=mcp-detail-long-notes]')
    assert.match(await refused.textContent(), /2 个工具未接入 Agent/)
    assert.deepEqual(await refused.locator('[data-test=mcp-refused-tool]').allInnerTexts(), [
      'bad name：工具名不合规：含空格',
      'long-job：只接受任务式调用（execution.taskSupport 为 "required"），而这里只做普通调用',
    ])
    assert.deepEqual(
      await refused.locator('[data-test=mcp-refused-tool]').evaluateAll((items) => items.map((li) => li.title)),
      ['mcp: invalid tool name "bad name": holds a blank', 'it requires task-augmented calls (execution.taskSupport "required")'],
    )
    const bridged = page.waitForResponse((r) => r.url().endsWith('/api/v1/mcp/bridge'))
    await page.locator('[data-test=mcp-bridge]').click()
    assert.equal((await (await bridged).json()).status, 'partial')
    await page.locator('.n-message', { hasText: /^已接入 \d+ 个 MCP 工具；2 个工具未接入（原因见服务器列表）$/ }).waitFor()
    for (const [width, height] of [
      [390, 844],
      [683, 768],
      [1024, 768],
      [1366, 768],
    ]) {
      await page.setViewportSize({ width, height })
      await page.locator(width < 768 ? '[data-test=menu-button]' : '.n-layout-sider').waitFor()
      const seen = await page.evaluate(() => {
        const box = (e) => {
          const r = e.getBoundingClientRect()
          return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }
        }
        // The boxes of the text each cell shows (a header's too), one per line of it.
        const texts = []
        const table = document.querySelector('[data-test=mcp-table]')
        for (const [cell, el] of [...table.querySelectorAll('th, td')].entries()) {
          const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT)
          for (let node = walker.nextNode(); node; node = walker.nextNode()) {
            if (!node.textContent.trim()) continue
            const range = document.createRange()
            range.selectNodeContents(node)
            for (const r of range.getClientRects()) {
              if (r.width > 0 && r.height > 0) texts.push({ cell, text: node.textContent.trim().slice(0, 24), left: r.left, right: r.right, top: r.top, bottom: r.bottom })
            }
          }
        }
        const rows = [...table.querySelectorAll('tbody tr')].map((tr) => ({
          name: tr.dataset.test,
          table: getComputedStyle(tr).display === 'table-row',
          height: tr.getBoundingClientRect().height,
          row: box(tr),
          cells: [...tr.children].map((td) => box(td)),
        }))
        const nameTextLines = {}
        for (const name of table.querySelectorAll('tbody .name')) {
          const range = document.createRange()
          range.selectNodeContents(name)
          nameTextLines[name.textContent] = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size
        }
        return { rows, texts, nameTextLines, card: box(table.closest('.n-card')), window: document.documentElement.clientWidth }
      })
      const where = `${width}: ${JSON.stringify(seen.rows)}`
      // Each name on one line: a hyphen is no place to break it while the command has room.
      for (const name of ['long-notes', 'everything-env']) assert.equal(seen.nameTextLines[name], 1, `${name}'s lines at ${width}`)
      for (const r of seen.rows) {
        assert.ok(r.height <= 200, `a row ${r.height} px tall at ${where}`)
        // Every cell (its border too) within its row, the actions' cell included; as a table row,
        // every cell's border where the row's is.
        for (const c of r.cells) {
          assert.ok(c.top >= r.row.top - 0.5 && c.bottom <= r.row.bottom + 0.5, `a cell leaves its row at ${where}`)
          if (r.table) assert.ok(Math.abs(c.bottom - r.row.bottom) <= 0.5, `a cell ends above its row at ${where}`)
        }
        assert.ok(r.row.right <= seen.card.right + 0.5 && r.row.right <= seen.window, `a row past the card at ${where}`)
      }
      // No two pieces of text of different cells on top of each other.
      const overlaps = []
      for (const [i, a] of seen.texts.entries()) {
        for (const b of seen.texts.slice(i + 1)) {
          if (a.cell === b.cell) continue
          const x = Math.min(a.right, b.right) - Math.max(a.left, b.left)
          const y = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top)
          if (x > 1 && y > 1) overlaps.push(`${a.text} / ${b.text}`)
        }
      }
      assert.deepEqual(overlaps, [], `${width}px`)
    }
    // Its stop and the removals, so the other tests meet the list as it was.
    await row.getByRole('button', { name: '停止' }).click()
    await row.locator('[data-test=mcp-state]', { hasText: '已停止' }).waitFor()
    for (const name of ['long-notes', 'everything-env']) {
      const r = page.locator(`[data-test=mcp-row-${name}]`)
      await r.getByRole('button', { name: '移除' }).click()
      await page.locator('.n-dialog').getByRole('button', { name: '移除' }).click()
      await r.waitFor({ state: 'detached' })
    }
  })
})

test('session: revoking shows the notice and the card then shows a new session', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    await openSettings(page)
    const id = page.locator('[data-test=session-id]')
    await page.locator('[data-test=session-state]', { hasText: '有效' }).waitFor()
    const first = await id.textContent()
    assert.match(first, /^[0-9a-f]{32}$/)
    const oldToken = await page.evaluate(() => localStorage.getItem('auth_token'))
    await page.waitForLoadState('networkidle')
    await page.locator('[data-test=session-revoke]').click()
    await page.locator('.n-dialog').getByText('撤销后当前 token 立即失效（下次请求自动重建会话）。确认撤销？').waitFor()
    await page.locator('.n-dialog').getByRole('button', { name: '撤销', exact: true }).click()
    await page.locator('.n-message', { hasText: '会话已撤销，下次请求将自动重新认证' }).waitFor()
    await page.waitForFunction((old) => {
      const t = document.querySelector('[data-test=session-id]')?.textContent ?? ''
      return /^[0-9a-f]{32}$/.test(t) && t !== old
    }, first)
    assert.equal(p.count('POST', '/api/v1/auth/revoke'), 1)
    assert.equal(p.count('POST', '/api/v1/auth/verify'), 2)
    const token = await page.evaluate(() => localStorage.getItem('auth_token'))
    assert.notEqual(token, oldToken)
    const refused = await fetch(daemon.url + '/api/v1/auth/session', { headers: { Authorization: 'Bearer ' + oldToken } })
    assert.equal(refused.status, 401)
  })
})

/**
 * Answers the page's calls of the API as the daemon's per-client limiter does
 * once another program on the same address has spent it (429, its words, no
 * wait named), for as long as refusing() says so; its refusals are kept out
 * of the faults by forgive().
 */
async function limitCalls(p, refusing) {
  await p.context.route(/\/api\/v1\//, (route) =>
    refusing()
      ? route.fulfill({ status: 429, contentType: 'text/plain; charset=utf-8', body: '{"error":"rate limit exceeded"}\n' })
      : route.fallback(),
  )
  return {
    forgive() {
      for (let i = p.faults.length - 1; i >= 0; i--) if (/^rate limited: [^ ]*\/api\/v1\//.test(p.faults[i])) p.faults.splice(i, 1)
    },
  }
}

/** A call of the API as the page's session, from an address of its own (never limited). */
async function asPage(page, method, path, body) {
  const token = await page.evaluate(() => localStorage.getItem('auth_token'))
  const r = await fetch(daemon.direct + '/api/v1' + path, {
    method,
    headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  assert.equal(r.status, 200, `${method} ${path}`)
  return r.json()
}

// The panels that save a record whole, each with the button that saves it (or opens its
// saving), and what its gate names; the system section's three panels share one read.
const WHOLE_RECORDS = [
  { what: '偏好', gate: '[data-test=panel-preferences] [data-test=record-gate]', save: '[data-test=preferences-save]' },
  { what: '模型服务商', gate: '[data-test=panel-providers] [data-test=record-gate]', save: '[data-test=provider-add]' },
  { what: '系统设置', gate: '[data-test=settings-page] > [data-test=record-gate]', save: null },
]

test('with the requests of this client refused for its limit, no panel saving a whole record can save: each says why in Chinese words with 重试, the chip says the daemon runs, nothing stored changes; after the wait 重试 loads and saving works', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    await openSettings(page)
    const original = await asPage(page, 'GET', '/memory/preferences')
    const stored = { blocked_tools: ['shell'], default_params: { lang: 'zh' }, custom_instructions: ['用中文回答'] }
    try {
      await asPage(page, 'PUT', '/memory/preferences', { ...stored, privacy_settings: { allow_trajectory_upload: false, allow_cloud_sync: true } })
      // What is stored, but for when it was last saved.
      const storedPrefs = async () => {
        const { last_edited: _, ...rest } = await asPage(page, 'GET', '/memory/preferences')
        return rest
      }
      const prefsBefore = await storedPrefs()
      const configBefore = await configText()
      await page.locator('.n-menu-item-content-header', { hasText: '仪表盘' }).click()
      await page.locator('[data-test=health-chip]', { hasText: '系统运行中' }).waitFor()

      let refusing = true
      const limit = await limitCalls(p, () => refusing)
      await page.locator('.n-menu-item-content-header', { hasText: '系统设置' }).click()
      const chip = page.locator('[data-test=health-chip]')
      for (const r of WHOLE_RECORDS) {
        const gate = page.locator(r.gate)
        await gate.locator('[data-test=record-error]', { hasText: `加载${r.what}失败：请求过于频繁，已被 daemon 限流，请稍后重试` }).waitFor()
        assert.equal(await gate.locator('[data-test=record-blocked]').textContent(), `${r.what}加载成功之前不能保存，以免覆盖已保存的内容。`)
        await gate.getByRole('button', { name: '重试' }).waitFor()
        if (r.save) assert.equal(await page.locator(r.save).isDisabled(), true, r.what)
      }
      for (const panel of ['memory', 'compress', 'media']) assert.equal(await page.locator(`[data-test=panel-${panel}]`).count(), 0, panel)
      assert.equal((await chip.textContent()).trim(), '请求受限 · 稍后自动恢复')
      assert.doesNotMatch(await page.locator('body').innerText(), /rate limit exceeded|连接异常/)

      // The user tries anyway: nothing goes out, nothing stored changes.
      await page.locator('[data-test=preferences-save]').click({ force: true })
      await page.locator('[data-test=provider-add]').click({ force: true })
      assert.equal(p.count('PUT', '/api/v1/memory/preferences'), 0)
      assert.equal(await page.locator('[data-test=provider-dialog]').count(), 0)
      assert.deepEqual(await storedPrefs(), prefsBefore)
      assert.equal(await configText(), configBefore)

      // The limit passes: the chip says so by itself, and 重试 loads each record.
      refusing = false
      await chip.filter({ hasText: '系统运行中' }).waitFor()
      for (const r of WHOLE_RECORDS) await page.locator(r.gate).getByRole('button', { name: '重试' }).click()
      const prefs = page.locator('[data-test=panel-preferences]')
      await prefs.locator('.n-tag', { hasText: 'shell' }).waitFor()
      assert.equal(await prefs.locator('input[placeholder="参数名"]').inputValue(), 'lang')
      assert.equal(await prefs.locator('textarea').inputValue(), '用中文回答')
      await page.locator('[data-test=provider-local]').waitFor()
      for (const panel of ['memory', 'compress', 'media']) await page.locator(`[data-test=panel-${panel}]`).waitFor()
      assert.equal(await page.locator('[data-test=record-gate]').count(), 0)
      assert.equal(await page.locator('[data-test=provider-add]').isDisabled(), false)
      await page.locator('[data-test=preferences-save]').click()
      await page.locator('.n-message', { hasText: '偏好已保存' }).waitFor()
      assert.deepEqual(await storedPrefs(), prefsBefore)
      limit.forgive()
    } finally {
      // The preferences as they were, so the other tests meet them so.
      await asPage(page, 'PUT', '/memory/preferences', original)
    }
  })
})

test('memory, media, secrets and preferences: saves, the index rebuild and the media probe', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    await openSettings(page)
    const memory = page.locator('[data-test=panel-memory]')
    await memory.locator('[data-test=semantic-status]', { hasText: '通道未启用：开启并填好嵌入模型后保存即可' }).waitFor()
    await memory.locator('.n-switch').nth(2).click()
    await memory.locator('input[placeholder="如 text-embedding-3-small"]').fill('emb-1')
    await memory.getByRole('button', { name: '保存记忆设置' }).click()
    await page.locator('.n-message', { hasText: '记忆设置已保存，立即生效' }).waitFor()
    assert.deepEqual(lastBody(p, '/api/v1/config/system').memory.semantic, {
      enabled: true,
      provider: '',
      model: 'emb-1',
      weight: 0.5,
      top_k: 0,
    })
    const rebuild = memory.locator('[data-test=semantic-rebuild]')
    assert.equal(await rebuild.isDisabled(), false)
    await rebuild.click()
    await page.locator('.n-message', { hasText: /已启动一轮索引核对|重建失败：semantic index refresh already running/ }).waitFor()

    const media = page.locator('[data-test=panel-media]')
    await media.locator('.n-switch').first().click()
    await media.locator('input[placeholder="https://…/v1"]').fill(model.url + '/v1')
    await media.locator('input[type=password]').fill('sk-media-key-000')
    await media.locator('[data-test=media-test]').click()
    const result = media.locator('[data-test=media-result]').first()
    await result.waitFor()
    assert.match(await media.locator('[data-test=media-result]').nth(1).textContent(), /^\s*video：视频生成未启用/)
    assert.match(await result.getAttribute('class'), /n-alert/)
    assert.match(await result.textContent(), /image · http:\/\/127\.0\.0\.1:\d+\/v1\/models：端点可达、鉴权通过，provider 列出 4 个模型/)
    const probe = model.requests.filter((r) => r.method === 'GET' && r.path === '/v1/models').pop()
    assert.equal(probe.auth, 'Bearer sk-media-key-000')
    assert.equal(JSON.parse(await configText()).media.api_key, 'sk-media-key-000')

    const secrets = page.locator('[data-test=panel-secrets]')
    await secrets.getByText('还没有密钥').waitFor()
    await secrets.getByRole('button', { name: '保存' }).click()
    await page.locator('.n-message', { hasText: '名字与密钥值都不能为空' }).waitFor()
    assert.equal(p.count('POST', '/api/v1/secrets'), 0)
    await secrets.locator('[data-test=secret-name] input').fill(' WEATHER_API_KEY ')
    await secrets.locator('[data-test=secret-value] input').fill('weather-secret-value')
    await secrets.getByRole('button', { name: '保存' }).click()
    await page.locator('.n-message', { hasText: '已保存（下次 MCP server 启动时生效）' }).waitFor()
    const row = secrets.locator('[data-test=secret-WEATHER_API_KEY]')
    await row.waitFor()
    assert.ok(!(await page.content()).includes('weather-secret-value'))

    const prefs = page.locator('[data-test=panel-preferences]')
    await prefs.getByRole('button', { name: '添加参数' }).click()
    await prefs.locator('input[placeholder="参数名"]').fill(' lang ')
    await prefs.locator('input[placeholder="默认值"]').fill('zh')
    await prefs.locator('textarea').fill(' 用中文回答 \n\n')
    await prefs.getByRole('button', { name: '保存偏好' }).click()
    await page.locator('.n-message', { hasText: '偏好已保存' }).waitFor()
    const sent = JSON.parse(p.requests.filter((r) => r.method === 'PUT' && r.url.endsWith('/api/v1/memory/preferences')).pop().body)
    assert.deepEqual([sent.default_params, sent.custom_instructions], [{ lang: 'zh' }, ['用中文回答']])
  })
})

for (const [width, height] of [
  [1024, 768],
  [1366, 768],
  [1920, 1080],
]) {
  test(`settings at ${width}×${height}: nothing scrolls sideways, every request stays on 127.0.0.1`, async (t) => {
    await withPage(
      t,
      browser,
      daemon,
      async (p) => {
        await openSettings(p.page)
        await p.page.locator('[data-test=session-state]', { hasText: '有效' }).waitFor()
        await p.page.locator('[data-test=semantic-status]').waitFor()
        const overflow = await p.page.evaluate(() => {
          const scrollers = [document.documentElement, ...document.querySelectorAll('.n-layout-scroll-container')]
          return scrollers.filter((e) => e.scrollWidth > e.clientWidth + 1).map((e) => `${e.className} ${e.scrollWidth}>${e.clientWidth}`)
        })
        assert.deepEqual(overflow, [])
        // The provider dialog too.
        await p.page.locator('[data-test=provider-add]').click()
        await p.page.locator('[data-test=preset-openai]').waitFor()
        const dialogOverflow = await p.page.evaluate(() => {
          const d = document.querySelector('[data-test=provider-dialog]')
          return d ? d.scrollWidth > d.clientWidth + 1 || d.getBoundingClientRect().right > innerWidth : true
        })
        assert.equal(dialogOverflow, false)
        for (const r of p.requests) assert.equal(new URL(r.url).hostname, '127.0.0.1', r.url)
      },
      { viewport: { width, height } },
    )
  })
}
