// Finer points of the other pages, each against a daemon of its own (the
// per-client rate limit): the dashboard while the daemon is down, its hour
// chart's tick labels, audit cells that keep their words whole, settings
// switches at the input column, the provider dialog's notes, the strategy
// dialog's labels, workspace uploads at a phone's width (a hidden name, the
// progress, the details in view), and the frame when the daemon goes away.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { eventually, launchBrowser, settle, slowUploads, startDaemon, usageFixture, withPage } from './harness.mjs'
import { DENIED_PLAN, DENY_POLICY, startModelPeer } from './peers/pages.mjs'

let browser
let model

before(async () => {
  model = await startModelPeer({ plan: DENIED_PLAN })
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await model?.close()
})

async function withDaemon(t, files, fn, options) {
  const daemon = await startDaemon(files)
  try {
    await withPage(t, browser, daemon, (p) => fn(p, daemon), options)
  } finally {
    await daemon.close()
  }
}

const toast = (page, text) => page.locator('.n-message', { hasText: text }).first()

test('dashboard: with the daemon down the state says why, not that it is still reading', async (t) => {
  await withDaemon(t, { 'stats/usage.json': await usageFixture() }, async ({ page }, daemon) => {
    await page.goto(daemon.url + '/')
    await page.locator('[data-test=fig-state]', { hasText: '运行中' }).waitFor()
    await daemon.stop()
    await page.locator('[data-test=refresh]').click()
    await page.locator('[data-test=health-chip]', { hasText: '连接异常' }).waitFor()
    const state = page.locator('[data-test=fig-state]')
    await state.locator('.value', { hasText: '异常' }).waitFor()
    assert.equal(await state.locator('.sub').textContent(), '无法连接服务器，请确认 daemon 已在运行')
  })
})

test('dashboard: the hour chart ticks are the size of the other labels at every width', async (t) => {
  await withDaemon(t, { 'stats/usage.json': await usageFixture() }, async ({ page }, daemon) => {
    await page.goto(daemon.url + '/')
    await page.locator('[data-test=today-tokens]', { hasText: '12.3k' }).waitFor()
    for (const width of [390, 683, 1366]) {
      await page.setViewportSize({ width, height: 768 })
      // The size a tick is drawn at: its font size, scaled with the drawing when it is part of one.
      const sizes = await page.evaluate(() => {
        const label = parseFloat(getComputedStyle(document.querySelector('[data-test=fig-state] .label')).fontSize)
        const ticks = [...document.querySelectorAll('[data-test=hours] *')]
          .filter((e) => e.children.length === 0 && /^\d\d:00$/.test(e.textContent.trim()))
          .map((e) => ({
            text: e.textContent.trim(),
            size: parseFloat(getComputedStyle(e).fontSize) * (typeof e.getScreenCTM === 'function' ? e.getScreenCTM().a : 1),
          }))
        return { label, ticks }
      })
      assert.deepEqual(
        sizes.ticks.map((x) => x.text),
        ['00:00', '06:00', '12:00', '18:00'],
      )
      for (const x of sizes.ticks) assert.ok(x.size <= sizes.label && x.size >= 11, `${width}: ${JSON.stringify(sizes)}`)
    }
  })
})

test('audit: risk, kind and rule cells keep their words on one line', async (t) => {
  const files = {
    'config.json': JSON.stringify({ models: [{ name: 'local', endpoint: model.url, api_key: 'sk-test', model: 'm-1', default: true }] }),
    'policy.json': DENY_POLICY,
  }
  await withDaemon(t, files, async ({ page }, daemon) => {
    await page.goto(daemon.url + '/audit')
    await page.locator('[data-test=live-chip]', { hasText: '已连接' }).waitFor()
    const r = await page.evaluate(async () => {
      const res = await fetch('/api/v1/chat/stream', {
        method: 'POST',
        headers: { Authorization: 'Bearer ' + localStorage.getItem('auth_token'), 'Content-Type': 'application/json' },
        body: JSON.stringify({ message: 'look around' }),
      })
      await res.text()
      return res.status
    })
    assert.equal(r, 200)
    for (let i = 0; (await page.locator('[data-test=stored-row]').count()) < 3; i++) {
      assert.ok(i < 200, 'the stored log did not show three records')
      const listed = page.waitForResponse((res) => res.url().includes('/api/v1/audit?'))
      await page.locator('[data-test=stored-refresh]').click()
      await listed
    }
    for (const width of [1366, 1024, 683]) {
      await page.setViewportSize({ width, height: 768 })
      // The number of lines each cell's text takes.
      const lines = await page.evaluate(() => {
        const out = {}
        for (const row of document.querySelectorAll('[data-test=stored-row], [data-test=live-row]')) {
          for (const td of row.querySelectorAll('td')) {
            const text = td.textContent.trim()
            if (!/^(tool_call|agent|medium|high|low|list_files|tools:deny:list_files|not_in_allowlist)$/.test(text)) continue
            // Lines of its text: the tops of the text's boxes, those within a few pixels counted once.
            const tops = []
            const walker = document.createTreeWalker(td, NodeFilter.SHOW_TEXT)
            for (let node = walker.nextNode(); node; node = walker.nextNode()) {
              const range = document.createRange()
              range.selectNodeContents(node)
              for (const rect of range.getClientRects()) if (rect.width > 0) tops.push(rect.top)
            }
            tops.sort((x, y) => x - y)
            const count = tops.filter((top, i) => i === 0 || top - tops[i - 1] > 4).length
            out[text] = Math.max(out[text] ?? 0, count)
          }
        }
        return out
      })
      assert.ok(Object.keys(lines).includes('tools:deny:list_files'), JSON.stringify(lines))
      for (const [text, n] of Object.entries(lines)) assert.equal(n, 1, `${width}: ${text} on ${n} lines`)
    }
  })
})

test('settings: switches start at the input column; the custom provider note is said once', async (t) => {
  await withDaemon(t, {}, async ({ page }, daemon) => {
    await page.goto(daemon.url + '/settings')
    await page.locator('[data-test=panel-compress]').waitFor()
    await page.locator('[data-test=panel-media]').waitFor()
    for (const width of [1366, 390]) {
      await page.setViewportSize({ width, height: 800 })
      // Each label-and-control grid that holds a switch.
      const columns = await page.evaluate(() =>
        [
          ...new Set(
            [...document.querySelectorAll('[data-test=settings-page] .n-switch')]
              .map((x) => x.parentElement)
              .filter((e) => getComputedStyle(e).display === 'grid'),
          ),
        ].map((form) => {
          // A switch by its rail: that is what is drawn.
          const lefts = (sel, part) =>
            [...form.querySelectorAll(`:scope > ${sel}`)].map((e) => Math.round((e.querySelector(part) ?? e).getBoundingClientRect().left))
          return {
            switches: lefts('.n-switch', '.n-switch__rail'),
            inputs: lefts('.n-input, .n-input-number, .n-select, .n-slider, .n-dynamic-tags', ':scope'),
          }
        }),
      )
      const withBoth = columns.filter((c) => c.switches.length && c.inputs.length)
      assert.ok(withBoth.length >= 3, JSON.stringify(columns))
      for (const c of withBoth) {
        const column = c.inputs[0]
        assert.ok(c.inputs.every((x) => x === column), JSON.stringify(c))
        assert.ok(c.switches.every((x) => Math.abs(x - column) <= 1), `${width}: ${JSON.stringify(c)}`)
      }
    }
    await page.locator('[data-test=provider-add]').first().click()
    await page.locator('[data-test=preset-custom]').click()
    const notes = page.locator('[data-test=provider-note]')
    await notes.filter({ hasText: 'OpenAI 兼容' }).first().waitFor()
    await eventually(async () => (await notes.allTextContents()).join('\n').split('OpenAI 兼容').length - 1, 1, 'the custom provider note')
  })
})

test('governance: the strategy dialog keeps its labels apart from their values', async (t) => {
  const strategy = JSON.stringify({
    id: 'ui-s',
    name: '界面策略',
    goal: 'list what the agent can do',
    steps: [{ id: 'a', action: { type: 'tool_call', tool: 'list_capabilities', params: {} } }],
  })
  await withDaemon(t, {}, async ({ page }, daemon) => {
    await page.goto(daemon.url + '/governance')
    await page.locator('[data-test=open-load]').click()
    const load = page.locator('[data-test=load-dialog]')
    await load.locator('textarea').fill(strategy)
    await load.getByRole('button', { name: '装载' }).click()
    await load.waitFor({ state: 'detached' })
    await page.locator('[data-test=strategy-row]').getByRole('button', { name: '执行' }).click()
    const run = page.locator('[data-test=run-dialog]')
    await run.getByText('执行策略：界面策略').waitFor()
    // Measured once the dialog has scaled in.
    await settle(page)
    const rows = await run.locator('.kv').evaluateAll((kvs) =>
      kvs.map((kv) => {
        const [label, value] = kv.children
        const a = label.getBoundingClientRect()
        const b = value.getBoundingClientRect()
        return { label: label.textContent, value: value.textContent, gap: b.left - a.right }
      }),
    )
    assert.deepEqual(
      rows.map((r) => [r.label, r.value]),
      [
        ['策略 ID', 'ui-s'],
        ['步骤数', '1'],
      ],
    )
    for (const r of rows) assert.ok(r.gap >= 12, JSON.stringify(rows))
  })
})

test('workspace at a phone\'s width: a hidden name is refused plainly, a slow upload shows its progress move, the file\'s buttons are in view', async (t) => {
  await withDaemon(
    t,
    {},
    async ({ page, context }, daemon) => {
      await page.goto(daemon.url + '/memory')
      await page.locator('.n-tabs-tab', { hasText: '工作文件' }).first().click()
      await page.getByText('工作区还没有文件，点「上传」添加').waitFor()
      await page.locator('[data-test=ws-file]').setInputFiles({ name: '.env', mimeType: 'text/plain', buffer: Buffer.from('A=1') })
      await toast(page, '上传失败：workspace: ".env" 以“.”开头，会成为隐藏文件而不在工作区中显示，请改名后再上传').waitFor()
      await page.getByText('工作区还没有文件，点「上传」添加').waitFor()

      await slowUploads(page, context)
      await page.locator('[data-test=ws-file]').setInputFiles({ name: 'big.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(8 * 1024 * 1024, 1) })
      // Strictly between 0 and 100 per cent, with some bytes sent.
      await page
        .locator('[data-test=ws-progress]', { hasText: /^正在上传 \u2068big\.bin\u2069：[1-9]\d?%（(?!0 B)[\d.]+ (B|KB|MB) \/ 8\.0 MB）$/ })
        .waitFor()
      await toast(page, '已上传 1 个文件').waitFor()
      await page.locator('[data-path="big.bin"]').waitFor()
      assert.equal(await page.locator('[data-test=ws-progress]').count(), 0)

      // The tree is as tall as its one file, so the details under it are on the first screen.
      await page.locator('[data-path="big.bin"]').click()
      for (const button of ['ws-download', 'ws-delete']) {
        const box = await page.locator(`[data-test=${button}]`).boundingBox()
        assert.ok(box && box.y >= 0 && box.y + box.height <= 844, button + ' ' + JSON.stringify(box))
      }
    },
    { viewport: { width: 390, height: 844 } },
  )
})

test('frame: with the daemon gone the chip says so unasked, and a page not loaded yet offers a retry', async (t) => {
  await withDaemon(t, {}, async ({ page }, daemon) => {
    const chip = page.locator('[data-test=health-chip]')
    await page.clock.install()
    await page.goto(daemon.url + '/memory')
    await chip.filter({ hasText: '系统运行中' }).waitFor()
    await daemon.stop()
    // Nothing on the page calls the daemon: the periodic check finds it gone.
    await page.clock.fastForward('00:31')
    await chip.filter({ hasText: '连接异常 · daemon 不可达' }).waitFor()

    await page.locator('.n-menu-item-content', { hasText: '策略审计' }).click()
    const failed = page.locator('[data-test=page-load-error]')
    await failed.filter({ hasText: '「策略审计」页面加载失败：无法连接服务器，请确认 daemon 已在运行' }).waitFor()
    assert.equal(await page.locator('.page-title').textContent(), '记忆系统')

    await daemon.start()
    await failed.getByRole('button', { name: '重试' }).click()
    await page.locator('.page-title', { hasText: '策略审计' }).waitFor()
    await page.locator('[data-test=stored-stats]').waitFor()
    await chip.filter({ hasText: '系统运行中' }).waitFor()
    // The error toast leaves with its animation: wait for it to be gone.
    await failed.waitFor({ state: 'detached' })
  })
})
