// The evolution, governance and network pages against one daemon: three
// like failures in its episodic memory and a model that answers the patch
// prompt, a webhook channel posting to a local receiver, a fresh node identity,
// and a plug-in folder where two files claim one name, one file is no module
// and one is named with a mark that reorders text.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { isolated, keepScreenshot, launchBrowser, overflowing, startDaemon, withPage } from './harness.mjs'
import { failureEpisodes, modelConfig, patchAnswer, startModelPeer, startReceiver } from './peers/pages.mjs'

let daemon
let browser
let model
let receiver

function leb(n) {
  const out = []
  do {
    let b = n & 0x7f
    n >>>= 7
    if (n) b |= 0x80
    out.push(b)
  } while (n)
  return Buffer.from(out)
}

/** An empty WebAssembly module whose metadata section names it (none: named by its file). */
function wasmModule(name) {
  const head = Buffer.from([0, 0x61, 0x73, 0x6d, 1, 0, 0, 0])
  if (name === undefined) return head
  const body = Buffer.concat([leb(8), Buffer.from('metadata'), Buffer.from(JSON.stringify({ name }))])
  return Buffer.concat([head, Buffer.from([0]), leb(body.length), body])
}

const REVERSED_FILE = 'rtl\u202egpj.wasm'

before(async () => {
  model = await startModelPeer({ other: patchAnswer() })
  receiver = await startReceiver()
  // The file names a port; the daemon is started with -port, which wins.
  const config = {
    ...modelConfig(model.url),
    server: { host: '127.0.0.1', port: 1 },
    channels: { webhooks: [{ name: 'ops', url: receiver.url }] },
  }
  const plugins = {
    'plugins/dup_a.wasm': wasmModule('dup'),
    'plugins/dup_b.wasm': wasmModule('dup'),
    'plugins/broken.wasm': 'not a module',
    ['plugins/' + REVERSED_FILE]: wasmModule(),
    'plugins/solo.wasm': wasmModule(),
  }
  // Relative to the daemon's working folder, which holds its data folder.
  daemon = await startDaemon({ 'config.json': JSON.stringify(config), ...failureEpisodes(), ...plugins }, { args: ['-plugins', 'data/plugins'] })
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await daemon?.close()
  await model?.close()
  await receiver?.close()
})

test('evolution: analysing shows the pattern and the pending proposal', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    await page.goto(daemon.url + '/evolution')
    await page.getByText('暂无失败模式').waitFor()
    await page.locator('[data-test=analyze]').click()
    await page.getByText('分析完成，发现 1 个失败模式').waitFor()
    const row = page.locator('[data-test=pattern-row]')
    await row.waitFor()
    const cells = await row.locator('td').allTextContents()
    assert.equal(cells[1], 'network')
    assert.equal(cells[2], '3')
    const proposal = page.locator('[data-test=proposal-row]')
    await proposal.waitFor()
    const pc = await proposal.locator('td').allTextContents()
    assert.match(pc[0], /^patch-/)
    assert.equal(pc[1], '自动修复失败模式 pattern-1：fix it')
    assert.equal(pc[2], 'skills/fix-note.md')
    assert.equal(await proposal.getByRole('button', { name: '审批部署' }).isEnabled(), true)
    assert.equal(p.count('POST', '/api/v1/evolution/analyze'), 1)
  })
})

const STRATEGY = JSON.stringify({
  id: 'confirm-me',
  name: '确认策略',
  goal: 'list what the agent can do',
  constraints: { require_confirm: true },
  steps: [{ id: 'a', action: { type: 'tool_call', tool: 'list_capabilities', params: {} } }],
})

test('governance: a strategy that needs confirmation runs after the 409 round', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    await page.goto(daemon.url + '/governance')
    await page.getByText('尚未装载策略（Agent 进化产出或云端同步后出现在此）').waitFor()
    await page.locator('[data-test=open-load]').click()
    const load = page.locator('[data-test=load-dialog]')
    await load.getByRole('button', { name: '装载' }).waitFor()
    assert.equal(await load.getByRole('button', { name: '装载' }).isDisabled(), true)
    await load.locator('textarea').fill('[1]')
    await load.getByRole('button', { name: '装载' }).click()
    await load.getByText('策略定义应为 JSON 对象').waitFor()
    await load.locator('textarea').fill(STRATEGY)
    await load.getByRole('button', { name: '装载' }).click()
    await page.getByText('策略已装载').waitFor()
    await load.waitFor({ state: 'detached' })
    const row = page.locator('[data-test=strategy-row]')
    await row.waitFor()
    assert.match(await row.textContent(), /确认策略.*local.*confirm-me · 1 步.*list what the agent can do/)

    await row.getByRole('button', { name: '执行' }).click()
    const run = page.locator('[data-test=run-dialog]')
    await run.getByText('执行策略：确认策略').waitFor()
    // Variables are checked in the browser.
    await run.locator('[data-test=run-vars] textarea').fill('{"a": 1}')
    await run.getByRole('button', { name: '执行' }).click()
    await run.locator('[data-test=run-error]', { hasText: '变量 a 应为字符串' }).waitFor()
    assert.equal(p.count('POST', '/api/v1/strategies/execute'), 0)
    await run.locator('[data-test=run-vars] textarea').fill('{"a": "x"}')
    await run.getByRole('button', { name: '执行' }).click()
    await run
      .locator('[data-test=run-confirm]', { hasText: 'strategy requires operator confirmation; retry with {"confirm": true}' })
      .waitFor()
    await run.getByRole('button', { name: '确认执行' }).click()
    await page.getByText('策略执行完成').waitFor()
    const result = JSON.parse(await run.locator('[data-test=run-result]').textContent())
    assert.equal(result.status, 'completed')
    const bodies = p.requests.filter((r) => new URL(r.url).pathname === '/api/v1/strategies/execute').map((r) => JSON.parse(r.body))
    assert.deepEqual(bodies, [
      { strategy_id: 'confirm-me', variables: { a: 'x' }, confirm: false },
      { strategy_id: 'confirm-me', variables: { a: 'x' }, confirm: true },
    ])
  })
})

test('governance: a channel send reaches the receiver and shows 已投递', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    await page.goto(daemon.url + '/governance')
    const row = page.locator('[data-test=channel-row]')
    await row.waitFor()
    assert.match(await row.textContent(), /^ops启用/)
    await row.getByRole('button', { name: '发送' }).click()
    const dialog = page.locator('[data-test=send-dialog]')
    await dialog.getByText('发送消息：ops').waitFor()
    assert.equal(await dialog.getByRole('button', { name: '发送' }).isDisabled(), true)
    await dialog.locator('[data-test=send-sender] input').fill('  alice  ')
    await dialog.locator('[data-test=send-text] textarea').fill('部署完成')
    await dialog.getByRole('button', { name: '发送' }).click()
    await page.getByText('已投递').waitFor()
    await receiver.waitFor(1)
    assert.equal(receiver.received[0].body.text, '部署完成')
    assert.equal(receiver.received[0].body.sender, 'alice')
    await page.locator('[data-test=channel-traffic]', { hasText: '0/0 · 1/0' }).waitFor()
    // The other sections loaded without a warning.
    assert.equal(await page.locator('[data-test=load-failures]').count(), 0)
    assert.match(await page.locator('[data-test=arbitrator]').textContent(), /缓存策略 \d+ 条/)
    assert.equal(await page.locator('[data-test=arbitrator-error]').count(), 0)
  })
})

test('governance: the cloud link says how its last exchange with the coordinator failed', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    // This daemon has no coordinator: the answer of one whose strategy syncs fail.
    const status = { status: 'degraded', cached_strategies: 2, last_error: 'strategy sync: coordinator answered 503' }
    await page.route('**/api/v1/arbitrator/status', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(status) }),
    )
    await page.goto(daemon.url + '/governance')
    const line = page.locator('[data-test=arbitrator] [data-test=arbitrator-error]')
    await line.waitFor()
    assert.equal(await line.innerText(), '最近一次与云端交换失败：strategy sync: coordinator answered 503')
  })
})

test('governance: the address the daemon listens on, the kernel table and the policy source in words', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    // Until the policies answer, neither their source nor their absence is
    // named ("" is the word of a kernel not wired).
    let answer
    const held = new Promise((resolve) => (answer = resolve))
    await page.route('**/api/v1/kernel/policies', (route) => held.then(() => route.continue()))
    await page.goto(daemon.url + '/governance')
    // Started with -port: the address it listens on, and the file's beside it.
    await page.locator('[data-test=listen-addr]', { hasText: `127.0.0.1:${daemon.port}` }).waitFor()
    const loading = await page.locator('[data-test=policies]').textContent()
    assert.match(loading, /策略来源：—/)
    assert.doesNotMatch(loading, /未接线|无策略/)
    answer()
    await page.locator('[data-test=policies] tbody tr').first().waitFor()
    assert.equal(await page.locator('[data-test=file-addr]').textContent(), 'config.json 中写的是 127.0.0.1:1')
    const levels = await page.locator('[data-test=policies] tbody tr td:nth-child(2)').allTextContents()
    assert.deepEqual([...new Set(levels)].sort(), ['受保护', '受控', '开放'].sort())
    const card = await page.locator('[data-test=policies]').textContent()
    assert.match(card, /策略来源：内置默认档（未创建 data\/policy\.json）/)
    assert.doesNotMatch(card, /protected|controlled|\bopen\b|file_missing/)
  })
})

test('governance: plug-in files the daemon refused are listed with why, their names made visible, at 390 and 1366 px', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    await page.goto(daemon.url + '/governance')
    const card = page.locator('[data-test=plugins]')
    // The list is in once the one plug-in that runs shows.
    await card.getByText('solo').waitFor()
    const refused = card.locator('[data-test=plugins-refused]')
    assert.equal(await refused.count(), 1, 'no word of the files refused: ' + (await card.textContent()))
    assert.match(await refused.textContent(), /^\s*4 个插件文件未加载/)
    assert.deepEqual(await card.locator('[data-test=plugin-row] bdi').allTextContents(), ['solo'])
    const entries = refused.locator('[data-test=plugin-refused-entry]')
    const lines = await entries.allInnerTexts()
    assert.equal(lines.length, 4, JSON.stringify(lines))
    assert.match(lines[0], /^broken\.wasm：不是可加载的 WebAssembly 模块：\S/)
    assert.deepEqual(lines.slice(1), [
      `dup_a.wasm：与 ${isolated('dup_b.wasm')} 声明同一个插件名 ${isolated('dup')}：同名的文件都不加载，直到只剩一个文件声明它`,
      `dup_b.wasm：与 ${isolated('dup_a.wasm')} 声明同一个插件名 ${isolated('dup')}：同名的文件都不加载，直到只剩一个文件声明它`,
      'rtl\\u202egpj.wasm：插件名不合规：含改变文字方向的不可见标记',
    ])
    assert.deepEqual(await entries.locator('bdi').allTextContents(), ['broken.wasm', 'dup_a.wasm', 'dup_b.wasm', 'rtl\\u202egpj.wasm'])
    // The daemon's own words, naming the files by their paths, in each title.
    const titles = await entries.evaluateAll((els) => els.map((e) => e.getAttribute('title')))
    assert.match(titles[1], /^plugin: .*\/dup_a\.wasm: name "dup" is claimed by .*\/dup_b\.wasm too$/)
    assert.match(titles[3], /: invalid name "rtl\\u202egpj": holds a mark that reorders text$/)
    for (const width of [390, 1366]) {
      await page.setViewportSize({ width, height: 844 })
      await page.waitForFunction((w) => innerWidth === w, width)
      assert.deepEqual(await overflowing(page, '[data-test=plugins]'), [], `at ${width} px`)
      await keepScreenshot(page, `plugins-refused-${width}`, card)
    }
  })
})

test('network: the identity card with a full green bar and the empty trust list', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    await page.goto(daemon.url + '/network')
    await page.locator('[data-test=trust-empty]').waitFor()
    const id = page.locator('[data-test=node-id]')
    await page.waitForFunction(() => document.querySelector('[data-test=node-id]')?.textContent !== '-')
    assert.ok((await id.textContent()).length > 8)
    assert.match(await page.locator('[data-test=public-key]').textContent(), /^[0-9a-f]{64}$/)
    const bar = await page.locator('[data-test=identity-bar]').evaluate((e) => ({
      width: e.getBoundingClientRect().width,
      track: e.parentElement.getBoundingClientRect().width,
      colour: getComputedStyle(e).backgroundColor,
    }))
    assert.equal(bar.colour, 'rgb(99, 226, 183)')
    assert.ok(bar.track > 0 && Math.abs(bar.width - bar.track) < 0.5, JSON.stringify(bar))
    assert.equal(await page.locator('[data-test=trust-row]').count(), 0)
  })
})

for (const [width, height] of [
  [1024, 768],
  [1366, 768],
  [1920, 1080],
]) {
  test(`evolution, governance and network at ${width}×${height} do not scroll sideways`, async (t) => {
    await withPage(
      t,
      browser,
      daemon,
      async (p) => {
        for (const [path, ready] of [
          ['/evolution', '[data-test=pattern-row]'],
          ['/governance', '[data-test=channel-row]'],
          ['/network', '[data-test=trust-empty]'],
        ]) {
          await p.page.goto(daemon.url + path)
          await p.page.locator(ready).first().waitFor()
          const overflow = await p.page.evaluate(() =>
            [document.documentElement, ...document.querySelectorAll('.n-layout-scroll-container, .tv-page')].some(
              (e) => e.scrollWidth > e.clientWidth + 1,
            ),
          )
          assert.equal(overflow, false, path)
        }
      },
      { viewport: { width, height } },
    )
  })
}
