// The chat page's finer points against a real daemon with two providers, each
// a local model peer with its own file store: answers that mention raw-text
// tags shown whole, an image sent to the picked model's provider and never
// regenerated to the other, a stopped turn marked across a reload, a
// conversation deleted only when confirmed, and upload progress. Each test
// has a daemon of its own (the per-client rate limit).
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { eventually, isolated, launchBrowser, slowUploads, startDaemon, withPage } from './harness.mjs'
import { DONE, delta, startModelPeer } from './peers/chat.mjs'

let peer
let visionPeer
let browser

before(async () => {
  ;[peer, visionPeer] = await Promise.all([startModelPeer(), startModelPeer()])
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await peer?.close()
  await visionPeer?.close()
})

function config() {
  return JSON.stringify({
    models: [
      { name: 'local', provider: 'openai', endpoint: peer.url, api_key: 'sk-test', model: 'm-1', default: true },
      { name: 'vision', provider: 'qwen', endpoint: visionPeer.url, api_key: 'sk-test', model: 'm-2' },
    ],
  })
}

// A page of the chat on a daemon of its own, in the direct path.
async function withChat(t, fn, daemonOptions) {
  const daemon = await startDaemon({ 'config.json': config() }, daemonOptions)
  try {
    await withPage(t, browser, daemon, async (p) => {
      await p.page.addInitScript(() => {
        if (localStorage.getItem('talven_chat_prefs') === null) {
          localStorage.setItem('talven_chat_prefs', JSON.stringify({ useAgent: false, temperature: 0.7, maxTokens: 2048 }))
        }
      })
      await p.page.goto(daemon.url + '/chat')
      await p.page.locator('[data-test=chat-input]').waitFor()
      await p.page.locator('[data-test=model-pill]', { hasText: 'm-1' }).waitFor()
      await fn(p, daemon)
    })
  } finally {
    await daemon.close()
  }
}

async function say(page, text) {
  await page.locator('[data-test=chat-input]').fill(text)
  await page.locator('[data-test=chat-input]').press('Enter')
}

const finished = (page) => page.locator('[data-test=assistant-message][data-streaming=false]').last()

function streamBodies(p) {
  return p.requests.filter((r) => new URL(r.url).pathname === '/api/v1/chat/stream').map((r) => JSON.parse(r.body))
}

async function pickModel(page, label) {
  await page.locator('[data-test=model-picker]').click()
  await page.locator('.n-base-select-option', { hasText: label }).click()
  await page.locator('[data-test=model-pill]', { hasText: label }).waitFor()
}

// Each shown as it is written, one paragraph each.
const DECLARATIONS = [
  '声明 <?xml version="1.0"?> X',
  '段中 <![CDATA[段内文字]]> 之后',
  '<!DOCTYPE html>',
  '<![CDATA[整行的文字]]>',
  '句中 <table>表内文字</table> 句尾',
]

const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==',
  'base64',
)

test('an answer mentioning raw-text tags, paired or not, is shown whole; JSON keeps straight quotes', async (t) => {
  const tags = ['style', 'script', 'textarea', 'title', 'iframe', 'xmp', 'noscript', 'plaintext', 'select', 'form', 'object', 'template']
  // Each tag in a sentence (closed nowhere), then a paragraph that must survive it; then each
  // whole, in prose and on a line of its own.
  const whole = tags.flatMap((tag) => [`成对 <${tag}>${tag}-之间</${tag}> ${tag}-之后`, `<${tag}>${tag}-整行</${tag}>`])
  const answer =
    tags.map((tag) => `在 HTML 里用 <${tag}> 标签 ${tag}-句尾。\n\n第二段 ${tag}-后文`).join('\n\n') +
    '\n\n' +
    whole.join('\n\n') +
    '\n\n成对写法 <title>首页标题</title> 结束。\n\n<style>p { color: red }</style>\n\n' +
    '\n\n<style>\n段首标签 style-块\n\n' +
    '错误: {"code":"bad_request","message":"x"}\n\n' +
    DECLARATIONS.join('\n\n') +
    '\n\n| 列 | 列二 |\n|---|---|\n| 格内<ul><li>列表项</li></ul> | b |\n| <td> | 单元格 |\n| 结束 </table> 之后 | c |\n\n最后一段'
  peer.script('[tags]', [delta(answer), DONE])
  await withChat(t, async ({ page }) => {
    await say(page, '讲讲 HTML 标签 [tags]')
    const shown = finished(page).locator('[data-test=answer]')
    await shown.getByText('最后一段').waitFor()
    const text = await shown.textContent()
    for (const tag of tags) {
      assert.ok(text.includes(`<${tag}> 标签 ${tag}-句尾`), `${tag}: ${text}`)
      assert.ok(text.includes(`第二段 ${tag}-后文`), `${tag}: ${text}`)
    }
    for (const line of whole) assert.ok(text.includes(line), `${line}: ${text}`)
    // The prose around a whole one stays one paragraph.
    const split = await shown.locator('p').evaluateAll((ps) => ps.filter((p) => p.textContent.startsWith('成对 ')).map((p) => p.textContent))
    assert.deepEqual(split, whole.filter((l) => l.startsWith('成对 ')))
    assert.ok(text.includes('<style>') && text.includes('段首标签 style-块'), text)
    assert.ok(text.includes('成对写法 <title>首页标题</title> 结束。'), text)
    assert.ok(text.includes('<style>p { color: red }</style>'), text)
    assert.ok(text.includes('{"code":"bad_request","message":"x"}'), text)
    const elements = await page.locator('[data-test=messages]').evaluate(
      (root, names) => names.filter((n) => root.querySelector(n) !== null),
      tags,
    )
    assert.deepEqual(elements, [])
    // Declarations, processing instructions and CDATA, and a table in a sentence: text, each
    // sentence one paragraph; a list in a table cell stays a list, a table's tags in one are text.
    const paragraphs = await shown.locator('p').allTextContents()
    for (const line of DECLARATIONS) assert.ok(paragraphs.includes(line), `${line}: ${JSON.stringify(paragraphs)}`)
    assert.equal(await shown.locator('table').count(), 1)
    assert.equal(await shown.locator('td ul li').textContent(), '列表项')
    assert.deepEqual(await shown.locator('td').allTextContents(), ['格内列表项', 'b', '<td>', '单元格', '结束 </table> 之后', 'c'])
  })
})

test('an image for a non-default model goes to its provider, and the files dialog lists that provider', async (t) => {
  await withChat(t, async (p) => {
    const { page } = p
    await pickModel(page, 'm-2')
    const uploaded = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/v1/files' && r.method() === 'POST')
    await page.locator('[data-test=attach-input]').setInputFiles({ name: 'pic.png', mimeType: 'image/png', buffer: PNG })
    assert.equal(new URL((await uploaded).url()).searchParams.get('provider'), 'vision')
    await page.locator('[data-test=pending-image] >> text=上传中').waitFor({ state: 'detached' })
    await say(page, '看图 [image]')
    await finished(page).waitFor()
    const [body] = streamBodies(p)
    assert.equal(body.model, 'vision')
    assert.equal(body.files[0], visionPeer.files[visionPeer.files.length - 1].id)
    assert.equal(await page.locator('.n-message', { hasText: '上传失败' }).count(), 0)

    const listed = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/v1/files' && r.method() === 'GET')
    await page.locator('[data-test=open-files]').click()
    assert.equal(new URL((await listed).url()).searchParams.get('provider'), 'vision')
    await page.locator('[data-test=files-provider]', { hasText: 'vision' }).waitFor()
    await page.locator('[data-test=files]', { hasText: 'pic.png' }).waitFor()
  })
})

test('regenerating a turn with an image after a model switch warns instead of sending it to the other provider', async (t) => {
  await withChat(t, async (p) => {
    const { page } = p
    await page.locator('[data-test=attach-input]').setInputFiles({ name: 'dot.png', mimeType: 'image/png', buffer: PNG })
    await page.locator('[data-test=pending-image] >> text=上传中').waitFor({ state: 'detached' })
    await say(page, '看这张图 [image]')
    await finished(page).waitFor()
    const fileId = peer.files[peer.files.length - 1].id
    assert.deepEqual(streamBodies(p)[0].files, [fileId])
    const visionCalls = visionPeer.calls.length

    const warned = async () => {
      await page.locator('[data-test=regenerate]').click()
      await page.locator('.n-message', { hasText: `「${isolated('dot.png')}」上传给了 ${isolated('m-1')}，请换回该模型后再重新生成` }).waitFor()
      assert.equal(streamBodies(p).length, 1)
      assert.equal(await page.locator('[data-test=message-count]').textContent(), '2 条')
    }
    await pickModel(page, 'm-2')
    await warned()
    // The provider is stored with the turn.
    await page.reload()
    await finished(page).waitFor()
    await pickModel(page, 'm-2')
    await warned()

    // On its own model the turn goes again with its image.
    await pickModel(page, 'm-1')
    await page.locator('[data-test=regenerate]').click()
    await page.waitForFunction(() => window.__chatDiag?.end > 0)
    const again = streamBodies(p)[1]
    assert.equal(again.model, 'local')
    assert.deepEqual(again.files, [fileId])
    assert.equal(await page.locator('[data-test=message-count]').textContent(), '2 条')
    assert.equal(visionPeer.calls.length, visionCalls)

    // An image waiting to be sent, after a switch: the warning names the model as the picker does.
    await page.locator('[data-test=attach-input]').setInputFiles({ name: 'dot2.png', mimeType: 'image/png', buffer: PNG })
    await page.locator('[data-test=pending-image] >> text=上传中').waitFor({ state: 'detached' })
    await pickModel(page, 'm-2')
    await say(page, '再看这张')
    await page.locator('.n-message', { hasText: `「${isolated('dot2.png')}」上传给了 ${isolated('m-1')}，换了模型后请移除并重新添加` }).waitFor()
    assert.equal(streamBodies(p).length, 2)
  })
})

test('a six-column answer table at a phone\'s width scrolls sideways, keeps short cells on one line and breaks the others only between words', async (t) => {
  const table =
    '| 名称 | 地址 | 状态 | 负责人 | 更新时间 | 备注 |\n|---|---|---|---|---|---|\n' +
    '| 文档站点 | https://docs.example.invalid/guide/getting-started | online | Zhang Wei | 2026-11-20 10:30 | needs review before the next release |\n'
  peer.script('[table]', [delta('表格如下：\n\n' + table), DONE])
  await withChat(t, async ({ page }) => {
    await page.setViewportSize({ width: 390, height: 844 })
    await say(page, '列一张表 [table]')
    const answer = finished(page).locator('[data-test=answer]')
    await answer.locator('td', { hasText: 'needs review' }).waitFor()
    const seen = await answer.evaluate((root) => {
      const table = root.querySelector('table')
      // A line that ends between two letters or digits has cut a word.
      const broken = []
      const walker = document.createTreeWalker(table, NodeFilter.SHOW_TEXT)
      for (let text = walker.nextNode(); text; text = walker.nextNode()) {
        const cell = text.parentElement.closest('td, th')
        if (!cell) continue
        const top = (i) => {
          const range = document.createRange()
          range.setStart(text, i)
          range.setEnd(text, i + 1)
          return Math.round(range.getBoundingClientRect().top)
        }
        const s = text.textContent
        for (let i = 1; i < s.length; i++) {
          if (/[A-Za-z0-9]/.test(s[i - 1]) && /[A-Za-z0-9]/.test(s[i]) && top(i - 1) !== top(i)) broken.push(s)
          // A short cell, Chinese too, stays on one line.
          if (cell.textContent.length <= 12 && top(i - 1) !== top(i)) broken.push(s)
        }
      }
      const r = table.getBoundingClientRect()
      const a = root.getBoundingClientRect()
      return { broken, scrolls: table.scrollWidth > table.clientWidth + 1, inside: r.left >= a.left - 1 && r.right <= a.right + 1 }
    })
    assert.deepEqual(seen.broken, [])
    assert.equal(seen.scrolls, true)
    assert.equal(seen.inside, true)
  })
})

test('a stopped turn keeps what arrived and its mark, also after a reload', async (t) => {
  peer.script('[stop-mark]', [delta('写到一半'), { hold: 'stop-mark' }, delta('不该出现'), DONE])
  await withChat(t, async ({ page }) => {
    await say(page, '写长一点 [stop-mark]')
    await peer.reachedHold('stop-mark')
    await page.locator('[data-test=assistant-message]').last().getByText('写到一半').waitFor()
    await page.locator('[data-test=stop]').click()
    const answer = finished(page)
    await answer.locator('[data-test=stopped-mark]', { hasText: '已停止' }).waitFor()
    assert.equal((await answer.locator('[data-test=answer]').textContent()).trim(), '写到一半')
    await page.reload()
    const again = finished(page)
    await again.locator('[data-test=stopped-mark]', { hasText: '已停止' }).waitFor()
    assert.equal((await again.locator('[data-test=answer]').textContent()).trim(), '写到一半')
    // A finished turn has no mark.
    await say(page, '再来 [plain]')
    await page.locator('[data-test=assistant-message][data-streaming=false]').nth(1).waitFor()
    assert.equal(await page.locator('[data-test=stopped-mark]').count(), 1)
  })
  peer.release('stop-mark')
})

test('deleting a conversation asks first; cancelling keeps it', async (t) => {
  await withChat(t, async ({ page }) => {
    await say(page, '留下这段 [plain]')
    await finished(page).waitFor()
    const convs = page.locator('[data-test=conversation]')
    assert.equal(await convs.count(), 1)
    await convs.first().getByRole('button', { name: '删除会话' }).click()
    const dialog = page.locator('.n-dialog', { hasText: '删除「留下这段 [plain]」' })
    await dialog.waitFor()
    await dialog.getByRole('button', { name: '取消' }).click()
    await dialog.waitFor({ state: 'detached' })
    assert.equal(await convs.count(), 1)
    assert.match(await page.evaluate(() => localStorage.getItem('talven-conversations')), /留下这段/)

    await convs.first().getByRole('button', { name: '删除会话' }).click()
    await page.locator('.n-dialog').getByRole('button', { name: '删除' }).click()
    // The last one gone, a new empty one takes its place.
    await page.locator('[data-test=conversation]', { hasText: '新对话' }).waitFor()
    assert.equal(await convs.count(), 1)
    assert.doesNotMatch(await page.evaluate(() => localStorage.getItem('talven-conversations')), /留下这段/)
  })
})

test('a large attachment shows how much of it has been sent', async (t) => {
  await withChat(t, async ({ page, context }) => {
    await slowUploads(page, context)
    await page.evaluate(() => {
      const input = document.querySelector('[data-test=attach-input]')
      const dt = new DataTransfer()
      dt.items.add(new File([new Uint8Array(8 * 1024 * 1024)], 'clip.mp4', { type: 'video/mp4' }))
      input.files = dt.files
      input.dispatchEvent(new Event('change'))
    })
    const state = page.locator('[data-test=pending-file] [data-test=upload-state]')
    await state.filter({ hasText: /^上传中… \d+%$/ }).waitFor()
    await state.waitFor({ state: 'detached' })
    await page.locator('[data-test=pending-file]', { hasText: 'clip.mp4' }).waitFor()
  })
})

// The answer's text and the health chip's at the moment the answer is finished (read in one go).
async function failedAnswerAndChip(page) {
  const handle = await page.waitForFunction(() => {
    const done = document.querySelectorAll('[data-test=assistant-message][data-streaming=false] [data-test=answer]')
    const answer = done[done.length - 1]?.textContent ?? ''
    if (!answer.includes('⚠️ 请求失败')) return null
    return { answer: answer.trim(), chip: document.querySelector('[data-test=health-chip]').textContent.trim() }
  })
  return handle.jsonValue()
}

test('a turn sent to a stopped daemon fails in the console\'s words, and the chip says so at once', async (t) => {
  await withChat(t, async (p, daemon) => {
    const { page } = p
    await page.locator('[data-test=health-chip]', { hasText: '系统运行中' }).waitFor()
    await daemon.stop()
    await say(page, '还在吗')
    const seen = await failedAnswerAndChip(page)
    assert.deepEqual(seen, { answer: '⚠️ 请求失败: 无法连接服务器，请确认 daemon 已在运行', chip: '连接异常 · daemon 不可达' })
    await page.locator('.n-message', { hasText: '发送失败: 无法连接服务器，请确认 daemon 已在运行' }).waitFor()
    assert.doesNotMatch(await page.locator('body').innerText(), /Failed to fetch|network error/i)
  })
})

test('a turn the daemon refuses while it drains shows the daemon\'s own message, and the chip says it drains', async (t) => {
  // A run of the agent holds the drain open; the daemon's grace for it outlasts the test.
  peer.script('[drain-hold]', [delta('先等等'), { hold: 'drain-hold' }, DONE])
  await withChat(
    t,
    async (p, daemon) => {
      const { page } = p
      const token = await page.evaluate(() => localStorage.getItem('auth_token'))
      const headers = { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' }
      const held = fetch(daemon.direct + '/api/v1/chat/stream', {
        method: 'POST',
        headers,
        body: JSON.stringify({ message: 'hold [drain-hold]', use_agent: true }),
      }).then((r) => r.text())
      try {
        await peer.reachedHold('drain-hold')
        daemon.kill('SIGTERM')
        await eventually(
          async () => (await (await fetch(daemon.direct + '/api/v1/status', { headers })).json()).draining,
          true,
          'the daemon draining',
        )
        await say(page, '排空时发送')
        const seen = await failedAnswerAndChip(page)
        assert.deepEqual(seen, { answer: '⚠️ 请求失败: 服务正在排空以重启（暂不接新任务），请稍后重试', chip: '排空中 · 暂不接新任务' })
        await page.locator('.n-message', { hasText: '发送失败: 服务正在排空以重启（暂不接新任务），请稍后重试' }).waitFor()
        assert.doesNotMatch(await page.locator('body').innerText(), /HTTP 503|Service Unavailable/)
      } finally {
        // The held run keeps the drain open, and a second SIGTERM does nothing: whatever the
        // checks found, the run ends, so the daemon exits (closing it waits for that).
        peer.release('drain-hold')
      }
      await held
    },
    { args: ['-drain-timeout', '10m'] },
  )
})

test('with every chat place taken a turn is refused in Chinese words, and the chip still says the daemon runs', async (t) => {
  // Few open files: the daemon plans a handful of chat places, all taken by held streams.
  await withChat(
    t,
    async (p, daemon) => {
      const { page } = p
      const places = Number(/"gateway descriptor budget".*?"turns":(\d+)/.exec(daemon.log)?.[1])
      assert.ok(places >= 1 && places <= 8, 'chat places: ' + places)
      const token = await page.evaluate(() => localStorage.getItem('auth_token'))
      const headers = { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' }
      const marks = Array.from({ length: places }, (_, i) => `full-${i}`)
      for (const m of marks) peer.script(`[${m}]`, [delta('占位'), { hold: m }, DONE])
      const held = marks.map((m) =>
        fetch(daemon.direct + '/api/v1/chat/stream', {
          method: 'POST',
          headers,
          body: JSON.stringify({ message: `hold [${m}]`, use_agent: false }),
        }).then((r) => r.text()),
      )
      try {
        await Promise.all(marks.map((m) => peer.reachedHold(m)))
        await say(page, '满员时发送')
        const text = `同时进行的对话已满（上限 ${places} 个），请稍后重试`
        const seen = await failedAnswerAndChip(page)
        assert.deepEqual(seen, { answer: '⚠️ 请求失败: ' + text, chip: '系统运行中' })
        await page.locator('.n-message', { hasText: '发送失败: ' + text }).waitFor()
        assert.doesNotMatch(await page.locator('body').innerText(), /too many|HTTP 503/)
      } finally {
        for (const m of marks) peer.release(m)
      }
      await Promise.all(held)
    },
    { openFiles: 160 },
  )
})
