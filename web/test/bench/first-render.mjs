// First render of "/" in headless chromium against the executable named by
// TALVEN_EXE: first contentful paint and the time until the dashboard shows
// today's tokens (login included), over fresh browser contexts; medians.
//   TALVEN_EXE=build-release/cmd/talven/talven node test/bench/first-render.mjs [runs]
import { launchBrowser, openPage, startDaemon } from '../browser/harness.mjs'

const runs = Number(process.argv[2] ?? 10)
const daemon = await startDaemon()
const browser = await launchBrowser()
const fcp = []
const ready = []
try {
  for (let i = 0; i < runs; i++) {
    const p = await openPage(browser, daemon)
    const t0 = Date.now()
    await p.page.goto(daemon.url + '/')
    await p.page.locator('[data-test=today-tokens]').waitFor()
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
}
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)]
console.log(JSON.stringify({ runs, fcp_ms: median(fcp), dashboard_ms: median(ready) }))
