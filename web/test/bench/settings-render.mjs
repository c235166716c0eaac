// First render of /settings in headless chromium against the executable
// named by TALVEN_EXE: first contentful paint, and the time until every
// panel shows its loaded state (login included), over fresh browser
// contexts; medians. Also the raw bytes of the settings chunk as served.
//   TALVEN_EXE=build-release/cmd/talven/talven node test/bench/settings-render.mjs [runs]
import { launchBrowser, openPage, startDaemon } from '../browser/harness.mjs'
import { startModelPeer } from '../browser/peers/settings.mjs'

const runs = Number(process.argv[2] ?? 10)
const model = await startModelPeer()
const config = {
  models: [{ name: 'local', provider: 'openai', endpoint: model.url, api_key: 'sk-bench-key-0000', model: 'm-1', default: true }],
}
const daemon = await startDaemon({ 'config.json': JSON.stringify(config) })
const browser = await launchBrowser()
const fcp = []
const ready = []
const chunks = new Map()
try {
  for (let i = 0; i < runs; i++) {
    const p = await openPage(browser, daemon)
    p.page.on('response', async (r) => {
      const path = new URL(r.url()).pathname
      if (/\/assets\/SettingsView-[^/]+\.(js|css)$/.test(path)) chunks.set(path, (await r.body()).length)
    })
    const t0 = Date.now()
    await p.page.goto(daemon.url + '/settings')
    await p.page.locator('[data-test=provider-local]').waitFor()
    await p.page.locator('[data-test=session-state]', { hasText: '有效' }).waitFor()
    await p.page.locator('[data-test=semantic-status]').waitFor()
    ready.push(Date.now() - t0)
    fcp.push(
      await p.page.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN),
    )
    p.check()
    await p.close()
  }
} finally {
  await browser.close()
  await daemon.close()
  await model.close()
}
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)]
console.log(JSON.stringify({ runs, fcp_ms: median(fcp), settings_ready_ms: median(ready), chunks: Object.fromEntries(chunks) }))
