// A skill market on 127.0.0.1: items whose definitions are signed with an
// Ed25519 key made here, each naming a package on the same server by path
// and SHA-256, as the daemon expects of a real market.
import { createServer } from 'node:http'
import { createHash, generateKeyPairSync, sign } from 'node:crypto'

/**
 * items: [{ name, version, author, category, description, tags, skill }] where
 * skill is the JSON skill definition the package holds.
 */
export async function startMarket(items) {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519')
  const verifyKeyHex = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('hex')
  const packages = new Map()
  const listing = items.map((it, i) => {
    const pkg = Buffer.from(JSON.stringify(it.skill))
    const path = `/packages/${encodeURIComponent(it.name)}.json`
    packages.set(path, pkg)
    const definition = {
      name: it.skill.name,
      display_name: it.displayName ?? '',
      package_url: path,
      package_sha256: createHash('sha256').update(pkg).digest('hex'),
    }
    // The daemon checks the signature over the compact definition text.
    const text = JSON.stringify(definition)
    return {
      id: i + 1,
      name: it.name,
      version: it.version ?? '1.0.0',
      author: it.author ?? '',
      category: it.category ?? '',
      tags: it.tags ?? [],
      description: it.description ?? '',
      // The console never loads it: its CSP allows images of its own origin only.
      icon: `/icons/${encodeURIComponent(it.name)}.png`,
      definition,
      signature: sign(null, Buffer.from(text), privateKey).toString('hex'),
      status: 'published',
    }
  })
  const requests = []
  // Packages whose answer waits: path → a function called when the request
  // arrives, whose promise the answer waits for.
  const waits = new Map()
  const server = createServer((req, res) => {
    requests.push({ method: req.method, url: req.url })
    if (req.method === 'GET' && req.url === '/api/v1/market/skill') {
      res.writeHead(200, { 'Content-Type': 'application/json' })
      return res.end(JSON.stringify({ items: listing }))
    }
    const pkg = packages.get(req.url)
    if (req.method === 'GET' && pkg) {
      const wait = waits.get(req.url)
      return Promise.resolve(wait?.()).then(() => {
        if (res.destroyed) return
        res.writeHead(200, { 'Content-Type': 'application/octet-stream' })
        res.end(pkg)
      })
    }
    res.writeHead(404, { 'Content-Type': 'text/plain' })
    res.end('not found')
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const url = `http://127.0.0.1:${server.address().port}`
  return {
    url,
    verifyKeyHex,
    requests,
    /**
     * Makes the package of the item `name` answer once `wait()` (called as
     * its request arrives) settles: a slow package host.
     */
    slowPackage(name, wait) {
      waits.set(`/packages/${encodeURIComponent(name)}.json`, wait)
    },
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections()
        server.close(() => resolve())
      }),
  }
}
