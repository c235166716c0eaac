// The memory page in chromium against a real daemon: episodes, memory
// documents and the workspace's previews and downloads.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { mkdtemp, readFile, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { eventually, isolated, launchBrowser, slowUploads, startDaemon, withPage } from './harness.mjs'

let daemon
let browser

function episode(id, desc, status, minutes) {
  const ts = new Date(Date.UTC(2026, 10, 20, 8, minutes)).toISOString()
  return JSON.stringify({ id, task_desc: desc, status, timestamp: ts, duration: 2_500_000_000 })
}

before(async () => {
  daemon = await startDaemon({
    'episodes/2026-11-20.jsonl':
      [episode('ep-1', '整理周报', 'success', 1), episode('ep-2', '抓取网页', 'failure', 2), episode('ep-3', '翻译文档', 'partial', 3)].join(
        '\n',
      ) + '\n',
  })
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await daemon?.close()
})

const toast = (page, text) => page.locator('.n-message', { hasText: text }).first()

// A one-page PDF whose page is one red square.
function redPdf() {
  const content = '1 0 0 rg 0 0 200 200 re f'
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << >> >>',
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
  ]
  let out = '%PDF-1.4\n'
  const offsets = objects.map((o, i) => {
    const at = out.length
    out += `${i + 1} 0 obj\n${o}\nendobj\n`
    return at
  })
  const xref = out.length
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n` + offsets.map((n) => String(n).padStart(10, '0') + ' 00000 n \n').join('')
  return out + `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`
}

// The share of an element's pixels, as drawn on the screen, that are plain red.
async function redShare(context, locator) {
  const png = (await locator.screenshot()).toString('base64')
  const probe = await context.newPage()
  try {
    return await probe.evaluate(async (b64) => {
      const img = new Image()
      img.src = 'data:image/png;base64,' + b64
      await img.decode()
      const canvas = document.createElement('canvas')
      canvas.width = img.width
      canvas.height = img.height
      const g = canvas.getContext('2d')
      g.drawImage(img, 0, 0)
      const d = g.getImageData(0, 0, canvas.width, canvas.height).data
      let red = 0
      for (let i = 0; i < d.length; i += 4) if (d[i] > 200 && d[i + 1] < 60 && d[i + 2] < 60) red++
      return red / (d.length / 4)
    }, png)
  } finally {
    await probe.close()
  }
}
const token = (page) => page.evaluate(() => localStorage.getItem('auth_token'))

async function openTab(page, name) {
  await page.locator('.n-tabs-tab', { hasText: name }).first().click()
}

test('episodes: a bulk delete with a stale selection names the missing ones', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    await page.goto(daemon.url + '/memory')
    await page.locator('.page-title', { hasText: '记忆系统' }).waitFor()
    await page.locator('[data-episode=ep-1]').waitFor()
    assert.match(await page.locator('[data-test=ep-stats]').textContent(), /档案 3/)
    const row = await page.locator('[data-episode=ep-2]').textContent()
    assert.match(row, /抓取网页.*失败.*2\.5 秒.*召回 0 次 \/ 0 个查询/)
    const tags = await page.locator('[data-test=ep-status]').allTextContents()
    assert.deepEqual(tags.map((x) => x.trim()), ['部分成功', '失败', '成功'])

    await page.locator('[data-episode=ep-1] input[type=checkbox]').check()
    await page.locator('[data-episode=ep-2] input[type=checkbox]').check()
    const selected = () => page.locator('[data-test=ep-selected]').textContent()
    await eventually(selected, '已选 2 条（本页 2 条）', 'the selection line')

    // Another client removes one of them meanwhile.
    const gone = await fetch(daemon.url + '/api/v1/memory/episodes/ep-2', {
      method: 'DELETE',
      headers: { Authorization: 'Bearer ' + (await token(page)) },
    })
    assert.equal(gone.status, 200)

    await page.locator('[data-test=ep-delete-selected]').click()
    await toast(page, '已删除 1 条（1 条已不在档案里）').waitFor()
    await page.locator('[data-episode=ep-1]').waitFor({ state: 'detached' })
    await page.locator('[data-episode=ep-3]').waitFor()
    const bulk = p.requests.find((r) => new URL(r.url).pathname === '/api/v1/memory/episodes/delete')
    assert.deepEqual(JSON.parse(bulk.body).ids.sort(), ['ep-1', 'ep-2'])
    await eventually(selected, '已选 0 条（本页 0 条）', 'the selection line')

    // One episode, with its inline confirmation.
    const last = page.locator('[data-episode=ep-3]')
    await last.getByRole('button', { name: '删除' }).click()
    assert.match(await last.locator('[data-test=ep-confirm]').textContent(), /确认删除这条轨迹？重启不复活/)
    await last.getByRole('button', { name: '确认删除' }).click()
    await toast(page, '已删除该条情节记忆').waitFor()
    await page.getByText('还没有情节记忆：Agent 每完成一次任务会在此累积一条轨迹').waitFor()

    // A search that finds nothing says so, not an empty store.
    await page.locator('[data-test=ep-search] input').fill('不存在的任务')
    await page.locator('[data-test=ep-search] input').press('Enter')
    await page.getByText('没有匹配「不存在的任务」的情节记忆').waitFor()
  })
})

test('memory documents: "notes.md" is created as "notes" and saved', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    await page.goto(daemon.url + '/memory')
    await openTab(page, '记忆文件')
    await page.getByRole('button', { name: '新建第一个记忆文件' }).click()
    await page.locator('[data-test=doc-new-name] input').fill('')
    await page.getByRole('button', { name: '创建' }).click()
    await toast(page, '请输入文件名').waitFor()
    assert.equal(p.requests.filter((r) => r.method === 'PUT').length, 0)

    await page.locator('[data-test=doc-new-name] input').fill('notes.md')
    await page.getByRole('button', { name: '创建' }).click()
    await toast(page, '已创建 ' + isolated('notes.md')).waitFor()
    const put = p.requests.find((r) => r.method === 'PUT')
    assert.equal(new URL(put.url).pathname, '/api/v1/memory/docs/notes')
    const editor = page.locator('[data-test=doc-editor]')
    await editor.locator('textarea').fill('# 笔记\n\n见 [[SOUL]]')
    await editor.getByRole('button', { name: '保存' }).click()
    await toast(page, '已保存 ' + isolated('notes.md')).waitFor()
    assert.equal(await readFile(join(daemon.data, 'memory', 'docs', 'notes.md'), 'utf8'), '# 笔记\n\n见 [[SOUL]]')
    assert.equal(await page.locator('[data-test=doc-name]').textContent(), 'notes.md')
    const kept = () => readFile(join(daemon.data, 'memory', 'docs', 'notes.md'), 'utf8')

    // Creating it anew would write it empty: refused.
    await page.locator('[data-test=doc-new]').click()
    await page.locator('[data-test=doc-new-name] input').fill('notes')
    await page.getByRole('button', { name: '创建' }).click()
    await toast(page, isolated('notes.md') + ' 已存在：请在列表中打开它编辑，或换一个名字').waitFor()
    await page.locator('.n-dialog').getByRole('button', { name: '取消' }).click()
    assert.equal(p.requests.filter((r) => r.method === 'PUT').length, 2)

    // An editor whose read was refused cannot save over the document; 重试 reads it.
    let refusing = true
    await p.context.route(/\/api\/v1\/memory\/docs\/notes$/, (route) =>
      refusing && route.request().method() === 'GET'
        ? route.fulfill({ status: 429, contentType: 'text/plain; charset=utf-8', body: '{"error":"rate limit exceeded"}\n' })
        : route.fallback(),
    )
    await page.getByRole('button', { name: '查看 / 编辑' }).click()
    const gate = editor.locator('[data-test=record-gate]')
    await gate.locator('[data-test=record-error]', { hasText: '加载记忆文件失败：请求过于频繁，已被 daemon 限流，请稍后重试' }).waitFor()
    assert.equal(await editor.getByRole('button', { name: '保存' }).isDisabled(), true)
    refusing = false
    await gate.getByRole('button', { name: '重试' }).click()
    await eventually(() => editor.locator('textarea').inputValue(), '# 笔记\n\n见 [[SOUL]]', 'the document read into the editor')
    assert.equal(await editor.getByRole('button', { name: '保存' }).isDisabled(), false)
    await editor.getByRole('button', { name: '取消' }).click()
    assert.equal(await kept(), '# 笔记\n\n见 [[SOUL]]')
    for (let i = p.faults.length - 1; i >= 0; i--) if (/^rate limited: .*\/api\/v1\/memory\/docs\/notes$/.test(p.faults[i])) p.faults.splice(i, 1)

    // The wiki view sees the broken link.
    await openTab(page, '知识层视图')
    await page.locator('[data-test=wiki-findings]', { hasText: '断链' }).waitFor()
  })
})

test('workspace: a PDF previews with its pages; HTML or SVG never render as documents; downloads carry no token in a URL', async (t) => {
  const dir = await mkdtemp(join(tmpdir(), 'talven-ws-'))
  const html = '<html><body><h1 id="boom">boom</h1><script>window.parent.__pwned = 1</script></body></html>'
  const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="20" height="20"><rect width="20" height="20" fill="red"/></svg>'
  await writeFile(join(dir, 'page.html'), html)
  await writeFile(join(dir, 'pic.svg'), svg)
  await writeFile(join(dir, 'report.docx'), 'PK not really a document')
  await writeFile(join(dir, 'doc.pdf'), redPdf())
  // HTML under a PDF's name (other bytes: the workspace keeps one copy of equal contents).
  await writeFile(join(dir, 'fake.pdf'), html.replace('>boom<', '>boom (pdf)<'))
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    await page.goto(daemon.url + '/memory')
    await openTab(page, '工作文件')
    await page.getByText('工作区还没有文件，点「上传」添加').waitFor()

    // A folder, then files into it and into the root.
    await page.getByRole('button', { name: '新建文件夹' }).click()
    await page.getByRole('button', { name: '创建' }).click()
    await toast(page, '请输入目录名').waitFor()
    await page.locator('[data-test=mkdir-input] input').fill('imgs')
    await page.getByRole('button', { name: '创建' }).click()
    await toast(page, '已创建目录 ' + isolated('imgs')).waitFor()
    await page.locator('[data-path=imgs]').click()
    await page.locator('[data-test=ws-type]', { hasText: '文件夹' }).waitFor()
    await page.locator('[data-test=ws-file]').setInputFiles([join(dir, 'pic.svg')])
    await toast(page, '已上传 1 个文件').waitFor()
    assert.ok(existsSync(join(daemon.data, 'workspace', 'imgs', 'pic.svg')))
    await page.locator('[data-path="imgs/pic.svg"]').click()
    await page.locator('[data-test=ws-file]').setInputFiles([join(dir, 'page.html'), join(dir, 'report.docx'), join(dir, 'doc.pdf'), join(dir, 'fake.pdf')])
    await toast(page, '已上传 4 个文件').waitFor()
    await page.locator('[data-path="imgs/page.html"]').waitFor()

    // HTML as text: no frame, nothing of it runs.
    await page.locator('[data-path="imgs/page.html"]').click()
    await page.locator('[data-test=ws-type]', { hasText: 'HTML 文件' }).waitFor()
    await page.locator('[data-test=ws-preview]').click()
    const pre = page.locator('[data-test=ws-text-preview]')
    await pre.waitFor()
    assert.equal(await pre.textContent(), html)
    assert.equal(await page.locator('iframe').count(), 0)
    assert.equal(page.frames().length, 1)
    assert.equal(await page.locator('#boom').count(), 0)
    assert.equal(await page.evaluate(() => window.__pwned), undefined)
    await page.keyboard.press('Escape')
    await pre.waitFor({ state: 'detached' })

    // SVG only as an <img> from a blob URL.
    await page.locator('[data-path="imgs/pic.svg"]').click()
    await page.locator('[data-test=ws-preview]').click()
    const img = page.locator('img[data-test=ws-image-preview]')
    await img.waitFor()
    assert.match(await img.getAttribute('src'), /^blob:/)
    await page.waitForFunction(() => document.querySelector('img[data-test=ws-image-preview]')?.naturalWidth === 20)
    assert.equal(await page.locator('iframe, object, embed').count(), 0)
    await page.keyboard.press('Escape')
    await img.waitFor({ state: 'detached' })

    // A PDF in a frame from a blob URL: the browser's viewer draws its page (the red square).
    const dialog = page.locator('[data-test=ws-preview-dialog]')
    const frame = page.locator('iframe[data-test=ws-pdf-preview]')
    await page.locator('[data-path="imgs/doc.pdf"]').click()
    await page.locator('[data-test=ws-preview]').click()
    await frame.waitFor()
    assert.match(await frame.getAttribute('src'), /^blob:/)
    await eventually(async () => (await redShare(p.context, frame)) > 0.05, true, 'the PDF page drawn in the preview', 90000)
    // The focus may be in the viewer, which keeps its keys: closed by the dialog's button.
    await dialog.locator('.n-card-header__close').click()
    await frame.waitFor({ state: 'detached' })

    // HTML named .pdf is a PDF to the frame (which fails to show it), never a page that runs.
    await page.locator('[data-path="imgs/fake.pdf"]').click()
    await page.locator('[data-test=ws-preview]').click()
    await frame.waitFor()
    await eventually(
      async () => {
        const src = await frame.getAttribute('src')
        const f = page.frames().find((x) => x.url() === src)
        return f ? f.evaluate(() => document.contentType) : null
      },
      'application/pdf',
      'the preview frame\'s document type',
    )
    assert.equal(await page.evaluate(() => window.__pwned), undefined)
    assert.equal(await page.locator('#boom').count(), 0)
    await dialog.locator('.n-card-header__close').click()
    await frame.waitFor({ state: 'detached' })

    // A .docx offers a download but no preview.
    await page.locator('[data-path="imgs/report.docx"]').click()
    await page.locator('[data-test=ws-no-preview]', { hasText: '该文件类型不支持在线预览，可直接下载查看' }).waitFor()
    assert.equal(await page.locator('[data-test=ws-preview]').count(), 0)

    // Download: the bytes as stored, fetched with the header.
    await page.locator('[data-path="imgs/page.html"]').click()
    const download = page.waitForEvent('download')
    await page.locator('[data-test=ws-download]').click()
    const file = await download
    assert.equal(file.suggestedFilename(), 'page.html')
    assert.equal(await readFile(await file.path(), 'utf8'), html)

    const tok = await token(page)
    assert.ok(tok)
    for (const r of p.requests) {
      assert.ok(!r.url.includes(tok) && !/[?&]token=/.test(r.url), r.url)
    }
    const raw = p.requests.filter((r) => new URL(r.url).pathname === '/api/v1/workspace/raw')
    assert.ok(raw.length >= 4)
    assert.equal(page.url(), daemon.url + '/memory')

    // Deleting the folder asks the recursive confirmation.
    await page.locator('[data-path=imgs]').click()
    await page.locator('[data-test=ws-delete]').click()
    await page.locator('.n-dialog', { hasText: '将递归删除该目录下所有文件，确定？' }).waitFor()
    await page.locator('.n-dialog').getByRole('button', { name: '删除' }).click()
    await toast(page, '已删除 ' + isolated('imgs')).waitFor()
    await page.getByText('工作区还没有文件，点「上传」添加').waitFor()
    assert.ok(!existsSync(join(daemon.data, 'workspace', 'imgs')))
  })
})

test('workspace: an upload whose content is held already names that file and selects it; the PDF viewer shows no bar of its own', async (t) => {
  const pdf = (name) => ({ name, mimeType: 'application/pdf', buffer: Buffer.from(redPdf()) })
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    await page.goto(daemon.url + '/memory')
    await openTab(page, '工作文件')
    await page.locator('[data-test=ws-file]').setInputFiles([pdf('季度计划.pdf')])
    await toast(page, '已上传 1 个文件').waitFor()
    await page.locator('[data-path="季度计划.pdf"]').waitFor()

    // The same bytes under another name: nothing is stored, the file holding them is selected.
    await page.locator('[data-test=ws-file]').setInputFiles([pdf('copy.pdf')])
    await toast(page, `内容与 ${isolated('季度计划.pdf')} 相同，未另存`).waitFor()
    await page.locator('[data-test=ws-name]', { hasText: '季度计划.pdf' }).waitFor()
    assert.equal(await page.locator('[data-path="copy.pdf"]').count(), 0)
    assert.ok(!existsSync(join(daemon.data, 'workspace', 'copy.pdf')))

    // Its preview: the page drawn, the dialog's title and 下载 the only ones (the viewer's bar,
    // with the blob's id and buttons of its own, is hidden).
    await page.locator('[data-test=ws-preview]').click()
    const dialog = page.locator('[data-test=ws-preview-dialog]')
    const frame = page.locator('iframe[data-test=ws-pdf-preview]')
    await frame.waitFor()
    await eventually(async () => (await redShare(p.context, frame)) > 0.05, true, 'the PDF page drawn in the preview', 90000)
    const viewer = page.frames().find((f) => f.url().startsWith('chrome-extension://'))
    assert.ok(viewer, page.frames().map((f) => f.url()).join(' '))
    const bar = await viewer.evaluate(() => {
      const box = document.querySelector('pdf-viewer')?.shadowRoot?.querySelector('viewer-toolbar')?.getBoundingClientRect()
      return box ? box.height : null
    })
    assert.equal(bar, 0)
    assert.equal(await dialog.locator('.n-card-header__main').textContent(), '季度计划.pdf')
    const download = page.waitForEvent('download')
    await dialog.locator('[data-test=ws-preview-download]').click()
    assert.equal((await download).suggestedFilename(), '季度计划.pdf')
    await dialog.locator('.n-card-header__close').click()
    await frame.waitFor({ state: 'detached' })

    await page.locator('[data-test=ws-delete]').click()
    await page.locator('.n-dialog').getByRole('button', { name: '删除' }).click()
    await toast(page, '已删除 ' + isolated('季度计划.pdf')).waitFor()
  })
})

test('workspace: an upload whose session ends half way says so while the file is sent again, and is stored once', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    const { page, context } = p
    await page.goto(daemon.url + '/memory')
    await openTab(page, '工作文件')
    await page.locator('[data-test=ws-upload]').waitFor()
    await slowUploads(page, context)
    const size = 8 * 1024 * 1024
    const file = { name: 'session-clip.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(size, 0x5a) }
    await page.locator('[data-test=ws-file]').setInputFiles([file])
    const line = page.locator('[data-test=ws-progress]')
    await line.filter({ hasText: /^正在上传 \u2068session-clip\.bin\u2069：([2-9]\d|1\d\d)%/ }).waitFor()
    const old = await token(page)
    const revoked = await fetch(daemon.direct + '/api/v1/auth/revoke', { method: 'POST', headers: { Authorization: 'Bearer ' + old } })
    assert.equal(revoked.status, 200)
    await line.filter({ hasText: /^会话已失效，已重新登录，正在从头重新上传 \u2068session-clip\.bin\u2069：\d+%/ }).waitFor()
    await toast(page, '已上传 1 个文件').waitFor()
    await page.locator('[data-path="session-clip.bin"]').waitFor()
    assert.equal((await readFile(join(daemon.data, 'workspace', 'session-clip.bin'))).length, size)
    assert.ok(!existsSync(join(daemon.data, 'workspace', 'session-clip (1).bin')))
    assert.equal(p.count('POST', '/api/v1/workspace/upload'), 2)
    assert.notEqual(await token(page), old)
  })
})

test('workspace: a file the workspace stores under another name than its own says the name it holds', async (t) => {
  await withPage(t, browser, daemon, async (p) => {
    const { page } = p
    await page.goto(daemon.url + '/memory')
    await openTab(page, '工作文件')
    const text = (name, body) => ({ name, mimeType: 'text/plain', buffer: Buffer.from(body) })
    await page.locator('[data-test=ws-file]').setInputFiles([text('a"b<c>?.txt', 'renamed on the way'), text('plain-name.txt', 'kept as it is')])
    await toast(page, '已上传 2 个文件').waitFor()
    await toast(page, `${isolated('a"b<c>?.txt')} 在工作区中的文件名为 ${isolated('a%22bc.txt')}`).waitFor()
    await page.locator('[data-path="a%22bc.txt"]').waitFor()
    assert.ok(existsSync(join(daemon.data, 'workspace', 'a%22bc.txt')))
    assert.equal(await page.locator('.n-message', { hasText: '在工作区中的文件名为' }).count(), 1)
  })
})

for (const [width, height] of [
  [1024, 768],
  [1366, 768],
  [1920, 1080],
]) {
  test(`memory page at ${width}×${height}: no tab scrolls sideways`, async (t) => {
    await withPage(
      t,
      browser,
      daemon,
      async (p) => {
        const { page } = p
        await page.goto(daemon.url + '/memory')
        await page.locator('[data-test=ep-search]').waitFor()
        for (const tab of ['情节记忆（L2 检索）', 'AI 笔记（自动写入）', '工作文件', '记忆文件', '知识层视图']) {
          await openTab(page, tab)
          await page.waitForLoadState('networkidle')
          const overflow = await page.evaluate(() =>
            [document.documentElement, ...document.querySelectorAll('.n-layout-scroll-container')].some(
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
