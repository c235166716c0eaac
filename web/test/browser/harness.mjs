// Browser test harness for the console: one daemon per test file (the
// executable under test, on a free port with its own data and config
// folders), Debian's chromium through playwright-core, a fresh browser
// context per test. Every request for a host other than 127.0.0.1 is blocked
// and fails the test, as does a CSP violation or a 429 from the limiter.
//
// Each page is a client of its own, as a person's browser is: it reaches the
// daemon through a relay on 127.0.0.1 whose connections come from an address
// of its own (127.0.0.2, 127.0.0.3, ...), so the daemon's per-client rate
// limiter gives every page a full bucket however fast the machine runs the
// pages of one file one after another. The tabs of openTabs share one such
// address, as the tabs of one browser do.
import { deepStrictEqual } from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { mkdtemp, mkdir, writeFile, rm } from 'node:fs/promises'
import { connect, createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, dirname, resolve } from 'node:path'
import { chromium } from 'playwright-core'

const EXE = process.env.TALVEN_EXE && resolve(process.env.TALVEN_EXE)
const CHROMIUM = process.env.TALVEN_CHROMIUM || '/usr/bin/chromium'
const ARTIFACTS = process.env.TALVEN_ARTIFACTS || join(tmpdir(), 'talven-console-artifacts')
const READY = '[KERNEL] talven daemon ready'
const PDF_VIEWER = 'mhjfbmdgcfjbbpaeojofohoefgiehjai'

/** Binds 127.0.0.1:port (0: the kernel picks) and gives it back; 0 when taken. */
function tryBind(port) {
  return new Promise((resolve) => {
    const srv = createServer()
    srv.once('error', () => resolve(0))
    srv.listen(port, '127.0.0.1', () => {
      const got = srv.address().port
      srv.close(() => resolve(got))
    })
  })
}

/** The lowest port the kernel hands out for outgoing connections. */
function ephemeralLow() {
  try {
    return Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').split(/\s+/)[0]) || 0
  } catch {
    return 0
  }
}

/**
 * A port nothing is bound to. A port the kernel picks for a bind is one it also
 * hands out for outgoing connections, which the tests beside this one make by
 * the hundred; below that range only a bind takes a port, so one is tried there
 * first, at random.
 */
async function freePort() {
  const floor = 10000
  const span = ephemeralLow() - floor
  for (let i = 0; span >= 1000 && i < 64; i++) {
    const port = floor + Math.floor(Math.random() * span)
    if ((await tryBind(port)) === port) return port
  }
  return tryBind(0)
}

let clientSeq = 0

/** A loopback address no other page of this process has used. */
function nextClientAddress() {
  const n = clientSeq++
  return `127.0.${Math.floor(n / 250) % 250}.${2 + (n % 250)}`
}

/**
 * A listener on 127.0.0.1 that carries each connection to `port` from the
 * address `from`, byte for byte (HTTP and WebSocket alike).
 */
function startRelay(port, from) {
  const sockets = new Set()
  const server = createServer((inbound) => {
    const outbound = connect({ host: '127.0.0.1', port, localAddress: from })
    const end = () => {
      inbound.destroy()
      outbound.destroy()
      sockets.delete(inbound)
      sockets.delete(outbound)
    }
    sockets.add(inbound)
    sockets.add(outbound)
    for (const s of [inbound, outbound]) {
      s.on('error', end)
      s.on('close', end)
    }
    inbound.pipe(outbound)
    outbound.pipe(inbound)
  })
  return new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(0, '127.0.0.1', () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}`,
        close: () =>
          new Promise((done) => {
            for (const s of sockets) s.destroy()
            server.close(() => done())
          }),
      })
    })
  })
}

/**
 * A daemon of the executable under test; files are written into its data
 * folder first, and `args` follow the usual ones on its command line. `url`
 * is the address of the page open last while one is open (its own client of
 * the daemon), else the daemon's own address (`direct`). `openFiles` sets
 * its limit of open files (soft and hard: the daemon raises its soft limit
 * to the hard one), of which it plans its chat places.
 */
export async function startDaemon(files = {}, { args = [], openFiles = 0 } = {}) {
  if (!EXE) throw new Error('TALVEN_EXE is not set (run the suite through ctest)')
  const root = await mkdtemp(join(tmpdir(), 'talven-console-'))
  const data = join(root, 'data')
  const xdg = join(root, 'xdg')
  await mkdir(data, { recursive: true })
  await mkdir(xdg, { recursive: true })
  for (const [name, content] of Object.entries(files)) {
    await mkdir(dirname(join(data, name)), { recursive: true })
    await writeFile(join(data, name), content)
  }
  const port = await freePort()
  const direct = `http://127.0.0.1:${port}`
  const d = {
    root,
    data,
    port,
    direct,
    clients: [],
    get url() {
      return this.clients.length ? this.clients[this.clients.length - 1].url : direct
    },
    proc: null,
    // Resolves once the last process started has exited (its data-folder lock is free then).
    exited: Promise.resolve(),
    log: '',
  }

  d.start = async () => {
    // A process killed a moment ago may still hold the data folder's lock:
    // the new one starts once the old one is gone.
    await d.exited
    return new Promise((resolve, reject) => {
      d.log = ''
      const argv = [EXE, 'daemon', '-data', data, '-port', String(port), ...args]
      // The shell execs the daemon, so the process signalled is the daemon itself.
      const [file, ...rest] = openFiles > 0 ? ['/bin/sh', '-c', `ulimit -n ${openFiles} && exec "$@"`, 'sh', ...argv] : argv
      const proc = spawn(file, rest, {
        cwd: root,
        env: { ...process.env, XDG_CONFIG_HOME: xdg },
        stdio: ['ignore', 'ignore', 'pipe'],
      })
      d.proc = proc
      // A process that could not be spawned emits 'error' and never 'exit'.
      d.exited = new Promise((r) => {
        proc.once('exit', () => r())
        proc.once('error', () => r())
      })
      let settled = false
      proc.stderr.setEncoding('utf8')
      proc.stderr.on('data', (chunk) => {
        d.log += chunk
        if (!settled && d.log.includes(READY)) {
          settled = true
          resolve()
        }
      })
      proc.once('error', (e) => {
        if (!settled) {
          settled = true
          reject(e)
        }
      })
      proc.once('exit', (code) => {
        if (!settled) {
          settled = true
          reject(new Error(`daemon exited (${code}) before it was ready:\n${d.log}`))
        }
      })
    })
  }

  /** Sends the signal to the running process; with SIGTERM or SIGKILL, resolves once it has exited. */
  d.kill = async (signal) => {
    const proc = d.proc
    if (!proc || proc.exitCode !== null || proc.signalCode !== null) return
    proc.kill(signal)
    if (signal === 'SIGTERM' || signal === 'SIGKILL') await d.exited
  }

  d.stop = () => d.kill('SIGTERM')

  d.restart = async () => {
    await d.stop()
    await d.start()
  }

  d.close = async () => {
    await d.stop()
    await rm(root, { recursive: true, force: true })
  }

  await d.start()
  return d
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      // Names never resolve: nothing can leave the machine even if a request slipped past the route handler.
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
    ],
  })
}

/**
 * A fresh browser context on the daemon, a client of its own (one relay, one
 * address). It records every request of the pages it watches and collects
 * faults.
 */
async function openClient(browser, daemon, viewport) {
  const client = await startRelay(daemon.port, nextClientAddress())
  daemon.clients.push(client)
  let context
  try {
    context = await browser.newContext({ viewport, acceptDownloads: true, locale: 'zh-CN' })
  } catch (e) {
    daemon.clients.splice(daemon.clients.indexOf(client), 1)
    await client.close()
    throw e
  }
  const faults = []
  const requests = []
  await context.route('**/*', (route) => {
    const u = new URL(route.request().url())
    if (u.protocol === 'data:' || u.protocol === 'blob:' || u.hostname === '127.0.0.1') return route.continue()
    // Chromium's own PDF viewer (its extension and shared resources): files of the browser itself.
    if ((u.protocol === 'chrome-extension:' && u.hostname === PDF_VIEWER) || (u.protocol === 'chrome:' && u.hostname === 'resources')) {
      return route.continue()
    }
    faults.push('blocked request to ' + route.request().url())
    return route.abort('blockedbyclient')
  })
  await context.exposeBinding('__talvenCspViolation', (_source, v) => {
    faults.push('CSP violation: ' + v)
  })
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      // eslint-disable-next-line no-undef
      window.__talvenCspViolation(`${e.violatedDirective} ${e.blockedURI}`)
    })
  })
  return {
    context,
    faults,
    requests,
    url: client.url,
    /** A new page (tab) of the context, watched. */
    async newPage() {
      const page = await context.newPage()
      page.on('request', (r) => requests.push({ method: r.method(), url: r.url(), body: r.postData() }))
      page.on('response', (r) => {
        if (r.status() === 429) faults.push('rate limited: ' + r.url())
      })
      page.on('pageerror', (e) => faults.push('page error: ' + e.message))
      return page
    },
    count(method, path) {
      return requests.filter((r) => r.method === method && new URL(r.url).pathname === path).length
    },
    check() {
      if (faults.length) throw new Error('browser faults:\n' + faults.join('\n'))
    },
    async close() {
      try {
        await context.close()
      } finally {
        daemon.clients.splice(daemon.clients.indexOf(client), 1)
        await client.close()
      }
    },
  }
}

/**
 * A fresh context and page on the daemon. The returned object records every
 * request and collects faults; check() throws when there are any.
 */
export async function openPage(browser, daemon, { viewport = { width: 1366, height: 768 } } = {}) {
  const c = await openClient(browser, daemon, viewport)
  let page
  try {
    page = await c.newPage()
  } catch (e) {
    await c.close()
    throw e
  }
  return { ...c, page }
}

/**
 * `count` pages (tabs) of one browser profile, which share its storage and
 * reach the daemon from one address, as a person's browser does: the tabs
 * draw on one bucket of the per-client rate limiter. `pages` holds them;
 * otherwise as openPage.
 */
export async function openTabs(browser, daemon, count, { viewport = { width: 1366, height: 768 } } = {}) {
  const c = await openClient(browser, daemon, viewport)
  const pages = []
  try {
    for (let i = 0; i < count; i++) pages.push(await c.newPage())
  } catch (e) {
    await c.close()
    throw e
  }
  return { ...c, pages }
}

/** Runs fn with a fresh page; on failure keeps a screenshot under the artifacts folder. */
export async function withPage(t, browser, daemon, fn, options) {
  const p = await openPage(browser, daemon, options)
  try {
    await fn(p)
    p.check()
  } catch (e) {
    await mkdir(ARTIFACTS, { recursive: true })
    const file = join(ARTIFACTS, t.name.replace(/[^\w\u4e00-\u9fff-]+/g, '_') + '.png')
    await p.page.screenshot({ path: file, fullPage: true }).catch(() => undefined)
    throw new Error(`${e.message}\n(screenshot: ${file})`, { cause: e })
  } finally {
    await p.close()
  }
}

/**
 * Uploads of this page at 2 MB/s, so that a few megabytes take seconds
 * whatever the machine. The route handler of openPage goes (a request it
 * intercepts reports no upload progress); the browser still resolves no name
 * but 127.0.0.1.
 */
export async function slowUploads(page, context) {
  await context.unroute('**/*')
  const cdp = await context.newCDPSession(page)
  await cdp.send('Network.enable')
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false,
    latency: 0,
    downloadThroughput: -1,
    uploadThroughput: 2 * 1024 * 1024,
  })
}

/**
 * Waits until read() gives want (deep equality), checking again and again; a
 * state that follows an action is waited for, never sampled right after it.
 * After the deadline it fails with the last value read.
 */
export async function eventually(read, want, what = 'the awaited value', timeout = 30000) {
  const until = Date.now() + timeout
  for (let wait = 20; ; wait = Math.min(wait * 2, 250)) {
    const got = await read()
    try {
      deepStrictEqual(got, want)
      return
    } catch (e) {
      if (Date.now() > until) throw new Error(`${what}: still ${JSON.stringify(got)} after ${timeout} ms`, { cause: e })
    }
    await new Promise((r) => setTimeout(r, wait))
  }
}

/**
 * Waits for the page's animations and transitions of finite length to end (a
 * dialog scaling in, a toast leaving): boxes measured meanwhile are not the
 * ones the user ends up seeing.
 */
export async function settle(page) {
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().endTime === Infinity),
  )
}

/** The local calendar date `offset` days from today, as the usage ledger writes it. */
export function localDay(offset = 0) {
  const d = new Date()
  d.setDate(d.getDate() + offset)
  const pad = (n) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`
}

/** The hand-written usage ledger with its day markers ("D-1") set to real dates. */
export async function usageFixture() {
  const { readFile } = await import('node:fs/promises')
  const text = await readFile(new URL('../fixtures/usage.json', import.meta.url), 'utf8')
  return text.replace(/"D-(\d+)"/g, (_, n) => JSON.stringify(localDay(-Number(n))))
}

/**
 * The elements under `scope` that stick out of the window sideways (beyond
 * what a scrolling box around them shows), as "tag.class[data-test] left–right";
 * the page scrolling sideways is one too. With `hiddenClips` false, a box that
 * hides what overflows it does not excuse what it cuts off.
 */
export async function overflowing(page, scope = 'body', { hiddenClips = true } = {}) {
  return page.evaluate(([sel, hiddenClips]) => {
    const width = document.documentElement.clientWidth
    const faults = []
    const name = (el) => el.tagName.toLowerCase() + [...el.classList].map((c) => '.' + c).join('') + (el.dataset.test ? `[${el.dataset.test}]` : '')
    if (document.documentElement.scrollWidth > width + 1) faults.push('the page scrolls sideways')
    for (const root of document.querySelectorAll(sel)) {
      for (const el of [root, ...root.querySelectorAll('*')]) {
        const r = el.getBoundingClientRect()
        if (r.width === 0 || r.height === 0 || getComputedStyle(el).visibility === 'hidden') continue
        let left = r.left
        let right = r.right
        for (let a = el.parentElement; a && left < right; a = a.parentElement) {
          const o = getComputedStyle(a).overflowX
          if (o === 'auto' || o === 'scroll' || (hiddenClips && o === 'hidden')) {
            const b = a.getBoundingClientRect()
            left = Math.max(left, b.left)
            right = Math.min(right, b.right)
          }
        }
        if (left < right && (left < -1 || right > width + 1)) faults.push(`${name(el)} spans ${Math.round(left)}–${Math.round(right)}`)
      }
    }
    return faults.slice(0, 12)
  }, [scope, hiddenClips])
}

/**
 * With TALVEN_SCREENS set, keeps a screenshot of the window there as
 * <name>.png (to look at by eye), scrolled to `shown` when given.
 */
export async function keepScreenshot(page, name, shown) {
  const dir = process.env.TALVEN_SCREENS
  if (!dir) return
  await shown?.scrollIntoViewIfNeeded()
  await mkdir(dir, { recursive: true })
  await page.screenshot({ path: join(dir, name + '.png') })
}

/** A name as the console puts it into a text (a toast, a dialog's title): set apart by U+2068 … U+2069. */
export function isolated(name) {
  return '\u2068' + name + '\u2069'
}
