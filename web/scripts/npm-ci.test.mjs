// npm-ci.cmake against a registry on 127.0.0.1 that stalls in the middle of
// a tarball, and one that sends it slowly but steadily: the stall ends the
// step after its tries with a message that names it and what to run again;
// the slow download, longer in all than the stall limit, gets through, and
// npm is not run again after the try that passed.
// Run by ctest with TALVEN_CMAKE and TALVEN_NPM set.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import crypto from 'node:crypto'
import fs from 'node:fs'
import http from 'node:http'
import os from 'node:os'
import path from 'node:path'
import zlib from 'node:zlib'

const here = path.dirname(new URL(import.meta.url).pathname)
const cmake = process.env.TALVEN_CMAKE ?? 'cmake'
const npm = process.env.TALVEN_NPM ?? 'npm'
// No byte for this long cuts a download; the slow registry pauses a tenth of it.
const idleMs = 2000
const pauseMs = 200

// One ustar entry: a 512-byte header, then the content padded to 512 bytes.
function tarEntry(name, content) {
  const data = Buffer.from(content)
  const h = Buffer.alloc(512)
  const put = (at, len, text) => h.write(text, at, len, 'ascii')
  put(0, 100, name)
  put(100, 8, '0000644\0')
  put(108, 8, '0000000\0')
  put(116, 8, '0000000\0')
  put(124, 12, data.length.toString(8).padStart(11, '0') + '\0')
  put(136, 12, '00000000000\0')
  put(148, 8, '        ')
  put(156, 1, '0')
  put(257, 8, 'ustar\x0000')
  let sum = 0
  for (const b of h) sum += b
  put(148, 8, sum.toString(8).padStart(6, '0') + '\0 ')
  const pad = Buffer.alloc((512 - (data.length % 512)) % 512)
  return Buffer.concat([h, data, pad])
}

const tarball = zlib.gzipSync(Buffer.concat([
  tarEntry('package/package.json', '{"name":"slow-pkg","version":"1.0.0","license":"MIT"}'),
  tarEntry('package/index.js', 'module.exports = 1\n'),
  Buffer.alloc(1024),
]))
const integrity = 'sha512-' + crypto.createHash('sha512').update(tarball).digest('base64')

// A registry serving the tarball as `mode` says: 'stall' sends its head and a
// first part, then nothing; 'slow' sends eight bytes each pauseMs; 'whole'
// sends it at once.
async function registry(mode) {
  const seen = []
  const open = new Set()
  const server = http.createServer((req, res) => {
    seen.push(req.url)
    if (!req.url.endsWith('.tgz')) {
      res.writeHead(404).end()
      return
    }
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': tarball.length })
    if (mode === 'stall') {
      res.write(tarball.subarray(0, 40))
      return
    }
    if (mode === 'whole') {
      res.end(tarball)
      return
    }
    let at = 0
    const timer = setInterval(() => {
      res.write(tarball.subarray(at, at + 8))
      at += 8
      if (at >= tarball.length) {
        clearInterval(timer)
        res.end()
      }
    }, pauseMs)
    res.on('close', () => clearInterval(timer))
  })
  server.on('connection', (s) => {
    open.add(s)
    s.on('close', () => open.delete(s))
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    tarballs: () => seen.filter((u) => u.endsWith('.tgz')).length,
    close: () => {
      for (const s of open) s.destroy()
      return new Promise((resolve) => server.close(resolve))
    },
  }
}

// A folder with a lock file naming the one package, as the npm registry has
// it; `edit` may change the lock file's text.
function project(edit = (lock) => lock) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'npm-ci-test-'))
  const deps = { 'slow-pkg': '1.0.0' }
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: 'p', version: '1.0.0', private: true, dependencies: deps }))
  fs.writeFileSync(path.join(dir, 'package-lock.json'), edit(JSON.stringify({
    name: 'p', version: '1.0.0', lockfileVersion: 3, requires: true,
    packages: {
      '': { name: 'p', version: '1.0.0', dependencies: deps },
      'node_modules/slow-pkg': {
        version: '1.0.0',
        resolved: 'https://registry.npmjs.org/slow-pkg/-/slow-pkg-1.0.0.tgz',
        integrity,
        license: 'MIT',
      },
    },
  }, null, 2)))
  return dir
}

// Runs npm-ci.cmake on dir against the registry; its exit code, output and
// how many times it ran npm (through a stand-in that counts, then runs it).
function npmCi(dir, reg) {
  const runs = path.join(dir, '.npm-runs')
  const counted = path.join(dir, '.npm-counted')
  fs.writeFileSync(counted, `#!/bin/sh\necho run >> '${runs}'\nexec '${npm}' "$@"\n`, { mode: 0o755 })
  const env = { ...process.env }
  for (const k of Object.keys(env)) if (k.toLowerCase().startsWith('npm_config_')) delete env[k]
  Object.assign(env, {
    npm_config_registry: reg.url,
    npm_config_cache: path.join(dir, '.cache'),
    npm_config_userconfig: path.join(dir, '.npmrc-user'),
    npm_config_noproxy: '127.0.0.1',
    npm_config_fetch_timeout: String(idleMs),
    npm_config_fetch_retry_mintimeout: '10',
    npm_config_fetch_retry_maxtimeout: '20',
  })
  const args = [`-DWEB_DIR=${dir}`, `-DNPM=${counted}`, `-DSTAMP=${path.join(dir, 'stamp')}`, '-P', path.join(here, 'npm-ci.cmake')]
  return new Promise((resolve, reject) => {
    const child = spawn(cmake, args, { env, stdio: ['ignore', 'pipe', 'pipe'] })
    let out = ''
    child.stdout.on('data', (d) => { out += d })
    child.stderr.on('data', (d) => { out += d })
    child.on('error', reject)
    child.on('close', (code) => {
      const npmRuns = fs.existsSync(runs) ? fs.readFileSync(runs, 'utf8').split('\n').filter(Boolean).length : 0
      resolve({ code, out, npmRuns })
    })
  })
}

// Runs npm-ci.cmake on a fresh project against a registry in `mode`, hands
// the outcome to `check`, then takes both down.
async function againstRegistry(mode, check, edit) {
  const reg = await registry(mode)
  const dir = project(edit)
  try {
    await check(await npmCi(dir, reg), reg, dir)
  } finally {
    await reg.close()
    fs.rmSync(dir, { recursive: true, force: true })
  }
}

test('a tarball that stalls ends the step after three tries, naming it and what to run again', { timeout: 180_000 }, () =>
  againstRegistry('stall', ({ code, out, npmRuns }, reg, dir) => {
    assert.notEqual(code, 0, out)
    assert.equal(npmRuns, 3, out)
    assert.ok(reg.tarballs() >= 3, `tarball requests: ${reg.tarballs()}\n${out}`)
    // CMake breaks its error message into lines.
    const said = out.replace(/\s+/g, ' ')
    assert.match(said, /npm ci \(web console\): try 1 of 3 failed/)
    assert.match(said, /npm ci \(web console\) failed 3 times/)
    assert.match(said, /run the same make command \(make test or make run\); alone: cd web && npm ci/)
    assert.equal(fs.existsSync(path.join(dir, 'stamp')), false)
  }))

test('a tarball that keeps coming, slowly, is fetched whole at the first try', { timeout: 180_000 }, () =>
  againstRegistry('slow', ({ code, out, npmRuns }, reg, dir) => {
    assert.equal(code, 0, out)
    // npm's cache would serve a second run without asking the registry.
    assert.equal(npmRuns, 1, out)
    // Longer in all than the stall limit: the limit follows the bytes.
    assert.ok(Math.ceil(tarball.length / 8) * pauseMs > idleMs)
    assert.equal(reg.tarballs(), 1, out)
    assert.equal(fs.readFileSync(path.join(dir, 'node_modules/slow-pkg/index.js'), 'utf8'), 'module.exports = 1\n')
    assert.equal(fs.existsSync(path.join(dir, 'stamp')), true)
  }))

test('a package from anywhere but the npm registry stops the step before any download', { timeout: 60_000 }, async () => {
  const registryUrl = '"resolved": "https://registry.npmjs.org/slow-pkg/-/slow-pkg-1.0.0.tgz"'
  for (const resolved of [
    '"resolved": "git+https://example.com/slow-pkg.git"',
    '"resolved":"https://example.com/slow-pkg-1.0.0.tgz"',
    '"resolved" :\n "https://registry.npmjs.org.example.com/slow-pkg-1.0.0.tgz"',
    '"resolved": null',
  ]) {
    await againstRegistry('slow', ({ code, out }, reg) => {
      assert.notEqual(code, 0, `${resolved}\n${out}`)
      assert.match(out.replace(/\s+/g, ' '), /not a package of the npm registry/, resolved)
      assert.equal(reg.tarballs(), 0, resolved)
    }, (lock) => {
      assert.ok(lock.includes(registryUrl))
      return lock.replace(registryUrl, resolved)
    })
  }
})

test('a package of the npm registry is taken whatever the blanks around its colon', { timeout: 120_000 }, async () => {
  const registryUrl = '"resolved": "https://registry.npmjs.org/slow-pkg/-/slow-pkg-1.0.0.tgz"'
  for (const blanks of [':', ' :\t', '\r\n  :\n    ']) {
    await againstRegistry('whole', ({ code, out, npmRuns }, reg, dir) => {
      assert.equal(code, 0, `${JSON.stringify(blanks)}\n${out}`)
      assert.equal(npmRuns, 1, JSON.stringify(blanks))
      assert.equal(reg.tarballs(), 1, JSON.stringify(blanks))
      assert.equal(fs.existsSync(path.join(dir, 'node_modules/slow-pkg/index.js')), true, JSON.stringify(blanks))
    }, (lock) => {
      assert.ok(lock.includes(registryUrl))
      return lock.replace(registryUrl, registryUrl.replace(': ', blanks))
    })
  }
})
