// The chat page under long answers, in headless chromium against the
// executable named by TALVEN_EXE with a local model peer (direct path):
//  - main-thread time (CDP TaskDuration) for 50, 200 and 800 KB answers;
//  - a 200 KB answer in 5,000 paced deltas: long tasks and conversation saves;
//  - delta-to-screen latency: the peer stamps chunks with its clock, the page
//    notes when each stamp reaches the DOM;
//  - saving a conversation list of 4 Mi characters.
//   TALVEN_EXE=build/cmd/talven/talven node test/bench/chat-stream.mjs
import { launchBrowser, openPage, startDaemon } from '../browser/harness.mjs'
import { DONE, delta, peerConfig, startModelPeer } from '../browser/peers/chat.mjs'

const peer = await startModelPeer()
const daemon = await startDaemon({ 'config.json': peerConfig(peer) })
const browser = await launchBrowser()
const out = {}

// Markdown-ish text: paragraphs, a list and a code block every few KB.
function answer(bytes) {
  const parts = []
  let n = 0
  let i = 0
  while (n < bytes) {
    const p =
      i % 5 === 4
        ? '```js\nfunction f' + i + '(a, b) {\n  return a + b // ' + i + '\n}\n```\n\n'
        : i % 5 === 3
          ? '- item ' + i + ' with **bold** text\n- another `code` item\n\n'
          : 'Paragraph ' + i + ' of the answer, with *emphasis* and a [link](https://example.invalid/' + i + ').\n\n'
    parts.push(p)
    n += p.length
    i++
  }
  return parts.join('').slice(0, bytes)
}

function chunks(text, count) {
  const size = Math.ceil(text.length / count)
  const out = []
  for (let i = 0; i < text.length; i += size) out.push(delta(text.slice(i, i + size)))
  return out
}

async function chatPage() {
  const p = await openPage(browser, daemon)
  await p.page.goto(daemon.url + '/chat')
  await p.page.locator('[data-test=chat-input]').waitFor()
  await p.page.evaluate(() =>
    localStorage.setItem('talven_chat_prefs', JSON.stringify({ useAgent: false, temperature: 0.7, maxTokens: 2048 })),
  )
  await p.page.reload()
  await p.page.locator('[data-test=model-pill]', { hasText: 'm-1' }).waitFor()
  await p.page.evaluate(() => {
    window.__long = []
    new PerformanceObserver((l) => window.__long.push(...l.getEntries().map((e) => e.duration))).observe({ type: 'longtask' })
    const set = Storage.prototype.setItem
    window.__writes = []
    Storage.prototype.setItem = function (k, v) {
      if (k === 'talven-conversations') window.__writes.push(performance.now())
      return set.call(this, k, v)
    }
  })
  return p
}

async function send(p, text) {
  await p.page.locator('[data-test=chat-input]').fill(text)
  await p.page.locator('[data-test=chat-input]').press('Enter')
  await p.page.locator('[data-test=assistant-message][data-streaming=false]').last().waitFor({ timeout: 120000 })
}

async function taskMs(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics')
  return metrics.find((m) => m.name === 'TaskDuration').value * 1000
}

try {
  // Main-thread time per answer size, the answer in ~40-byte deltas.
  for (const kb of [50, 200, 800]) {
    const marker = `[size-${kb}]`
    const text = answer(kb * 1024)
    peer.script(marker, [...chunks(text, Math.ceil(text.length / 40)), DONE])
    const p = await chatPage()
    const cdp = await p.context.newCDPSession(p.page)
    await cdp.send('Performance.enable')
    const before = await taskMs(cdp)
    const t0 = Date.now()
    await send(p, 'answer ' + marker)
    const wall = Date.now() - t0
    const main = (await taskMs(cdp)) - before
    const diag = await p.page.evaluate(() => ({ ...window.__chatDiag, long: window.__long }))
    out[`answer_${kb}KB`] = {
      main_thread_ms: Math.round(main),
      wall_ms: wall,
      content_frames: diag.contentChunks,
      renders: diag.renders,
      long_tasks: diag.long.length,
      longest_task_ms: Math.round(Math.max(0, ...diag.long)),
    }
    p.check()
    await p.close()
  }

  // 200 KB in 5,000 deltas, paced over a few seconds.
  {
    const text = answer(200 * 1024)
    const steps = []
    for (const c of chunks(text, 5000)) steps.push(c, { pause: 1 })
    peer.script('[paced]', [...steps, DONE])
    const p = await chatPage()
    const t0 = await p.page.evaluate(() => performance.now())
    await send(p, 'paced [paced]')
    const r = await p.page.evaluate((start) => {
      const w = window.__writes.filter((t) => t >= start)
      let maxPerSecond = 0
      for (const t of w) maxPerSecond = Math.max(maxPerSecond, w.filter((u) => u >= t && u < t + 1000).length)
      return {
        seconds: (window.__chatDiag.end - window.__chatDiag.start) / 1000,
        frames: window.__chatDiag.contentChunks,
        renders: window.__chatDiag.renders,
        long: window.__long,
        writes: w.length,
        maxPerSecond,
      }
    }, t0)
    out.paced_200KB_5000_deltas = {
      stream_s: +r.seconds.toFixed(2),
      content_frames: r.frames,
      renders: r.renders,
      long_tasks: r.long.length,
      longest_task_ms: Math.round(Math.max(0, ...r.long)),
      storage_writes: r.writes,
      max_writes_in_any_second: r.maxPerSecond,
    }
    p.check()
    await p.close()
  }

  // Delta-to-screen latency: 60 stamped chunks 50 ms apart.
  {
    const steps = []
    const stamp = (i) => ({ write: () => delta(`⟦${i}:${Date.now()}⟧ `) })
    for (let i = 0; i < 60; i++) steps.push(stamp(i), { pause: 50 })
    peer.script('[stamped]', [...steps, DONE])
    const p = await chatPage()
    await p.page.evaluate(() => {
      window.__seen = new Map()
      new MutationObserver(() => {
        const now = performance.timeOrigin + performance.now()
        const el = document.querySelector('[data-test=assistant-message]:last-of-type [data-test=answer]') ??
          [...document.querySelectorAll('[data-test=answer]')].pop()
        if (!el) return
        for (const m of el.textContent.matchAll(/⟦(\d+):(\d+)⟧/g)) {
          if (!window.__seen.has(m[1])) window.__seen.set(m[1], now - Number(m[2]))
        }
      }).observe(document.body, { subtree: true, childList: true, characterData: true })
    })
    await send(p, 'stamps [stamped]')
    const lat = (await p.page.evaluate(() => [...window.__seen.values()])).sort((a, b) => a - b)
    out.delta_to_screen_ms = {
      samples: lat.length,
      median: +lat[Math.floor(lat.length / 2)].toFixed(1),
      p95: +lat[Math.floor(lat.length * 0.95)].toFixed(1),
      max: +lat[lat.length - 1].toFixed(1),
    }
    p.check()
    await p.close()
  }

  // Saving a list of 4 Mi characters: eight stored conversations, then a turn.
  {
    const p = await chatPage()
    await p.page.evaluate(() => {
      const per = Math.floor((4 * 1024 * 1024 - 2000) / 8)
      const list = Array.from({ length: 8 }, (_, i) => ({
        id: 'c' + i,
        title: 't' + i,
        createdAt: Date.now() - i,
        messages: [{ role: 'assistant', content: 'y'.repeat(per), timestamp: Date.now() }],
      }))
      localStorage.setItem('talven-conversations', JSON.stringify(list))
    })
    await p.page.reload()
    await p.page.locator('[data-test=chat-input]').waitFor()
    await send(p, 'short [none]')
    const s = await p.page.evaluate(() => ({
      ...window.__chatSave,
      stored: localStorage.getItem('talven-conversations').length,
      kept: JSON.parse(localStorage.getItem('talven-conversations')).length,
    }))
    out.save_4Mi_chars = {
      saves: s.count,
      max_save_ms: +s.maxMs.toFixed(1),
      last_save_ms: +s.lastMs.toFixed(1),
      stored_chars: s.stored,
      conversations_kept: s.kept,
    }
    p.check()
    await p.close()
  }
} finally {
  await browser.close()
  await daemon.close()
  await peer.close()
}
console.log(JSON.stringify(out, null, 2))
