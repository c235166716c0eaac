// An OpenAI-compatible model provider for the chat page's tests, on
// 127.0.0.1:0. A test scripts an answer by a marker in the user's text:
// the script's steps are raw writes (so a frame or a character can be split
// across writes), writes made when reached ({write}), pauses, holds that wait for release(), and a cut of the
// connection. Agent stages (reflection, plan, evaluation) get fixed answers;
// the plan of a text with "[tools]" calls two tools. /files stores images.
import { createServer } from 'node:http'

const STAGES = [
  ['You are the reflection module', 'reflect'],
  ['You are the planning module', 'plan'],
  ['You are the evaluation module', 'evaluate'],
  ['You are the execution stage', 'llm'],
]

/** One SSE frame of a streamed completion whose delta carries content. */
export function delta(content, finish) {
  const choice = { index: 0, delta: { content } }
  if (finish) choice.finish_reason = finish
  return `data: ${JSON.stringify({ id: 'c1', object: 'chat.completion.chunk', choices: [choice] })}\n\n`
}

export const DONE = delta('', 'stop') + 'data: [DONE]\n\n'

function textOf(content) {
  if (typeof content === 'string') return content
  if (Array.isArray(content)) return content.map((p) => (typeof p?.text === 'string' ? p.text : '')).join('')
  return ''
}

function whole(content) {
  return JSON.stringify({
    id: 'r1',
    object: 'chat.completion',
    choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 },
  })
}

const PLAIN_PLAN = JSON.stringify({ goal: 'answer', steps: [{ id: '1', description: 'answer the user' }] })
const TOOL_PLAN = JSON.stringify({
  goal: 'look around',
  steps: [
    { id: '1', description: 'list capabilities', tool: 'list_capabilities' },
    { id: '2', description: 'list the data folder', tool: 'list_dir', args: { path: '.' } },
    { id: '3', description: 'answer the user' },
  ],
})

export async function startModelPeer() {
  const peer = {
    url: '',
    calls: [],
    files: [],
    scripts: [],
    waiters: new Map(),
    reached: new Map(),
    gone: new Map(),
  }
  const signal = (map, name) => {
    let e = map.get(name)
    if (!e) {
      let resolve
      const promise = new Promise((r) => (resolve = r))
      e = { promise, resolve, done: false }
      map.set(name, e)
    }
    return e
  }

  /** Answers a user text that contains marker with these steps (strings, {hold}, {cut}). */
  peer.script = (marker, steps) => peer.scripts.unshift({ marker, steps })
  /** Resolves once a stream reached the hold of this name. */
  peer.reachedHold = (name) => signal(peer.reached, name).promise
  /** Lets the streams held under this name go on. */
  peer.release = (name) => {
    const e = signal(peer.waiters, name)
    e.done = true
    e.resolve()
  }
  /** Resolves once the client of a scripted stream left before its end. */
  peer.clientLeft = (marker) => signal(peer.gone, marker).promise

  async function play(res, steps, marker) {
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' })
    res.flushHeaders()
    let finished = false
    res.on('close', () => {
      if (!finished) signal(peer.gone, marker).resolve()
    })
    for (const s of steps) {
      if (res.destroyed) return
      if (typeof s === 'string' || s instanceof Uint8Array) {
        await new Promise((r) => res.write(s, r))
      } else if (s.write) {
        await new Promise((r) => res.write(s.write(), r))
      } else if (s.hold) {
        signal(peer.reached, s.hold).resolve()
        await Promise.race([signal(peer.waiters, s.hold).promise, new Promise((r) => res.once('close', r))])
      } else if (s.cut) {
        res.socket?.destroy()
        return
      } else if (s.pause) {
        await new Promise((r) => setTimeout(r, s.pause))
      }
    }
    finished = true
    res.end()
  }

  function stream(res, content) {
    const half = Math.floor(content.length / 2)
    play(res, [delta(content.slice(0, half)), delta(content.slice(half)), DONE], '')
  }

  async function completions(req, res, body) {
    let call
    try {
      call = JSON.parse(body)
    } catch {
      res.writeHead(400).end()
      return
    }
    const msgs = Array.isArray(call.messages) ? call.messages : []
    const system = textOf(msgs[0]?.content)
    const stage = STAGES.find(([needle]) => system.includes(needle))?.[1] ?? 'other'
    const users = msgs.filter((m) => m.role === 'user')
    const user = textOf(users[users.length - 1]?.content)
    peer.calls.push({ stage, stream: call.stream === true, user, body: call })

    let fixed = null
    if (stage === 'reflect') fixed = JSON.stringify({ observation: 'o', diagnosis: 'd' })
    if (stage === 'evaluate') fixed = JSON.stringify({ observation: 'done', diagnosis: 'ok' })
    if (stage === 'plan') fixed = user.includes('[tools]') ? TOOL_PLAN : PLAIN_PLAN
    if (fixed === null) {
      // The user's own turn first; an agent step may carry it elsewhere in its prompt.
      const all = msgs.map((m) => textOf(m.content)).join('\n')
      const script =
        peer.scripts.find((s) => user.includes(s.marker)) ?? (stage === 'llm' ? peer.scripts.find((s) => all.includes(s.marker)) : undefined)
      if (script && call.stream === true) return play(res, script.steps, script.marker)
      fixed = 'echo: ' + user.slice(-40)
    }
    if (call.stream === true) return stream(res, fixed)
    res.writeHead(200, { 'Content-Type': 'application/json' })
    res.end(whole(fixed))
  }

  function files(req, res, body, path) {
    const json = (status, v) => {
      res.writeHead(status, { 'Content-Type': 'application/json' })
      res.end(JSON.stringify(v))
    }
    if (req.method === 'POST') {
      const name = /filename="([^"]*)"/.exec(body.toString('latin1'))?.[1] ?? 'upload'
      const f = {
        id: 'file-' + (peer.files.length + 1),
        object: 'file',
        bytes: body.length,
        created_at: Math.floor(Date.now() / 1000),
        filename: Buffer.from(name, 'latin1').toString('utf8'),
        purpose: 'vision',
      }
      peer.files.push(f)
      return json(200, f)
    }
    if (req.method === 'GET') return json(200, { object: 'list', data: peer.files, has_more: false })
    if (req.method === 'DELETE') {
      const id = decodeURIComponent(path.slice('/files/'.length))
      peer.files = peer.files.filter((f) => f.id !== id)
      return json(200, { id, object: 'file', deleted: true })
    }
    res.writeHead(405).end()
  }

  const server = createServer((req, res) => {
    const chunks = []
    req.on('data', (c) => chunks.push(c))
    req.on('end', () => {
      const body = Buffer.concat(chunks)
      const path = new URL(req.url, 'http://x').pathname
      if (path.endsWith('/chat/completions') && req.method === 'POST') return completions(req, res, body.toString('utf8'))
      if (path === '/files' || path.startsWith('/files/')) return files(req, res, body, path)
      res.writeHead(404).end()
    })
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  peer.url = `http://127.0.0.1:${server.address().port}`
  peer.close = () =>
    new Promise((r) => {
      for (const e of peer.waiters.values()) e.resolve()
      server.closeAllConnections()
      server.close(() => r())
    })
  return peer
}

/** The daemon's config.json with this peer as its one (default) provider. */
export function peerConfig(peer, extra = {}) {
  return JSON.stringify({
    models: [{ name: 'local', provider: 'openai', endpoint: peer.url, api_key: 'sk-test', model: 'm-1', default: true }],
    ...extra,
  })
}
