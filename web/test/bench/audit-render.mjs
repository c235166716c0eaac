// The audit page's live list: time from sending the socket message to the
// frame that shows every row (both on the machine's wall clock), for one
// "recent_events" answer of N denials, over fresh pages; median and max. The socket
// is answered by playwright (no daemon events needed); login and the page
// come from the executable named by TALVEN_EXE.
//   TALVEN_EXE=build-release/cmd/talven/talven node test/bench/audit-render.mjs [runs] [events]
import { launchBrowser, openPage, startDaemon } from '../browser/harness.mjs'

const runs = Number(process.argv[2] ?? 10)
const count = Number(process.argv[3] ?? 200)

const now = Date.now()
const events = Array.from({ length: count }, (_, i) => ({
  type: 'policy.deny',
  timestamp: new Date(now - i * 1000).toISOString(),
  source: 'policy',
  timestamp_ms: now - i * 1000,
  data: {
    kind: ['tool_call', 'exec_spawn', 'file_read'][i % 3],
    caller: 'agent',
    target: 'tool_' + i,
    risk: ['low', 'medium', 'high'][i % 3],
    reason: 'denied by policy: tool is on the deny list',
    rule: 'tools.deny[' + (i % 7) + ']',
  },
}))

async function once(browser, daemon) {
  const p = await openPage(browser, daemon)
  let t0 = 0
  await p.page.routeWebSocket(/\/ws\?token=/, (ws) => {
    ws.onMessage((m) => {
      if (!String(m).includes('recent_events')) return
      t0 = Date.now()
      ws.send(JSON.stringify({ type: 'recent_events', events }))
    })
  })
  await p.page.goto(daemon.url + '/audit')
  // The frame that shows every row, on the wall clock the sender stamped.
  const ms = await p.page.evaluate(
    (n) =>
      new Promise((resolve) => {
        const tick = () => {
          if (document.querySelectorAll('[data-test=live-row]').length === n) {
            resolve(performance.timeOrigin + performance.now())
          } else {
            requestAnimationFrame(tick)
          }
        }
        tick()
      }),
    count,
  )
  p.check()
  await p.close()
  return ms - t0
}

const daemon = await startDaemon()
const browser = await launchBrowser()
const result = { runs, events: count }
try {
  const times = []
  await once(browser, daemon) // warm-up: chunks cached, key made
  for (let i = 0; i < runs; i++) times.push(await once(browser, daemon))
  times.sort((a, b) => a - b)
  result.median_ms = Math.round(times[Math.floor(times.length / 2)] * 10) / 10
  result.max_ms = Math.round(times[times.length - 1] * 10) / 10
} finally {
  await browser.close()
  await daemon.close()
}
console.log(JSON.stringify(result))
