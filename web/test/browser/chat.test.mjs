// The chat page in chromium against a real daemon whose model provider is a
// local peer: streaming on both paths, sanitising, stop, reload, tool
// traces, compression, attachments, the skills menu, files and export.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { readFile } from 'node:fs/promises'
import { eventually, isolated, launchBrowser, startDaemon, withPage } from './harness.mjs'
import { DONE, delta, peerConfig, startModelPeer } from './peers/chat.mjs'

let peer
let daemon
// The agent-path tests run against a daemon of their own: each daemon has its
// own per-client rate limit, and one file of page loads would exhaust it.
let agentDaemon
let browser

before(async () => {
  peer = await startModelPeer()
  // A low fold threshold so that the second agent turn compresses the first.
  const config = peerConfig(peer, { compress: { trigger_chars: 500, keep_recent: 2 } })
  ;[daemon, agentDaemon] = await Promise.all([
    startDaemon({ 'config.json': config }),
    startDaemon({ 'config.json': config, 'episodes/2026-11-20.jsonl': OLD_EPISODE + '\n' }),
  ])
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await daemon?.close()
  await agentDaemon?.close()
  await peer?.close()
})

// An episode as earlier daemons stored a turn with two workspace files: the
// model's input with its attachment block, cut to 80 characters.
const OLD_EPISODE = JSON.stringify({
  id: 'ep-old',
  task_desc:
    '比较这两个文件\n\n【附件】以下文件已由用户上传到工作区（相对路径即下方路径，可直接用 read_file 读取）：\n- docs/a.pdf\n- b.xlsx\n处理要…',
  status: 'success',
  timestamp: '2026-11-20T08:00:00Z',
  duration: 1_000_000_000,
})

const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==',
  'base64',
)

// The preferences are in place before the page's first load: every console
// file counts against the daemon's per-client rate limit, so a test loads
// the page no more often than it must.
async function openChat(page, { agent = false } = {}) {
  await page.addInitScript((useAgent) => {
    if (localStorage.getItem('talven_chat_prefs') === null) {
      localStorage.setItem('talven_chat_prefs', JSON.stringify({ useAgent, temperature: 0.7, maxTokens: 2048 }))
    }
  }, agent)
  await page.goto((agent ? agentDaemon : daemon).url + '/chat')
  await page.locator('[data-test=chat-input]').waitFor()
  // The provider list has replaced the starting option.
  await page.locator('[data-test=model-pill]', { hasText: 'm-1' }).waitFor()
}

async function say(page, text) {
  await page.locator('[data-test=chat-input]').fill(text)
  await page.locator('[data-test=chat-input]').press('Enter')
}

const lastAnswer = (page) => page.locator('[data-test=assistant-message]').last()
const finished = (page) => page.locator('[data-test=assistant-message][data-streaming=false]').last()

function streamBodies(p) {
  return p.requests.filter((r) => new URL(r.url).pathname === '/api/v1/chat/stream').map((r) => JSON.parse(r.body))
}
function stopBodies(p) {
  return p.requests.filter((r) => new URL(r.url).pathname === '/api/v1/chat/stop').map((r) => r.body)
}

test('direct path: a split character and frame, then bold text; the title survives a reload', async (t) => {
  const bytes = Buffer.from(delta('你好'))
  const mid = bytes.indexOf(Buffer.from('好')) + 1 // inside the character
  const bold = delta('**世界**')
  peer.script('[split]', [
    bytes.subarray(0, mid),
    bytes.subarray(mid),
    { hold: 'split' },
    bold.slice(0, 20),
    bold.slice(20),
    DONE,
  ])
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    await openChat(page)
    await say(page, '问候一下 [split]')
    await peer.reachedHold('split')
    const answer = lastAnswer(page).locator('[data-test=answer]')
    await answer.getByText('你好').waitFor()
    assert.equal(await answer.locator('strong').count(), 0)
    await page.getByText('正在生成…').waitFor()
    peer.release('split')
    await finished(page).locator('strong', { hasText: '世界' }).waitFor()
    assert.equal((await finished(page).locator('[data-test=answer]').textContent()).trim(), '你好世界')
    const [body] = streamBodies(p)
    assert.equal(body.use_agent, false)
    assert.equal(body.model, 'local')
    assert.deepEqual(body.history, [])

    await page.reload()
    await page.locator('[data-test=conversation]', { hasText: '问候一下 [split]' }).waitFor()
    await finished(page).locator('strong', { hasText: '世界' }).waitFor()
    assert.equal(await page.locator('[data-test=message-count]').textContent(), '2 条')
    // The next turn carries the earlier ones as history.
    await say(page, 'again')
    await page.locator('[data-test=assistant-message][data-streaming=false]').nth(1).waitFor()
    assert.deepEqual(streamBodies(p)[1].history, [
      { role: 'user', content: '问候一下 [split]' },
      { role: 'assistant', content: '你好**世界**' },
    ])
    // Regenerating the second answer sends the second user text again in its place.
    await page.locator('[data-test=regenerate]').nth(1).click()
    await page.waitForFunction(() => window.__chatDiag?.end > 0 && document.querySelectorAll('[data-test=assistant-message][data-streaming=false]').length === 2)
    const third = streamBodies(p)[2]
    assert.equal(third.message, 'again')
    assert.deepEqual(third.history, streamBodies(p)[1].history)
    assert.equal(await page.locator('[data-test=message-count]').textContent(), '4 条')
  })
})

test('direct path: hostile HTML is sanitised and an external image is only its alt text', async (t) => {
  const hostile =
    '<img src=x onerror="window.__x=1"><a href="javascript:window.__x=2">x</a><script>window.__x=3</script>' +
    '<form><input name=q value=leak></form><object data="x">obj</object>\n\n' +
    '![a](https://img.invalid/x.png) [ok](https://example.invalid/) [mail](mailto:a@b.c) <a href="data:text/html,hi">bad</a>'
  peer.script('[hostile]', [delta(hostile), DONE])
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    await openChat(page)
    await say(page, 'show me [hostile] <img src=x onerror="window.__x=4">')
    const answer = finished(page).locator('[data-test=answer]')
    await answer.getByText('x', { exact: true }).waitFor()
    const seen = await page.evaluate(() => {
      const root = document.querySelector('[data-test=messages]')
      return {
        x: window.__x,
        onerror: root.querySelectorAll('[onerror]').length,
        script: root.querySelectorAll('script').length,
        form: root.querySelectorAll('form, input, object, embed').length,
        hrefs: [...root.querySelectorAll('a')].map((a) => [a.getAttribute('href'), a.getAttribute('rel'), a.getAttribute('target')]),
        imgs: [...root.querySelectorAll('img')].map((i) => i.getAttribute('src')),
        text: root.querySelector('[data-test=assistant-message] [data-test=answer]').textContent,
      }
    })
    assert.equal(seen.x, undefined)
    assert.equal(seen.onerror, 0)
    assert.equal(seen.script, 0)
    assert.equal(seen.form, 0)
    // The form and object tags are shown as text with the object's words; the input is dropped whole.
    assert.ok(!seen.text.includes('leak'), seen.text)
    assert.ok(seen.text.includes('<form></form><object data="x">obj</object>'), seen.text)
    assert.deepEqual(seen.hrefs, [
      [null, null, null],
      ['https://example.invalid/', 'noopener noreferrer', '_blank'],
      ['mailto:a@b.c', 'noopener noreferrer', '_blank'],
      [null, null, null],
    ])
    assert.ok(seen.imgs.every((s) => s === 'x'), JSON.stringify(seen.imgs))
    assert.match(seen.text, /\ba ok mail bad/)
    assert.ok(!p.requests.some((r) => r.url.includes('img.invalid')))
  })
})

test('direct path: an upstream cut keeps the partial text and the error note', async (t) => {
  peer.script('[cut]', [delta('部分回答'), { cut: true }])
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    await openChat(page)
    await say(page, 'cut me [cut]')
    const answer = finished(page).locator('[data-test=answer]')
    await answer.getByText(/⚠️ 错误: /).waitFor()
    assert.match(await answer.textContent(), /^部分回答\s*⚠️ 错误: /)
    await page.locator('.n-message', { hasText: '发送失败: ' }).waitFor()
  })
})

test('direct path: Stop aborts, keeps the partial text, and the provider sees its client leave', async (t) => {
  peer.script('[stop-direct]', [delta('已经写了一半'), { hold: 'stop-direct' }, delta('不该出现'), DONE])
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    await openChat(page)
    await say(page, 'long answer [stop-direct]')
    await peer.reachedHold('stop-direct')
    await lastAnswer(page).getByText('已经写了一半').waitFor()
    const left = peer.clientLeft('[stop-direct]')
    await page.locator('[data-test=stop]').click()
    await page.locator('.n-message', { hasText: '已停止生成' }).waitFor()
    await left
    const answer = finished(page).locator('[data-test=answer]')
    assert.equal((await answer.textContent()).trim(), '已经写了一半')
    assert.deepEqual(stopBodies(p), [])
    assert.equal(await page.locator('[data-test=chat-input]').isDisabled(), false)
  })
})

test('agent path: tool calls with results, the plan and the compression line', async (t) => {
  const long = '这是一段很长的背景说明。'.repeat(60)
  peer.script('[agent-tools]', [delta('工具都看过了'), DONE])
  await withPage(t, browser, agentDaemon, async (p) => {
    const { page } = p
    await openChat(page, { agent: true })
    await say(page, long)
    await page.locator('[data-test=assistant-message][data-streaming=false]').first().waitFor()
    await say(page, '[tools] [agent-tools] 看看环境')
    const answer = page.locator('[data-test=assistant-message][data-streaming=false]').nth(1)
    await answer.getByText('工具都看过了').waitFor()
    // A finished answer shows its sections folded, and a section first seen
    // folded is drawn only once opened (the tool frames can come with the
    // last frame of a busy stream): open it as a reader would.
    await answer.getByText(/工具调用 · 2 次/).click()
    const traces = answer.locator('[data-test=tool-trace]')
    await traces.nth(1).waitFor()
    assert.equal(await traces.count(), 2)
    assert.match(await traces.nth(0).textContent(), /list_capabilities\s*已完成/)
    assert.match(await traces.nth(1).textContent(), /list_dir\s*已完成.*"path":"\."/s)
    for (let i = 0; i < 2; i++) assert.notEqual((await traces.nth(i).locator('[data-test=tool-result]').textContent()).trim(), '等待返回…')
    const compress = await answer.getByText(/上下文压缩 · 已折叠 \d+ 条（≈\d+ → \d+ token）/).textContent()
    assert.ok(compress)
    await answer.getByText(/上下文压缩/).click()
    await answer.locator('[data-test=compress-line]', { hasText: /摘要 \d+ 字 · 正文长度触发 · 抽取式摘要/ }).waitFor()
    assert.equal(streamBodies(p)[1].use_agent, true)
  })
})

test('agent path: Stop with the run id known stops the run', async (t) => {
  peer.script('[stop-known]', [delta('开头'), { hold: 'stop-known' }, DONE])
  await withPage(t, browser, agentDaemon, async (p) => {
    const { page } = p
    await openChat(page, { agent: true })
    await say(page, 'work [stop-known]')
    await peer.reachedHold('stop-known')
    await lastAnswer(page).getByText('开头').waitFor()
    await page.locator('[data-test=stop]').click()
    await page.locator('.n-message', { hasText: '已停止生成' }).waitFor()
    await finished(page).waitFor()
    const stops = stopBodies(p)
    assert.equal(stops.length, 1)
    assert.match(JSON.parse(stops[0]).run_id, /\S/)
  })
})

test('agent path: Stop before the run id is known stops only this run', async (t) => {
  peer.script('[other-tab]', [delta('另一个标签页'), { hold: 'other-tab' }, delta('继续到结束'), DONE])
  peer.script('[held-tab]', [delta('不会很长'), { hold: 'held-tab' }, DONE])
  await withPage(t, browser, agentDaemon, async (other) => {
    await openChat(other.page, { agent: true })
    await say(other.page, 'second run [other-tab]')
    await peer.reachedHold('other-tab')

    await withPage(t, browser, agentDaemon, async (p) => {
      const { page } = p
      await openChat(page, { agent: true })
      let held
      const routed = new Promise((resolve) => (held = resolve))
      await page.route('**/api/v1/chat/stream', (route) => held(route))
      await say(page, 'first run [held-tab]')
      const route = await routed
      await page.locator('[data-test=stop]').click()
      // Nothing is sent while the id is unknown.
      assert.deepEqual(stopBodies(p), [])
      const stopped = page.waitForRequest((r) => r.url().endsWith('/api/v1/chat/stop'))
      await route.continue()
      const req = await stopped
      const runId = JSON.parse(req.postData()).run_id
      assert.match(runId, /\S/)
      await page.locator('.n-message', { hasText: '已停止生成' }).waitFor()
      await finished(page).waitFor()
      // Every stop named this run (a second one only when the first came before the run was registered).
      const stops = stopBodies(p).map((b) => JSON.parse(b).run_id)
      assert.ok(stops.length >= 1 && stops.every((id) => id === runId), JSON.stringify(stops))
    })

    peer.release('other-tab')
    const answer = finished(other.page).locator('[data-test=answer]')
    await answer.getByText('另一个标签页继续到结束').waitFor()
    assert.ok(!(await finished(other.page).textContent()).includes('⚠️'))
    assert.equal(await other.page.locator('.n-message', { hasText: '已停止生成' }).count(), 0)
  })
})

test('attachments: refused before upload, an image uploaded to the provider, files listed, export', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    await openChat(page)
    const uploads = () => p.count('POST', '/api/v1/files') + p.count('POST', '/api/v1/workspace/upload')
    // Over 64 MiB and a refused type: warned, nothing sent.
    await page.evaluate(() => {
      const input = document.querySelector('[data-test=attach-input]')
      const dt = new DataTransfer()
      dt.items.add(new File([new Uint8Array(64 * 1024 * 1024 + 1)], 'big.png', { type: 'image/png' }))
      dt.items.add(new File(['hello'], 'notes.txt', { type: 'text/plain' }))
      input.files = dt.files
      input.dispatchEvent(new Event('change'))
    })
    await page.locator('.n-message', { hasText: `「${isolated('big.png')}」超过 64 MiB，无法上传` }).waitFor()
    await page.locator('.n-message', { hasText: `「${isolated('notes.txt')}」不在支持的附件类型内` }).waitFor()
    assert.equal(uploads(), 0)
    assert.equal(await page.locator('[data-test=pending-image], [data-test=pending-file]').count(), 0)

    await page.locator('[data-test=attach-input]').setInputFiles({ name: 'dot.png', mimeType: 'image/png', buffer: PNG })
    await page.locator('[data-test=pending-image]', { hasText: 'dot.png' }).waitFor()
    await page.locator('[data-test=pending-image] >> text=上传中…').waitFor({ state: 'detached' })
    assert.equal(await page.locator('[data-test=pending-image] >> text=失败').count(), 0, await page.locator('.n-message').allTextContents().then(String))
    await say(page, '看图 [image]')
    await finished(page).waitFor()
    const body = streamBodies(p)[0]
    assert.equal(body.files.length, 1)
    assert.equal(body.files[0], peer.files[peer.files.length - 1].id)
    await page.locator('[data-test=attachment-chip]', { hasText: 'dot.png' }).waitFor()

    await page.locator('[data-test=open-files]').click()
    await page.locator('[data-test=files]', { hasText: 'dot.png' }).waitFor()
    await page.getByText(/共 \d+ 个（显示最近 \d+ 个）/).waitFor()
    await page.locator('.n-button', { hasText: '关闭' }).click()

    const download = page.waitForEvent('download')
    await page.locator('[data-test=export]').click()
    const file = await download
    assert.equal(file.suggestedFilename(), '看图 [image].md')
    const text = await readFile(await file.path(), 'utf8')
    assert.match(text, /^# 看图 \[image\]\n\n## 你\n\n看图 \[image\]\n\n---\n\n## TalvenAI\n\necho: /)
  })
})

test('agent path: a turn with a file is listed in memory by the words typed and the file\'s name', async (t) => {
  await withPage(t, browser, agentDaemon, async (p) => {
    const { page } = p
    await openChat(page, { agent: true })
    const pdf = { name: '季度计划.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4\n%%EOF\n') }
    await page.locator('[data-test=attach-input]').setInputFiles(pdf)
    await page.locator('[data-test=pending-file]', { hasText: '季度计划.pdf' }).waitFor()
    await page.locator('[data-test=pending-file] >> text=上传中').waitFor({ state: 'detached' })
    // Long enough that the model's input cut to an episode's length would lose the file's name.
    const asked = '请把这个文件的要点整理成三条，并指出其中提到的每一个截止日期'
    await say(page, asked)
    await finished(page).waitFor()
    assert.deepEqual(streamBodies(p).pop().workspace_files, ['季度计划.pdf'])

    await page.goto(agentDaemon.url + '/memory')
    const task = (id) => page.locator(`[data-episode=${id}] [data-test=ep-task]`)
    const recorded = page.locator('[data-episode^=run-] [data-test=ep-task]', { hasText: asked })
    await recorded.waitFor()
    assert.equal(await recorded.innerText(), asked + '\n附件：季度计划.pdf')
    // One stored with the model's input shows the same way.
    assert.equal(await task('ep-old').innerText(), '比较这两个文件\n附件：a.pdf、b.xlsx')
    assert.doesNotMatch(await page.locator('[data-test=ep-list]').innerText(), /以下文件已由用户上传|处理要求/)
  })
})

test('skills menu: the empty list, creating by chat, and the market link', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    await openChat(page)
    await page.locator('[data-test=plus]').click()
    await page.getByText('技能', { exact: true }).hover()
    await page.getByText('尚无已添加技能').waitFor()
    await page.getByText('与AI对话创建技能').click()
    await eventually(() => page.locator('[data-test=chat-input]').inputValue(), '帮我创建一个技能：', 'the composer')
    await page.locator('[data-test=plus]').click()
    await page.getByText('技能', { exact: true }).hover()
    await page.getByText('从技能商店添加技能').click()
    await page.waitForURL(daemon.url + '/skills?tab=market')
  })
})

test('chat at 1024×768, 1366×768 and 1920×1080: nothing scrolls sideways', async (t) => {
  const wide =
    '```\n' + 'x'.repeat(400) + '\n```\n\n' + 'https://example.invalid/' + 'a'.repeat(300) +
    '\n\n| a | b |\n|---|---|\n| ' + 'c'.repeat(300) + ' | d |'
  peer.script('[wide]', [delta(wide), DONE])
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    await page.setViewportSize({ width: 1024, height: 768 })
    await openChat(page)
    await say(page, `${'长'.repeat(200)} [wide]`)
    await finished(page).waitFor()
    for (const [width, height] of [
      [1024, 768],
      [1366, 768],
      [1920, 1080],
    ]) {
      await page.setViewportSize({ width, height })
      const overflow = await page.evaluate(() => {
        const scrollers = [document.documentElement, ...document.querySelectorAll('.n-layout-scroll-container, [data-test=messages]')]
        return scrollers.some((e) => e.scrollWidth > e.clientWidth + 1)
      })
      assert.equal(overflow, false, `${width}×${height}`)
      const send = await page.locator('[data-test=send]').boundingBox()
      assert.ok(send && send.x + send.width <= width && send.y + send.height <= height, JSON.stringify(send))
    }
  })
})

// Last: it kills the daemon under a running stream.
test('a stream whose connection is cut keeps the partial text and the request-failed note', async (t) => {
  peer.script('[daemon-gone]', [delta('半截'), { hold: 'daemon-gone' }, DONE])
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    await openChat(page)
    await say(page, 'keep going [daemon-gone]')
    await peer.reachedHold('daemon-gone')
    await lastAnswer(page).getByText('半截').waitFor()
    // Gone once the kill returns: the restart below finds the data folder free.
    await daemon.kill('SIGKILL')
    const answer = finished(page).locator('[data-test=answer]')
    await answer.getByText(/⚠️ 请求失败: /).waitFor()
    assert.match(await answer.textContent(), /^半截\s*⚠️ 请求失败: 无法连接服务器，请确认 daemon 已在运行\s*$/)
    // Saved: after the daemon is back the text is still there.
    await daemon.start()
    await page.reload()
    await finished(page).getByText(/⚠️ 请求失败: /).waitFor()
  })
  peer.release('daemon-gone')
})
