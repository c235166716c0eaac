// Local peers for the settings page's suite: an OpenAI-style model peer and
// an MCP catalogue server, each a node http server on 127.0.0.1:0.
import { createServer } from 'node:http'

function listen(handler) {
  return new Promise((resolve, reject) => {
    const srv = createServer(handler)
    srv.once('error', reject)
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address()
      resolve({
        srv,
        port,
        url: `http://127.0.0.1:${port}`,
        close: () => new Promise((r) => srv.close(() => r())),
      })
    })
  })
}

function readBody(req) {
  return new Promise((resolve) => {
    let data = ''
    req.setEncoding('utf8')
    req.on('data', (c) => (data += c))
    req.on('end', () => resolve(data))
  })
}

function sendJSON(res, status, body) {
  const text = JSON.stringify(body)
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) })
  res.end(text)
}

/**
 * A model service: chat completions (plain or streamed) answering "你好",
 * /models listing the chat, embedding and image models, /embeddings with a
 * small fixed vector per input. Every request is recorded with its
 * Authorization header.
 */
export async function startModelPeer() {
  const requests = []
  const peer = await listen(async (req, res) => {
    const body = await readBody(req)
    const path = new URL(req.url, 'http://x').pathname
    requests.push({ method: req.method, path, auth: req.headers.authorization ?? '', body })
    if (req.method === 'POST' && path.endsWith('/chat/completions')) {
      let stream = false
      try {
        stream = JSON.parse(body).stream === true
      } catch {
        // not JSON: answered plainly
      }
      const message = { role: 'assistant', content: '你好' }
      if (stream) {
        res.writeHead(200, { 'Content-Type': 'text/event-stream' })
        res.write(`data: ${JSON.stringify({ id: 'c1', object: 'chat.completion.chunk', choices: [{ index: 0, delta: message }] })}\n\n`)
        res.write(`data: ${JSON.stringify({ id: 'c1', object: 'chat.completion.chunk', choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] })}\n\n`)
        res.end('data: [DONE]\n\n')
        return
      }
      return sendJSON(res, 200, {
        id: 'c1',
        object: 'chat.completion',
        model: 'm-1',
        choices: [{ index: 0, message, finish_reason: 'stop' }],
        usage: { prompt_tokens: 3, completion_tokens: 2, total_tokens: 5 },
      })
    }
    if (req.method === 'GET' && path.endsWith('/models')) {
      return sendJSON(res, 200, {
        object: 'list',
        data: ['m-1', 'm-2', 'emb-1', 'gpt-image-1'].map((id) => ({ id, object: 'model' })),
      })
    }
    if (req.method === 'POST' && path.endsWith('/embeddings')) {
      let input = []
      try {
        const v = JSON.parse(body).input
        input = Array.isArray(v) ? v : [v]
      } catch {
        // an empty answer below
      }
      return sendJSON(res, 200, {
        object: 'list',
        model: 'emb-1',
        data: input.map((_, index) => ({ object: 'embedding', index, embedding: [0.1, 0.2, 0.3, 0.4] })),
      })
    }
    sendJSON(res, 404, { error: { message: 'not found' } })
  })
  return { ...peer, requests }
}

/** A catalogue of MCP servers at /catalog.json. */
export async function startCatalog(entries) {
  const requests = []
  const peer = await listen((req, res) => {
    requests.push(req.url)
    sendJSON(res, 200, { entries })
  })
  return { ...peer, requests }
}
