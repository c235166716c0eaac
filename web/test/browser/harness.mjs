// Browser test harness for the console: one daemon per test file (the
// executable under test, on a free port with its own data and config
// folders), Debian's chromium through playwright-core, a fresh browser
// context per test. Every request for a host other than 127.0.0.1 is blocked
// and fails the test, as does a CSP violation or a 429 from the limiter.
import { spawn } from 'node:child_process'
import { mkdtemp, mkdir, writeFile, rm } from 'node:fs/promises'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, dirname, resolve } from 'node:path'
import { chromium } from 'playwright-core'

const EXE = process.env.TALVEN_EXE && resolve(process.env.TALVEN_EXE)
const CHROMIUM = process.env.TALVEN_CHROMIUM || '/usr/bin/chromium'
const ARTIFACTS = process.env.TALVEN_ARTIFACTS || join(tmpdir(), 'talven-console-artifacts')
const READY = '[KERNEL] talven daemon ready'

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer()
    srv.once('error', reject)
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address()
      srv.close(() => resolve(port))
    })
  })
}

/** A daemon of the executable under test; files are written into its data folder first. */
export async function startDaemon(files = {}) {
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
  const d = { root, data, port, url: `http://127.0.0.1:${port}`, proc: null, log: '' }

  d.start = () =>
    new Promise((resolve, reject) => {
      d.log = ''
      const proc = spawn(EXE, ['daemon', '-data', data, '-port', String(port)], {
        cwd: root,
        env: { ...process.env, XDG_CONFIG_HOME: xdg },
        stdio: ['ignore', 'ignore', 'pipe'],
      })
      d.proc = proc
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

  d.stop = () =>
    new Promise((resolve) => {
      const proc = d.proc
      if (!proc || proc.exitCode !== null || proc.signalCode !== null) return resolve()
      proc.once('exit', () => resolve())
      proc.kill('SIGTERM')
    })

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
 * A fresh context and page on the daemon. The returned object records every
 * request and collects faults; check() throws when there are any.
 */
export async function openPage(browser, daemon, { viewport = { width: 1366, height: 768 } } = {}) {
  const context = await browser.newContext({ viewport, acceptDownloads: true, locale: 'zh-CN' })
  const faults = []
  const requests = []
  await context.route('**/*', (route) => {
    const u = new URL(route.request().url())
    if (u.protocol === 'data:' || u.protocol === 'blob:' || u.hostname === '127.0.0.1') return route.continue()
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
  const page = await context.newPage()
  page.on('request', (r) => requests.push({ method: r.method(), url: r.url(), body: r.postData() }))
  page.on('response', (r) => {
    if (r.status() === 429) faults.push('rate limited: ' + r.url())
  })
  page.on('pageerror', (e) => faults.push('page error: ' + e.message))
  return {
    context,
    page,
    requests,
    faults,
    count(method, path) {
      return requests.filter((r) => r.method === method && new URL(r.url).pathname === path).length
    },
    check() {
      if (faults.length) throw new Error('browser faults:\n' + faults.join('\n'))
    },
    async close() {
      await context.close()
    },
  }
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
