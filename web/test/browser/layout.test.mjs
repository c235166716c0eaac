// Every page at a phone's width (390×844), half a laptop screen (683×768),
// a small laptop's (1024×768) and a laptop screen (1366×768), with content on
// it: nothing sticks out of the window (a table scrolls inside its card),
// titles stay on one line, the menu is a drawer below the breakpoint and the
// chat's composer spans the content. Each page runs against a daemon of its
// own, so the per-client rate limit of one daemon never meets the page loads
// of the whole file. With TALVEN_SCREENS set, a screenshot of each page at
// each width is saved there.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir } from 'node:fs/promises'
import { join } from 'node:path'
import { launchBrowser, overflowing, startDaemon, usageFixture, withPage } from './harness.mjs'
import { DENIED_PLAN, DENY_POLICY, failureEpisodes, patchAnswer, startModelPeer } from './peers/pages.mjs'

const WIDTHS = [
  [390, 844],
  [683, 768],
  [1024, 768],
  [1366, 768],
]
const MENU_DRAWER_BELOW = 768
const CHAT_LIST_DRAWER_BELOW = 1024
const SCREENS = process.env.TALVEN_SCREENS

let browser
let model

before(async () => {
  model = await startModelPeer({ plan: DENIED_PLAN, other: patchAnswer() })
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await model?.close()
})

async function daemonFiles() {
  const config = {
    models: [{ name: 'local', endpoint: model.url, api_key: 'sk-test', model: 'm-1', default: true }],
    channels: { webhooks: [{ name: 'ops-webhook', url: model.url + '/hook' }] },
  }
  return {
    'config.json': JSON.stringify(config),
    'policy.json': DENY_POLICY,
    'stats/usage.json': await usageFixture(),
    ...failureEpisodes(),
  }
}

// A conversation with the kinds of answer that are widest: a long code line,
// a long link, a wide table and a long unbroken word.
const WIDE_ANSWER =
  '下面是示例：\n\n```js\nconst answer = ' + JSON.stringify('x'.repeat(300)) + '\n```\n\n' +
  'https://example.invalid/' + 'a'.repeat(200) + '\n\n| 列 A | 列 B | 列 C |\n|---|---|---|\n| ' +
  '很长的单元格内容'.repeat(12) + ' | b | c |\n\n' + 'Supercalifragilistic'.repeat(10)
const CONVERSATIONS = JSON.stringify([
  {
    id: 'c1',
    title: '一段很长很长很长的会话标题，用来看标题是否截断',
    createdAt: Date.now(),
    messages: [
      { role: 'user', content: '给我看看宽的内容', timestamp: Date.now() },
      { role: 'assistant', content: WIDE_ANSWER, timestamp: Date.now() },
    ],
  },
])

// A call with the page's session (once its login has stored one).
async function signedFetch(page, path, init = {}) {
  await page.waitForFunction(() => localStorage.getItem('auth_token'))
  return page.evaluate(
    async ({ path, init }) => {
      const headers = { ...(init.headers ?? {}), Authorization: 'Bearer ' + localStorage.getItem('auth_token') }
      const r = await fetch(path, { ...init, headers })
      return { status: r.status, text: await r.text() }
    },
    { path, init },
  )
}

// What each page needs before it is looked at, and what shows it is drawn.
const PAGES = [
  {
    path: '',
    title: '仪表盘',
    async ready(page) {
      await page.locator('[data-test=today-tokens]', { hasText: '12.3k' }).waitFor()
    },
  },
  {
    path: 'chat',
    title: 'Agent 对话',
    async ready(page) {
      await page.locator('[data-test=assistant-message]').waitFor()
      await page.locator('[data-test=model-pill]', { hasText: 'm-1' }).waitFor()
    },
  },
  {
    path: 'skills',
    title: '技能管理',
    async ready(page) {
      const skill = { name: 'notes-helper', description: '整理笔记：按日期、主题与待办归档', version: '0.3.0', tags: ['笔记', '整理'], content: '按日期整理。' }
      const r = await signedFetch(page, '/api/v1/skills', {
        method: 'POST',
        headers: { 'Content-Type': 'application/octet-stream' },
        body: JSON.stringify(skill),
      })
      assert.equal(r.status, 200, r.text)
      await page.getByRole('button', { name: '刷新' }).first().click()
      await page.locator('[data-test=skills-table] [data-skill=notes-helper]').waitFor()
    },
  },
  {
    path: 'memory',
    title: '记忆系统',
    async ready(page) {
      await page.locator('[data-test=ep-list]').getByText('fetch the page').first().waitFor()
    },
  },
  {
    path: 'evolution',
    title: '进化日志',
    async ready(page) {
      await page.locator('[data-test=analyze]').click()
      await page.locator('[data-test=proposal-row]').waitFor()
    },
  },
  {
    path: 'audit',
    title: '策略审计',
    async ready(page) {
      await page.locator('[data-test=live-chip]', { hasText: '已连接' }).waitFor()
      const r = await signedFetch(page, '/api/v1/chat/stream', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ message: 'look around' }),
      })
      assert.equal(r.status, 200, r.text)
      await page.locator('[data-test=live-row]').nth(2).waitFor()
      // The stored log is written on the store's own thread: refresh until it shows the denials.
      for (let i = 0; (await page.locator('[data-test=stored-row]').count()) < 3; i++) {
        assert.ok(i < 200, 'the stored log did not show three records')
        const listed = page.waitForResponse((res) => res.url().includes('/api/v1/audit?'))
        await page.locator('[data-test=stored-refresh]').click()
        await listed
      }
    },
  },
  {
    path: 'governance',
    title: '治理面板',
    async ready(page) {
      await page.locator('[data-test=channel-row]').waitFor()
    },
  },
  {
    path: 'network',
    title: '节点网络',
    async ready(page) {
      await page.locator('[data-test=node-id]').filter({ hasNotText: /^-$/ }).waitFor()
    },
  },
  {
    path: 'settings',
    title: '系统设置',
    async ready(page) {
      await page.locator('[data-test=provider-local]').waitFor()
      await page.locator('[data-test=panel-media]').waitFor()
    },
  },
]

// Elements that reach past the window's sides (a scrolling box clips what it
// holds), titles that wrap, and a page that scrolls sideways.
async function layoutFaults(page) {
  const faults = await overflowing(page, 'body', { hiddenClips: false })
  const titles = await page.evaluate(() => {
    const wrapped = []
    for (const t of document.querySelectorAll('.page-title, .n-card-header__main, .title-text')) {
      const size = parseFloat(getComputedStyle(t).fontSize)
      if (t.getBoundingClientRect().height > size * 2.2) wrapped.push(`title on several lines: ${t.textContent.trim()}`)
    }
    return wrapped
  })
  return [...faults, ...titles].slice(0, 12)
}

async function screenshot(page, name, width, height) {
  if (!SCREENS) return
  await mkdir(SCREENS, { recursive: true })
  // The page scrolls inside its frame: grow the window to the content for a picture of all of it.
  const tall = await page.evaluate(() => {
    let h = 0
    for (const c of document.querySelectorAll('.n-layout-content, .n-layout-content .n-layout-scroll-container')) h = Math.max(h, c.scrollHeight)
    return h + 60
  })
  if (tall > height) await page.setViewportSize({ width, height: Math.min(tall, 8000) })
  await page.screenshot({ path: join(SCREENS, `${name || 'dashboard'}-${width}.png`) })
  await page.setViewportSize({ width, height })
}

// The frame follows a change of width on the window's next resize event: wait for it.
async function checkMenu(page, width, title) {
  if (width < MENU_DRAWER_BELOW) {
    await page.locator('[data-test=menu-button]').waitFor()
    assert.equal(await page.locator('.n-layout-sider').count(), 0, 'a side menu below the breakpoint')
    await page.locator('[data-test=menu-button]').click()
    const drawer = page.locator('[data-test=menu-drawer]')
    await drawer.waitFor()
    assert.equal(await drawer.locator('.n-menu-item').count(), 9)
    // It slides in from the left edge and stops inside the window.
    await page.waitForFunction(() => document.querySelector('.n-drawer')?.getBoundingClientRect().left >= 0)
    const box = await page.locator('.n-drawer').boundingBox()
    assert.ok(box && box.x >= 0 && box.x + box.width <= width, JSON.stringify(box))
    // Choosing an entry closes the drawer.
    await drawer.locator('.n-menu-item-content-header', { hasText: title }).click()
    await drawer.waitFor({ state: 'detached' })
  } else {
    await page.locator('.n-layout-sider').waitFor()
    assert.equal(await page.locator('[data-test=menu-button]').count(), 0)
  }
}

async function checkChat(page, width, height) {
  await page.locator(width < CHAT_LIST_DRAWER_BELOW ? '[data-test=open-conversations]' : '.side-col').waitFor()
  const boxes = await page.evaluate(() => {
    const box = (sel) => {
      const r = document.querySelector(sel)?.getBoundingClientRect()
      return r ? { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width } : null
    }
    return { composer: box('.composer'), input: box('[data-test=chat-input]'), main: box('.chat .main'), send: box('[data-test=send]') }
  })
  const { composer, input, main, send } = boxes
  for (const b of [composer, input, send]) {
    assert.ok(b && b.left >= 0 && b.right <= width && b.top >= 0 && b.bottom <= height, JSON.stringify(boxes))
  }
  assert.ok(Math.abs(composer.width - main.width) <= 1, 'the composer spans the content: ' + JSON.stringify(boxes))
  if (width <= 390) assert.ok(input.width >= 300, 'composer input ' + input.width)
  if (width < CHAT_LIST_DRAWER_BELOW) {
    assert.equal(await page.locator('.side-col').count(), 0)
    await page.locator('[data-test=open-conversations]').click()
    const drawer = page.locator('[data-test=conversation-drawer]')
    await drawer.locator('[data-test=conversation]').first().click()
    await drawer.waitFor({ state: 'detached' })
  } else {
    await page.locator('.side-col [data-test=conversations]').waitFor()
    assert.equal(await page.locator('[data-test=open-conversations]').count(), 0)
  }
}

for (const p of PAGES) {
  test(`${p.title} at 390, 683, 1024 and 1366 px: nothing leaves the window`, async (t) => {
    const daemon = await startDaemon(await daemonFiles())
    try {
      await withPage(
        t,
        browser,
        daemon,
        async ({ page }) => {
          await page.addInitScript((list) => {
            if (localStorage.getItem('talven-conversations') === null) localStorage.setItem('talven-conversations', list)
          }, CONVERSATIONS)
          await page.goto(daemon.url + '/' + p.path)
          await p.ready(page)
          for (const [width, height] of WIDTHS) {
            await page.setViewportSize({ width, height })
            await page.locator('.page-title', { hasText: p.title }).waitFor()
            await checkMenu(page, width, p.title)
            if (p.path === 'chat') await checkChat(page, width, height)
            assert.deepEqual(await layoutFaults(page), [], `${p.title} at ${width}×${height}`)
            await screenshot(page, p.path, width, height)
          }
        },
        { viewport: { width: WIDTHS[0][0], height: WIDTHS[0][1] } },
      )
    } finally {
      await daemon.close()
    }
  })
}
