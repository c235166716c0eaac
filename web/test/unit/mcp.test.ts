// The MCP panel's words for what the daemon refused, as tables: a refusal it
// knows in Chinese with the daemon's own text kept for the title (the names it
// quotes set apart from the words around them), one it does not know as the
// daemon wrote it, and entries whose names would not show as written.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import {
  bridgeToast,
  faultLines,
  leftOutText,
  refusalText,
  refusedLines,
  refusedNote,
  rejectedLine,
  startNote,
  stateType,
} from '../../src/lib/mcp.js'

const iso = (s: string) => '\u2068' + s + '\u2069'

test('MCP: refused tools are told in Chinese, the daemon text kept for the title', () => {
  const cases: Array<[string, string]> = [
    ['mcp: invalid tool name "bad name": holds a blank', '工具名不合规：含空格'],
    ['mcp: invalid tool name "a\\nb": holds a line break', '工具名不合规：含换行'],
    ['mcp: invalid tool name "del\\x7f": holds a control character', '工具名不合规：含控制字符'],
    [
      'mcp: invalid tool name "名字": holds "名": only ASCII letters, digits and "_-./" may stand in it',
      '工具名不合规：含 "名"（只能用 ASCII 字母、数字与 "_-./"）',
    ],
    ['mcp: invalid tool name "aaaa": is longer than 128 bytes', '工具名不合规：超过 128 字节'],
    // As earlier daemons wrote it, and with a phrase the console does not know.
    ['mcp: invalid tool name "bad name"', '工具名不合规'],
    ['mcp: invalid tool name "x": holds something new', '工具名不合规'],
    [
      'it requires task-augmented calls (execution.taskSupport "required")',
      '只接受任务式调用（execution.taskSupport 为 "required"），而这里只做普通调用',
    ],
    [
      'bridged name "mcp__s__t" is listed twice by this server',
      `接入名 ${iso('"mcp__s__t"')} 在该服务器的工具清单里出现两次，只接入第一个`,
    ],
    [
      'bridged name "mcp__x__y__z" is claimed by server "x__y" too',
      `接入名 ${iso('"mcp__x__y__z"')} 与服务器 ${iso('"x__y"')} 的工具重名，两边都不接入`,
    ],
    [
      'bridged name "mcp__a\\"b" is claimed by server "a\\"" too',
      `接入名 ${iso('"mcp__a\\"b"')} 与服务器 ${iso('"a\\""')} 的工具重名，两边都不接入`,
    ],
    // Not a refusal the console knows: as the daemon wrote it.
    ['something the daemon says now', 'something the daemon says now'],
    ['prefix it requires task-augmented calls (execution.taskSupport "required")', 'prefix it requires task-augmented calls (execution.taskSupport "required")'],
  ]
  for (const [daemon, shown] of cases) {
    assert.equal(refusalText(daemon), shown, daemon)
    assert.deepEqual(refusedLines({ name: 's', refused: [{ name: 't', reason: ' ' + daemon + ' ' }] }), [
      { name: 't', reason: shown, title: daemon },
    ])
  }
})

test('MCP: tools left out past the caps are counted in the row and the notes, naming the caps', () => {
  const caps = '（每个服务器最多 256 个，全部服务器合计最多 1,024 个）'
  // The row's line may stand alone: it says what it counts.
  assert.equal(leftOutText({ name: 'big', left_out: 99744 }), `99,744 个工具超出接入上限${caps}，未接入 Agent`)
  assert.equal(leftOutText({ name: 'big', left_out: 0 }), '')
  assert.equal(leftOutText({ name: 'big' }), '')
  const refused = [{ name: 'a', reason: 'r' }]
  assert.equal(refusedNote(refused, 44), `1 个工具未接入（原因见服务器列表）；44 个工具超出接入上限${caps}`)
  assert.equal(refusedNote(undefined, 99744), `99,744 个工具超出接入上限${caps}`)
  assert.equal(refusedNote([], 0), '')
})

// The name stays as the registry holds it: the panel shows it through OuterName (visible, set apart).
test('MCP: a refused registry entry keeps its name as written for the panel to show, and says why', () => {
  const cases: Array<[{ name?: string; command?: string; reason?: string }, { name: string; reason: string; title: string }]> = [
    [
      {
        name: '天气\u200f',
        command: '/usr/bin/weather',
        reason: 'mcp: invalid name "天气\\u200f" (invalid mcp server config): holds a mark that reorders text',
      },
      {
        name: '天气\u200f',
        reason: '名称不合规：含改变文字方向的不可见标记',
        title: 'mcp: invalid name "天气\\u200f" (invalid mcp server config): holds a mark that reorders text',
      },
    ],
    [
      { name: 'a\u2028b\u202e', reason: 'mcp: invalid name "a\\u2028b\\u202e" (invalid mcp server config): holds a line break' },
      {
        name: 'a\u2028b\u202e',
        reason: '名称不合规：含换行',
        title: 'mcp: invalid name "a\\u2028b\\u202e" (invalid mcp server config): holds a line break',
      },
    ],
    // Earlier daemons gave no reason after the name; other refusals stay as written.
    [
      { name: 'a b', reason: 'mcp: invalid name "a b" (invalid mcp server config)' },
      { name: 'a b', reason: 'mcp: invalid name "a b" (invalid mcp server config)', title: 'mcp: invalid name "a b" (invalid mcp server config)' },
    ],
    [
      { command: 'npx', reason: 'mcp: invalid name (invalid mcp server config): name is required' },
      { name: 'npx', reason: 'mcp: invalid name (invalid mcp server config): name is required', title: 'mcp: invalid name (invalid mcp server config): name is required' },
    ],
    [
      { name: 'w', command: 'nope', reason: 'exec: "nope": executable file not found in $PATH' },
      { name: 'w', reason: 'exec: "nope": executable file not found in $PATH', title: 'exec: "nope": executable file not found in $PATH' },
    ],
    [{ name: 'x' }, { name: 'x', reason: '（未说明）', title: '' }],
  ]
  for (const [entry, line] of cases) assert.deepEqual(rejectedLine(entry), line, JSON.stringify(entry))
})

// A server that runs but whose tools could not be listed says so under its row, with the daemon's
// own words there; the toasts say it in Chinese and point at the row.
test('MCP: a failed listing is told under the row in the daemon words, in the toasts in Chinese', () => {
  const why = 'mcp: list tools x: MCP error -32603: listing broke'
  const listless = { name: 'x', running: true, status: 'running', list_error: ' ' + why + ' ' }
  assert.deepEqual(faultLines(listless), [{ label: '工具列举失败，Agent 可能缺它的工具', detail: why }])
  assert.deepEqual(faultLines({ name: 'y', running: false, status: 'error', last_error: 'initialize: refused' }), [
    { label: '最近一次启动或调用失败', detail: 'initialize: refused' },
  ])
  assert.deepEqual(faultLines({ name: 'z', running: true, list_error: '  ' }), [])
  const types: Array<[object, string]> = [
    [{ name: 'a', running: true }, 'success'],
    [listless, 'warning'],
    [{ name: 'a', running: false, status: 'error', last_error: 'boom' }, 'warning'],
    [{ name: 'a', running: false, blacklisted: true, last_error: 'boom' }, 'error'],
    [{ name: 'a', running: false }, 'default'],
  ]
  for (const [row, type] of types) assert.equal(stateType(row as { name: string }), type, JSON.stringify(row))

  assert.equal(startNote({ list_error: why }), '工具列举失败（原因见服务器列表）')
  assert.equal(startNote({ list_error: why, refused: [{ name: 't', reason: 'r' }] }), '工具列举失败（原因见服务器列表）；1 个工具未接入（原因见服务器列表）')
  assert.equal(startNote({}), '')
  assert.equal(startNote(undefined), '')

  const ok = '已接入 3 个 MCP 工具'
  const rows = [listless, { name: 'ok', running: true }]
  const cases: Array<[Parameters<typeof bridgeToast>[0], typeof rows, { warn: boolean; text: string }]> = [
    [{}, rows.slice(1), { warn: false, text: ok }],
    // The daemon's sentence stays with the row that explains it.
    [{ error: 'mcpbridge: list tools x: ' + why }, rows, { warn: true, text: ok + '；1 个服务器的工具列举失败（原因见服务器列表）' }],
    [
      { error: 'mcpbridge: list tools x: ' + why, refused: [{ server: 'ok', name: 't', reason: 'r' }] },
      rows,
      { warn: true, text: ok + '；1 个服务器的工具列举失败（原因见服务器列表）；1 个工具未接入（原因见服务器列表）' },
    ],
    // No row explains it: a failure the console knows in Chinese, another as the daemon wrote it.
    [{ error: 'mcpbridge: worker closed' }, rows.slice(1), { warn: true, text: ok + '；接入未完成：守护进程正在停止' }],
    [{ error: 'something new' }, rows.slice(1), { warn: true, text: ok + '；接入未完成：something new' }],
  ]
  for (const [answer, list, toast] of cases) assert.deepEqual(bridgeToast(answer, list, ok), toast, JSON.stringify(answer))
  assert.deepEqual(bridgeToast({ error: 'e' }, rows, ok, 'x 已安装并启动'), {
    warn: true,
    text: 'x 已安装并启动；1 个服务器的工具列举失败（原因见服务器列表）',
  })
})
