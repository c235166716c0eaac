// The skills and memory pages in headless chromium against the executable
// named by TALVEN_EXE (its embedded console): bytes of their chunks as served,
// the first render of /memory, and the render of a 2,000-entry workspace tree
// and of a 200-episode list; medians over fresh browser contexts.
//   TALVEN_EXE=build-release/cmd/talven/talven node test/bench/console-pages.mjs [runs]
import { launchBrowser, openPage, startDaemon } from '../browser/harness.mjs'

const runs = Number(process.argv[2] ?? 7)

const files = {}
for (let i = 0; i < 2000; i++) files[`workspace/dir${i % 40}/sub${i % 5}/file-${i}.txt`] = 'x'
const day = (i) => new Date(Date.UTC(2026, 10, 1 + (i % 20), 8, i % 60)).toISOString()
files['episodes/2026-11-01.jsonl'] =
  Array.from({ length: 200 }, (_, i) =>
    JSON.stringify({ id: `ep-${i}`, task_desc: `任务 ${i}：整理资料并生成报告`, status: ['success', 'partial', 'failure'][i % 3], timestamp: day(i), duration: 1.5e9 }),
  ).join('\n') + '\n'

const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)]
const daemon = await startDaemon(files)
const browser = await launchBrowser()
const out = { runs }
try {
  // Chunk bytes as served (the body on the wire and its decoded size).
  {
    const p = await openPage(browser, daemon)
    const seen = new Map()
    p.page.on('response', async (r) => {
      const name = new URL(r.url()).pathname
      if (!/\/assets\/(SkillsView|MemoryView|SkillDetailDialog)[^/]*\.(js|css)$/.test(name)) return
      const body = await r.body().catch(() => Buffer.alloc(0))
      const sizes = await r.request().sizes().catch(() => null)
      seen.set(name, { decoded: body.length, wire: sizes ? sizes.responseBodySize : null, encoding: r.headers()['content-encoding'] ?? 'identity' })
    })
    await p.page.goto(daemon.url + '/skills')
    await p.page.locator('[data-test=upload-skill]').waitFor()
    await p.page.goto(daemon.url + '/memory')
    await p.page.locator('[data-test=ep-list]').waitFor()
    await p.page.waitForLoadState('networkidle')
    out.chunks = Object.fromEntries([...seen].map(([k, v]) => [k.replace('/assets/', ''), v]))
    p.check()
    await p.close()
  }

  // First render of /memory: first contentful paint and the episode list shown (login included).
  const fcp = []
  const ready = []
  for (let i = 0; i < runs; i++) {
    const p = await openPage(browser, daemon)
    const t0 = Date.now()
    await p.page.goto(daemon.url + '/memory')
    await p.page.locator('[data-test=ep-list]').waitFor()
    ready.push(Date.now() - t0)
    fcp.push(await p.page.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN))
    p.check()
    await p.close()
  }
  out.memory_fcp_ms = median(fcp)
  out.memory_ready_ms = median(ready)

  // The workspace tab with 2,000 entries: from the click to the tree drawn (fetch included),
  // and the in-page time of a search over it.
  const tree = []
  const search = []
  for (let i = 0; i < runs; i++) {
    const p = await openPage(browser, daemon)
    await p.page.goto(daemon.url + '/memory')
    await p.page.locator('[data-test=ep-list]').waitFor()
    const t0 = await p.page.evaluate(() => performance.now())
    await p.page.locator('.n-tabs-tab', { hasText: '工作文件' }).click()
    await p.page.locator('[data-test=ws-tree] .n-tree-node').first().waitFor()
    tree.push((await p.page.evaluate(() => performance.now())) - t0)
    const s0 = await p.page.evaluate(() => performance.now())
    await p.page.locator('[data-test=ws-search] input').fill('file-1999')
    await p.page.locator('[data-path="dir39/sub4/file-1999.txt"]').waitFor()
    search.push((await p.page.evaluate(() => performance.now())) - s0)
    p.check()
    await p.close()
  }
  out.tree_2000_ms = median(tree)
  out.tree_search_ms = median(search)

  // The episode list of 200: from choosing "最近 200 条" to the 200 rows drawn (fetch included).
  const list = []
  for (let i = 0; i < runs; i++) {
    const p = await openPage(browser, daemon)
    await p.page.goto(daemon.url + '/memory')
    await p.page.locator('[data-test=ep-list]').waitFor()
    await p.page.locator('.n-base-selection').first().click()
    const t0 = await p.page.evaluate(() => performance.now())
    await p.page.locator('.n-base-select-option', { hasText: '最近 200 条' }).click()
    await p.page.waitForFunction(() => document.querySelectorAll('[data-episode]').length === 200)
    list.push((await p.page.evaluate(() => performance.now())) - t0)
    p.check()
    await p.close()
  }
  out.episodes_200_ms = median(list)
} finally {
  await browser.close()
  await daemon.close()
}
console.log(JSON.stringify(out))
