// Local peers for the audit, evolution and governance pages: a scripted
// OpenAI-compatible model provider and a webhook receiver, both node http
// servers on 127.0.0.1:0, plus the daemon files those pages start from.
import { createServer } from 'node:http'
import { once } from 'node:events'

async function listen(handler) {
  const server = createServer(handler)
  server.listen(0, '127.0.0.1')
  await once(server, 'listening')
  const { port } = server.address()
  return {
    server,
    url: `http://127.0.0.1:${port}`,
    close: () => {
      server.closeAllConnections()
      return new Promise((resolve) => server.close(() => resolve()))
    },
  }
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = []
    req.on('data', (c) => chunks.push(c))
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')))
    req.on('error', reject)
  })
}

// The stage of an agent's call, by the system prompt that opens it.
function stageOf(body) {
  const first = body?.messages?.[0]?.content
  const text = typeof first === 'string' ? first : ''
  if (text.includes('You are the reflection module')) return 'reflect'
  if (text.includes('You are the planning module')) return 'plan'
  if (text.includes('You are the evaluation module')) return 'evaluate'
  if (text.includes('You are the execution stage')) return 'llm'
  return 'other'
}

const usage = { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 }

function answer(res, content, stream) {
  if (!stream) {
    res.writeHead(200, { 'Content-Type': 'application/json' })
    res.end(
      JSON.stringify({
        id: 'r1',
        choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
        usage,
      }),
    )
    return
  }
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' })
  const half = Math.floor(content.length / 2)
  const chunk = (delta, finish) => ({ id: 'c1', choices: [{ delta, ...(finish ? { finish_reason: finish } : {}) }] })
  for (const d of [
    chunk({ content: content.slice(0, half) }),
    chunk({ content: content.slice(half) }, 'stop'),
    { id: 'c1', choices: [], usage },
  ]) {
    res.write(`data: ${JSON.stringify(d)}\n\n`)
  }
  res.end('data: [DONE]\n\n')
}

/**
 * A model provider that answers each stage of the agent from `script`
 * ({plan, llm, other}; `other` answers every call that is not an agent stage,
 * such as the evolution engine's patch prompt). `calls` counts by stage.
 */
export async function startModelPeer(script = {}) {
  const s = {
    plan: '{"goal":"greet","steps":[{"id":"1","description":"say hi"}]}',
    llm: 'Hello there',
    other: 'direct answer',
    ...script,
  }
  const calls = {}
  const peer = await listen(async (req, res) => {
    let body = null
    try {
      body = JSON.parse(await readBody(req))
    } catch {
      // not JSON: answered as "other"
    }
    const stage = stageOf(body)
    calls[stage] = (calls[stage] ?? 0) + 1
    let content = s.other
    if (stage === 'reflect') content = '{"observation":"o","diagnosis":"d"}'
    if (stage === 'plan') content = s.plan
    if (stage === 'evaluate') content = '{"observation":"done","diagnosis":"ok"}'
    if (stage === 'llm') content = s.llm
    answer(res, content, body?.stream === true)
  })
  return { ...peer, calls }
}

/** A webhook receiver: answers 200 "ok" and keeps each request's method, path and JSON body. */
export async function startReceiver() {
  const received = []
  const waiters = []
  const peer = await listen(async (req, res) => {
    const text = await readBody(req)
    let body = null
    try {
      body = JSON.parse(text)
    } catch {
      body = text
    }
    received.push({ method: req.method, path: req.url, body })
    res.writeHead(200, { 'Content-Type': 'text/plain' })
    res.end('ok')
    for (const w of waiters.splice(0)) w()
  })
  return {
    ...peer,
    received,
    /** Resolves once `n` requests have arrived. */
    async waitFor(n) {
      while (received.length < n) await new Promise((resolve) => waiters.push(resolve))
    },
  }
}

/** The daemon's model section pointing at a local peer. */
export function modelConfig(endpoint) {
  return { models: [{ name: 'local', endpoint, api_key: 'sk-test', model: 'm-1', default: true }] }
}

/** Three plan steps that call a tool the policy refuses. */
export const DENIED_PLAN = JSON.stringify({
  goal: 'look',
  steps: [
    { id: '1', description: 'a', tool: 'list_files', args: { path: '.' } },
    { id: '2', description: 'b', tool: 'list_files', args: { path: 'a' } },
    { id: '3', description: 'c', tool: 'list_files', args: { path: 'b' } },
  ],
})
export const DENY_POLICY = JSON.stringify({ version: 1, tools: { deny: ['list_files'] } })

function localDate(d) {
  const pad = (n) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`
}

/**
 * Three like failures of the agent in its episodic memory (the reflector
 * needs three to see a pattern), as the daily JSONL file the daemon reads at
 * its start: { [path under the data folder]: content }.
 */
export function failureEpisodes(now = new Date()) {
  const lines = []
  for (let i = 0; i < 3; i++) {
    const t = new Date(now.getTime() - (10 + i) * 60000)
    lines.push(
      JSON.stringify({
        id: 'ep-' + i,
        task_desc: 'fetch the page',
        status: 'failure',
        tool_chain: [{ tool: 'fetch_url', params: {}, result_summary: 'fetch failed: connection refused', duration: 0 }],
        duration: 0,
        tags: null,
        timestamp: t.toISOString(),
      }),
    )
  }
  return { [`episodes/${localDate(now)}.jsonl`]: lines.join('\n') + '\n' }
}

/** The model's answer to the patch prompt: a patch wrapped in prose. */
export function patchAnswer({ type = 'add', target = 'skills/fix-note.md', code = '# fix\n' } = {}) {
  const patch = {
    description: 'fix it',
    patch_type: type,
    target_file: target,
    code_change: code,
    explanation: 'it helps',
    confidence: 0.9,
  }
  return 'Sure. Here is the patch:\n' + JSON.stringify(patch) + '\nThat should do it.'
}
