// The skills page and the skill detail dialog in chromium against a real
// daemon and a signed skill market on 127.0.0.1.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { mkdtemp, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { isolated, launchBrowser, startDaemon, withPage } from './harness.mjs'
import { startMarket } from './peers/market.mjs'

let daemon
let browser
let market

before(async () => {
  market = await startMarket([
    {
      name: 'weather',
      version: '1.2.0',
      author: 'Talven Lab',
      category: '工具',
      description: '查询天气',
      tags: ['天气'],
      displayName: '天气助手',
      skill: {
        name: 'weather-kit',
        description: '查询天气预报',
        version: '1.2.0',
        content: '先确认城市，再调用天气接口。',
        requires: { secrets: ['DEMO_TOKEN'] },
      },
    },
    // Two whose package host is slow (slowPackage below).
    ...['slow-notes', 'held-notes'].map((name) => ({
      name,
      version: '1.0.0',
      author: 'Talven Lab',
      description: '包下载很慢',
      skill: { name, description: '慢', version: '1.0.0', content: '慢慢来。' },
    })),
  ])
  daemon = await startDaemon({
    'config.json': JSON.stringify({ market: { base_url: market.url, verify_key_hex: market.verifyKeyHex } }),
  })
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await daemon?.close()
  await market?.close()
})

const toast = (page, text) => page.locator('.n-message', { hasText: text }).first()

test('an uploaded skill is listed, switched off and removed', async (t) => {
  const dir = await mkdtemp(join(tmpdir(), 'talven-skill-'))
  const file = join(dir, 'notes-helper.json')
  await writeFile(
    file,
    JSON.stringify({ name: 'notes-helper', description: '整理笔记', version: '0.3.0', tags: ['笔记'], content: '按日期整理。' }),
  )
  const empty = join(dir, 'empty.zip')
  // An empty ZIP archive: the end-of-central-directory record alone.
  await writeFile(empty, Buffer.from([0x50, 0x4b, 0x05, 0x06, ...new Array(18).fill(0)]))
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    await page.goto(daemon.url + '/skills')
    assert.equal(await page.locator('.page-title').textContent(), '技能管理')
    await page.locator('[data-state=empty]', { hasText: '还没有安装技能' }).waitFor()

    await page.locator('[data-test=skill-file]').setInputFiles(file)
    await toast(page, '已安装 1 个技能：' + isolated('notes-helper')).waitFor()
    const row = page.locator('tr[data-skill=notes-helper]')
    await row.waitFor()
    assert.match(await row.textContent(), /整理笔记.*0\.3\.0.*json.*笔记/)
    const upload = p.requests.find((r) => r.method === 'POST' && new URL(r.url).pathname === '/api/v1/skills')
    assert.ok(upload)

    // An archive with no skill in it: the daemon refuses it, the list stays.
    await page.locator('[data-test=skill-file]').setInputFiles(empty)
    await toast(page, /^安装失败：/).waitFor()

    await row.locator('[data-test=skill-switch][aria-checked=true]').click()
    await toast(page, isolated('notes-helper') + ' 已禁用').waitFor()
    await row.locator('[data-test=skill-switch][aria-checked=false]').waitFor()
    assert.ok(existsSync(join(daemon.root, 'skills', 'notes-helper.json')))

    await row.getByText('删除').click()
    await page.locator('.n-dialog', { hasText: '卸载技能 ' + isolated('notes-helper') }).waitFor()
    assert.match(await page.locator('.n-dialog').textContent(), /将删除 skills\/ 下的 \u2068notes-helper\.json\u2069 定义文件/)
    await page.locator('.n-dialog').getByRole('button', { name: '卸载' }).click()
    await toast(page, '已卸载 ' + isolated('notes-helper')).waitFor()
    await row.waitFor({ state: 'detached' })
    assert.ok(!existsSync(join(daemon.root, 'skills', 'notes-helper.json')))
  })
})

test('a signed market item installs, and its detail dialog fills the missing secret', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    await page.goto(daemon.url + '/skills?tab=market')
    await page.locator('[data-test=market-line]', { hasText: '官方云端目录：' + market.url }).waitFor()
    const item = page.locator('tr[data-market=weather]')
    await item.waitFor()
    assert.match(await item.textContent(), /天气助手.*v1\.2\.0.*查询天气.*Talven Lab.*工具/)

    // The market item's own detail.
    await item.getByText('查看').click()
    const dlg = page.locator('[data-test=skill-detail-market]')
    await dlg.waitFor()
    assert.match(await dlg.textContent(), /云端目录.*v1\.2\.0 · Talven Lab · 工具 · 装到本地后名为\s*weather-kit/)
    await page.keyboard.press('Escape')
    await dlg.waitFor({ state: 'detached' })

    await item.locator('[data-test=market-install]').click()
    await toast(page, `已从市场安装 ${isolated('weather')}（v1.2.0）`).waitFor()
    const row = page.locator('tr[data-skill=weather-kit]')
    await row.waitFor()
    assert.ok(market.requests.some((r) => r.url === '/packages/weather.json'))
    assert.equal(p.count('POST', '/api/v1/skills/market/install'), 1)

    await row.getByText('查看').click()
    assert.equal(await page.locator('[data-test=skill-detail-title]').textContent(), '天气助手')
    // Its file from the skills folder on; the whole path in its title.
    const file = page.locator('[data-test=skill-detail-file]')
    assert.equal(await file.textContent(), '技能目录/weather-kit.json')
    assert.match(await file.getAttribute('title'), /(^|\/)skills\/weather-kit\.json$/)
    const head = page.locator('[data-test=requirements-head]')
    await head.waitFor()
    assert.equal(await head.textContent(), '依赖（0/1 已就绪）')
    const req = page.locator('[data-test=requirement]')
    assert.match(await req.textContent(), /待配置\s*密钥 DEMO_TOKEN/)
    const input = req.locator('input[data-test=secret-input]')
    assert.equal(await input.getAttribute('type'), 'password')

    await req.getByRole('button', { name: '填入' }).click()
    await toast(page, '请先填入密钥值').waitFor()
    assert.equal(p.count('POST', '/api/v1/secrets'), 0)

    await input.fill('s3cret-value')
    await req.getByRole('button', { name: '填入' }).click()
    await toast(page, `已保存 ${isolated('DEMO_TOKEN')}（下次 MCP server 启动时生效）`).waitFor()
    await page.locator('[data-test=requirements-head]', { hasText: '依赖（1/1 已就绪）' }).waitFor()
    assert.match(await page.locator('[data-test=requirement]').textContent(), /已就绪\s*密钥 DEMO_TOKEN/)
    assert.equal(await page.locator('input[data-test=secret-input]').count(), 0)
    const post = p.requests.find((r) => r.method === 'POST' && new URL(r.url).pathname === '/api/v1/secrets')
    assert.deepEqual(JSON.parse(post.body), { name: 'DEMO_TOKEN', value: 's3cret-value' })
    assert.ok(!p.requests.some((r) => r.url.includes('s3cret-value')))
    await page.keyboard.press('Escape')

    // Installed now: the market row says so.
    await page.locator('.n-tabs-tab', { hasText: '技能市场' }).click()
    await item.getByText('已安装').waitFor()
  })
})

// The market tab, with every time-out of the console multiplied by `scale`
// (its test knob, set before it loads): a package host that waits t seconds
// then stands for one that waits t / scale.
async function openMarket(page, scale) {
  await page.addInitScript((s) => {
    window.__talvenTimeScale = s
  }, scale)
  await page.goto(daemon.url + '/skills?tab=market')
  await page.locator('[data-test=health-chip]', { hasText: '系统运行中' }).waitFor()
}

test('a market install whose package host takes 40 s installs: the console waits as long as the daemon does', async (t) => {
  // A tenth of every limit: 4 s of the host stand for 40 s, past the 30 s the console used to wait.
  const scale = 0.1
  let asked = 0
  market.slowPackage('slow-notes', () => {
    asked = Date.now()
    return new Promise((resolve) => setTimeout(resolve, 40000 * scale))
  })
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    await openMarket(page, scale)
    const item = page.locator('tr[data-market=slow-notes]')
    await item.locator('[data-test=market-install]').click()
    await toast(page, `已从市场安装 ${isolated('slow-notes')}（v1.0.0）`).waitFor()
    assert.ok(Date.now() - asked >= 40000 * scale)
    await page.locator('tr[data-skill=slow-notes]').waitFor()
    assert.equal(await page.locator('.n-message', { hasText: '失败' }).count(), 0)
    await page.locator('[data-test=health-chip]', { hasText: '系统运行中' }).waitFor()
  })
})

test('a market install past the console\'s time-out says 请求超时, and the daemon is not called unreachable', async (t) => {
  // A twentieth: the console gives up after 6.25 s of the host's silence.
  let release
  const released = new Promise((resolve) => (release = resolve))
  market.slowPackage('held-notes', () => released)
  try {
    await withPage(t, browser, daemon, async (p) => {
      const { page } = p
      await openMarket(page, 0.05)
      const item = page.locator('tr[data-market=held-notes]')
      await item.locator('[data-test=market-install]').click()
      await toast(page, `市场安装 ${isolated('held-notes')} 失败：请求超时`).waitFor()
      assert.equal(await page.locator('.n-message', { hasText: '无法连接服务器' }).count(), 0)
      // The chip follows every call (a call that got no answer marks the daemon unreachable at
      // once): one that ran out of time is no daemon gone.
      assert.equal((await page.locator('[data-test=health-chip]').textContent()).trim(), '系统运行中')
    })
  } finally {
    release()
  }
})

test('a skill with a long name keeps its switch and actions in view at 390, 683, 1024 and 1366 px', async (t) => {
  const name = 'customer-support-knowledge-base-assistant-with-escalation-rules'
  const dir = await mkdtemp(join(tmpdir(), 'talven-skill-'))
  const file = join(dir, 'long.json')
  await writeFile(
    file,
    JSON.stringify({ name, description: '回答客服问题，按规则升级到人工', version: '2.10.0', tags: ['客服', '知识库', '升级'], content: '先查知识库。' }),
  )
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    await page.goto(daemon.url + '/skills')
    await page.locator('[data-test=skill-file]').setInputFiles(file)
    const row = page.locator(`tr[data-skill="${name}"]`)
    await row.waitFor()
    assert.equal(await row.locator('[title]').first().getAttribute('title'), name)
    for (const [width, height] of [
      [390, 844],
      [683, 768],
      [1024, 768],
      [1366, 768],
    ]) {
      await page.setViewportSize({ width, height })
      const seen = await page.evaluate((skill) => {
        const tr = document.querySelector(`tr[data-skill="${skill}"]`)
        const wrap = tr.closest('.table-wrap')
        const box = (el) => {
          const r = el.getBoundingClientRect()
          return { left: r.left, right: r.right, width: r.width }
        }
        return {
          card: box(tr.closest('.n-card')),
          controls: [tr.querySelector('[data-test=skill-switch]'), ...tr.querySelectorAll('.ops button')].map(box),
          scrolls: wrap.scrollWidth > wrap.clientWidth + 1,
          window: document.documentElement.clientWidth,
        }
      }, name)
      assert.equal(seen.controls.length, 3, `${width}: ${JSON.stringify(seen)}`)
      for (const c of seen.controls) {
        assert.ok(c.width > 0 && c.left >= seen.card.left && c.right <= seen.card.right && c.right <= seen.window, `${width}: ${JSON.stringify(seen)}`)
      }
      assert.equal(seen.scrolls, false, `${width}: the table scrolls sideways`)
    }
  })
})

for (const [width, height] of [
  [1024, 768],
  [1366, 768],
  [1920, 1080],
]) {
  test(`skills page at ${width}×${height}: nothing scrolls sideways`, async (t) => {
    await withPage(
      t,
      browser,
      daemon,
      async (p) => {
        const { page } = p
        await page.goto(daemon.url + '/skills')
        await page.locator('[data-test=upload-skill]').waitFor()
        for (const tab of ['已安装', '技能市场']) {
          await page.locator('.n-tabs-tab', { hasText: tab }).first().click()
          await page.waitForLoadState('networkidle')
          const overflow = await page.evaluate(() =>
            [document.documentElement, ...document.querySelectorAll('.n-layout-scroll-container, .table-wrap')].some(
              (e) => e.scrollWidth > e.clientWidth + 1,
            ),
          )
          assert.equal(overflow, false, tab)
        }
      },
      { viewport: { width, height } },
    )
  })
}
