// The chat page's pure parts, as tables.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import {
  FrameReader,
  MAX_STORED_CHARS,
  applyFrame,
  checkAttachment,
  exportMarkdown,
  failedText,
  formatSize,
  historyOf,
  parseConversations,
  parsePrefs,
  serializeConversations,
  stableCut,
  stopReasonText,
  stoppedMark,
  summaryModeText,
  temperatureWord,
  titleFrom,
  toolSummary,
  triggerText,
  uploadPercent,
  type Answer,
  type Conversation,
} from '../../src/lib/chat.js'

const enc = new TextEncoder()

function conv(id: string, chars: number): Conversation {
  return { id, title: id, createdAt: 1, messages: [{ role: 'user', content: 'x'.repeat(chars), timestamp: 1 }] }
}

test('the save drops the oldest conversations until the JSON fits 4 Mi characters', () => {
  const cases: Array<{ name: string; list: Conversation[]; kept: string[] }> = [
    { name: 'fits', list: [conv('a', 1000), conv('b', 1000)], kept: ['a', 'b'] },
    // 5 MB in five conversations, newest first: the two oldest go.
    {
      name: '5 MB',
      list: ['n', 'm', 'o', 'p', 'q'].map((id) => conv(id, 1024 * 1024)),
      kept: ['n', 'm', 'o'],
    },
    // The newest is never dropped, even alone over the limit.
    { name: 'one too big', list: [conv('big', MAX_STORED_CHARS + 10), conv('old', 10)], kept: ['big'] },
    { name: 'exactly at the limit', list: [], kept: [] },
  ]
  for (const c of cases) {
    const json = serializeConversations(c.list)
    const back = JSON.parse(json) as Conversation[]
    assert.deepEqual(back.map((x) => x.id), c.kept, c.name)
    if (c.kept.length > 1) assert.ok(json.length <= MAX_STORED_CHARS, c.name)
  }
  // The boundary: a list whose JSON is exactly the limit stays whole.
  const probe = [conv('a', 0), conv('b', 0)]
  const pad = MAX_STORED_CHARS - JSON.stringify(probe).length
  probe[1].messages[0].content = 'x'.repeat(pad)
  assert.equal(JSON.stringify(probe).length, MAX_STORED_CHARS)
  assert.equal((JSON.parse(serializeConversations(probe)) as Conversation[]).length, 2)
  probe[1].messages[0].content += 'x'
  assert.equal((JSON.parse(serializeConversations(probe)) as Conversation[]).length, 1)
})

test('stop-reason texts', () => {
  const cases: Array<[unknown, string]> = [
    [undefined, '已停止生成'],
    ['', '已停止生成'],
    ['user', '已停止生成'],
    ['tokens', '已停止：本次运行超出 token 预算'],
    ['time', '已停止：本次运行超出时长预算'],
    ['shutdown', '已停止生成'],
  ]
  for (const [reason, text] of cases) assert.equal(stopReasonText(reason), text, String(reason))
})

test('the frame reader decodes across chunk borders and takes only data lines', () => {
  const stream =
    'data: {"type":"content","content":"你好"}\n\n' +
    ': comment\n' +
    'event: x\n' +
    'data: [DONE]\n' +
    'data: not json\n' +
    'data: {"type":"content","content":"世界"}\n\n'
  const bytes = enc.encode(stream)
  // Every split point, multi-byte characters and the frame's middle included.
  for (let cut = 0; cut <= bytes.length; cut++) {
    const r = new FrameReader()
    const frames = [...r.push(bytes.slice(0, cut)), ...r.push(bytes.slice(cut)), ...r.end()]
    assert.deepEqual(
      frames.map((f) => f.content),
      ['你好', '世界'],
      `cut at ${cut}`,
    )
  }
  // One byte at a time.
  const r = new FrameReader()
  const frames = []
  for (const b of bytes) frames.push(...r.push(Uint8Array.of(b)))
  assert.equal(frames.map((f) => f.content).join(''), '你好世界')
  // A last line without a line feed still counts.
  const t = new FrameReader()
  assert.deepEqual(t.push(enc.encode('data: {"type":"done"}')), [])
  assert.deepEqual(t.end(), [{ type: 'done' }])
})

test('frames feed the answer', () => {
  const a: Answer = { content: '', reasoning: '', plan: '', tools: [] }
  const effects = [
    { type: 'run', run_id: 'r-1' },
    { type: 'reasoning', content: '想' },
    { type: 'plan', content: 'step 1' },
    { type: 'plan', content: 'step 2' },
    { type: 'tool_call', tool: 'echo', args: { text: 'a' } },
    { type: 'tool_call', tool: 'echo', args: null },
    { type: 'tool_result', tool: 'echo', content: 'first result' },
    { type: 'compressed', compress: { folded_messages: 4, trigger: 'ratio' } },
    { type: 'content', content: 'Hi' },
    { type: 'usage', usage: {} },
    { type: 'stopped', reason: 'tokens' },
    { type: 'error', error: 'stopped', stopped: true },
    { type: 'error', error: 'boom' },
    { error: 'bare' },
    { type: 'error' },
  ].map((f) => applyFrame(a, f))
  assert.equal(effects[0].runId, 'r-1')
  assert.equal(a.reasoning, '想')
  assert.equal(a.plan, 'step 1\nstep 2')
  // The first result completes the newest running call of that tool.
  assert.deepEqual(
    a.tools.map((t) => [t.args, t.status, t.result]),
    [
      ['{"text":"a"}', 'running', ''],
      ['null', 'done', 'first result'],
    ],
  )
  assert.deepEqual(a.compress, { folded_messages: 4, trigger: 'ratio' })
  assert.equal(effects[10].stopped, '已停止：本次运行超出 token 预算')
  assert.equal(a.stopped, 'tokens')
  assert.deepEqual(effects[11], {})
  assert.equal(effects[12].error, 'boom')
  assert.equal(a.content, 'Hi\n\n⚠️ 错误: boom\n\n⚠️ 错误: bare\n\n⚠️ 错误: unknown')
})

test('a stopped answer: the reason is kept and marked', () => {
  const a: Answer = { content: '', reasoning: '', plan: '', tools: [] }
  applyFrame(a, { type: 'stopped' })
  assert.equal(a.stopped, 'user')
  for (const [reason, mark] of [
    ['user', '已停止'],
    ['tokens', '已停止 · 超出 token 预算'],
    ['time', '已停止 · 超出时长预算'],
    ['other', '已停止'],
  ]) {
    assert.equal(stoppedMark(reason), mark)
  }
  // Kept with the conversation; a stored value of another type is dropped.
  const raw = JSON.stringify([
    {
      id: 'a',
      title: 't',
      createdAt: 1,
      messages: [
        { role: 'assistant', content: '半截', timestamp: 1, stopped: 'user' },
        { role: 'assistant', content: 'x', timestamp: 2, stopped: true },
      ],
    },
  ])
  const [c] = parseConversations(raw)
  assert.equal(c.messages[0].stopped, 'user')
  assert.equal('stopped' in c.messages[1], false)
})

test('upload progress in whole percent', () => {
  for (const [sent, total, want] of [
    [0, 100, 0],
    [1, 3, 33],
    [31457280, 62914560, 50],
    [70, 60, 100],
    [5, 0, 0],
  ]) {
    assert.equal(uploadPercent(sent, total), want)
  }
})

test('failed turns keep the partial text', () => {
  assert.equal(failedText('part', 'network error'), 'part\n\n⚠️ 请求失败: network error')
  assert.equal(failedText('', 'x'), '⚠️ 请求失败: x')
})

test('attachments are checked before upload', () => {
  const MiB = 1024 * 1024
  const cases: Array<[string, string, number, boolean, string]> = [
    ['a.png', 'image/png', 10, false, 'image'],
    ['big.png', 'image/png', 65 * MiB, false, '「\u2068big.png\u2069」超过 64 MiB，无法上传'],
    ['edge.png', 'image/png', 64 * MiB, false, 'image'],
    ['a.txt', 'text/plain', 10, false, '「\u2068a.txt\u2069」不在支持的附件类型内（图片/pdf/word/excel/zip/视频），已跳过'],
    ['R.PDF', '', 10, false, 'file'],
    ['m.xlsx', 'application/octet-stream', 10, false, 'file'],
    ['v.mp4', 'video/mp4', 10, false, 'file'],
    ['d.docx', '', 10, true, '「\u2068d.docx\u2069」不是图片文件，已跳过'],
    // A picked file's name as it shows: set apart, what would turn the line around made visible.
    ['cv\u202efdp.exe', '', 10, false, '「\u2068cv\\u202efdp.exe\u2069」不在支持的附件类型内（图片/pdf/word/excel/zip/视频），已跳过'],
  ]
  for (const [name, type, size, asImage, want] of cases) {
    const r = checkAttachment(name, type, size, asImage)
    assert.equal(r.ok ? r.kind : r.warning, want, name)
  }
})

test('titles, history, sizes, words and labels', () => {
  assert.equal(titleFrom('你好'), '你好')
  assert.equal(titleFrom('一二三四五六七八九十一二三四五六七八九十'), '一二三四五六七八九十一二三四五六七八九十')
  assert.equal(titleFrom('一二三四五六七八九十一二三四五六七八九十多'), '一二三四五六七八九十一二三四五六七八九十...')
  assert.deepEqual(
    historyOf([
      { role: 'user', content: 'q', timestamp: 1 },
      { role: 'assistant', content: '  ', timestamp: 2 },
      { role: 'assistant', content: 'a', timestamp: 3 },
    ]),
    [
      { role: 'user', content: 'q' },
      { role: 'assistant', content: 'a' },
    ],
  )
  for (const [n, s] of [
    [512, '512 B'],
    [1536, '1.5 KB'],
    [5 * 1024 * 1024, '5.0 MB'],
    [3 * 1024 ** 3, '3.0 GB'],
  ] as Array<[number, string]>) {
    assert.equal(formatSize(n), s)
  }
  for (const [t, w] of [
    [0.39, '精确 · 保守'],
    [0.4, '均衡 · 推荐'],
    [0.9, '创意 · 发散'],
    [1.4, '天马行空'],
  ] as Array<[number, string]>) {
    assert.equal(temperatureWord(t), w)
  }
  assert.equal(triggerText('ratio'), '窗口占用率触发')
  assert.equal(triggerText('chars'), '正文长度触发')
  assert.equal(triggerText(undefined), '触发档未标注')
  assert.equal(summaryModeText('model'), '模型摘要')
  assert.equal(summaryModeText('model-fallback'), '模型摘要（已回落抽取式）')
  assert.equal(summaryModeText('extractive'), '抽取式摘要')
  assert.equal(toolSummary([{ tool: 'a', args: '', result: '', status: 'running' }, { tool: 'b', args: '', result: '', status: 'done' }]), '2 次 · 1 执行中')
  assert.equal(toolSummary([{ tool: 'b', args: '', result: '', status: 'done' }]), '1 次')
})

test('stored lists and settings read back safely', () => {
  const raw = JSON.stringify([
    { id: 'a', title: 't', createdAt: 5, messages: [{ role: 'assistant', content: 'x', timestamp: 1, streaming: true }, { role: 'x' }] },
    'junk',
  ])
  const list = parseConversations(raw)
  assert.equal(list.length, 1)
  assert.equal(list[0].messages.length, 1)
  assert.equal(list[0].messages[0].streaming, false)
  assert.deepEqual(parseConversations('{not json'), [])
  assert.deepEqual(parseConversations(null), [])
  assert.deepEqual(parsePrefs('{"useAgent":"no","temperature":1.2,"maxTokens":"x"}'), {
    useAgent: true,
    temperature: 1.2,
    maxTokens: 2048,
  })
  assert.deepEqual(parsePrefs('['), { useAgent: true, temperature: 0.7, maxTokens: 2048 })
})

test('export and stable cuts', () => {
  const c: Conversation = {
    id: '1',
    title: 'T',
    createdAt: 0,
    messages: [
      { role: 'user', content: 'q', timestamp: 0 },
      { role: 'assistant', content: 'a', timestamp: 0 },
    ],
  }
  assert.equal(exportMarkdown(c), '# T\n\n## 你\n\nq\n\n---\n\n## TalvenAI\n\na')
  const text = 'p1\n\n```\ncode\n\nmore\n```\n\ntail'
  assert.equal(stableCut(text, 0), text.indexOf('tail'))
  assert.equal(stableCut('p1\n\n```\nopen\n\nstill', 0), 4)
  assert.equal(stableCut('no blank line yet', 0), 0)
})
