// The memory and skills pages' pure forms, as tables.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import {
  buildTree,
  bulkDeleteMessage,
  docName,
  episodeTask,
  extractMessage,
  folderKeys,
  formatSize,
  noteSource,
  previewKind,
  sameContentText,
  typeLabel,
  uploadFolder,
  type FlatEntry,
  type TreeNode,
} from '../../src/lib/tree.js'
import { detailTitle, instructionOnlyWarning, isInstalled, skillFileShown } from '../../src/lib/skills.js'

// "d/" for a folder, then its children indented; files plain.
function draw(nodes: TreeNode[], depth = 0): string[] {
  return nodes.flatMap((n) => [
    '  '.repeat(depth) + n.label + (n.isDir ? '/' : ''),
    ...(n.children ? draw(n.children, depth + 1) : []),
  ])
}

const f = (path: string): FlatEntry => ({ path, is_dir: false })
const d = (path: string): FlatEntry => ({ path, is_dir: true })

test('workspace tree: folders first, each level sorted, prefixes become folders', () => {
  const cases: Array<{ name: string; entries: FlatEntry[]; query?: string; want: string[] }> = [
    { name: 'empty', entries: [], want: [] },
    {
      name: 'folders before files, sorted by name',
      entries: [f('b.txt'), f('a.txt'), d('zeta'), d('alpha'), f('zeta/2.md'), f('zeta/10.md'), f('zeta/1.md')],
      want: ['alpha/', 'zeta/', '  1.md', '  2.md', '  10.md', 'a.txt', 'b.txt'],
    },
    {
      name: 'folders made for every prefix, listed or not',
      entries: [f('x/y/z/deep.txt'), f('x/top.txt'), f('root.md')],
      want: ['x/', '  y/', '    z/', '      deep.txt', '  top.txt', 'root.md'],
    },
    {
      name: 'a listed folder after its files is one folder',
      entries: [f('imgs/a.png'), d('imgs'), d('imgs/sub')],
      want: ['imgs/', '  sub/', '  a.png'],
    },
    {
      name: 'search keeps matches and the folders leading to them',
      entries: [d('docs'), d('docs/old'), f('docs/old/Report.pdf'), f('docs/notes.md'), f('report-2.txt'), f('misc.txt')],
      query: '  REPORT ',
      want: ['docs/', '  old/', '    Report.pdf', 'report-2.txt'],
    },
    {
      name: 'search with no match',
      entries: [f('a.txt')],
      query: 'zzz',
      want: [],
    },
    {
      name: 'backslashes and empty segments are folded',
      entries: [f('a\\b.txt'), f('/a//c.txt'), f('')],
      want: ['a/', '  b.txt', '  c.txt'],
    },
  ]
  for (const c of cases) assert.deepEqual(draw(buildTree(c.entries, c.query)), c.want, c.name)
})

test('workspace tree: keys are paths; folder keys cover nested folders', () => {
  const t = buildTree([f('a/b/c.txt'), f('a/d.txt')])
  assert.equal(t[0].key, 'a')
  assert.equal(t[0].children![0].key, 'a/b')
  assert.equal(t[0].children![0].children![0].key, 'a/b/c.txt')
  assert.deepEqual(folderKeys(t), ['a', 'a/b'])
})

test('preview kinds and type labels', () => {
  const cases: Array<[string, string, string]> = [
    ['a.PNG', 'image', 'PNG 文件'],
    ['x/y.svg', 'svg', 'SVG 文件'],
    ['doc.pdf', 'pdf', 'PDF 文件'],
    ['page.html', 'text', 'HTML 文件'],
    ['main.py', 'text', 'PY 文件'],
    ['report.docx', 'none', 'DOCX 文件'],
    ['Makefile', 'none', '文件'],
    ['.hidden', 'none', '文件'],
  ]
  for (const [name, kind, label] of cases) {
    assert.equal(previewKind(name), kind, name)
    assert.equal(typeLabel(name, false), label, name)
  }
  assert.equal(typeLabel('imgs', true), '文件夹')
})

test('sizes, upload folders, document names, note sources', () => {
  const sizes: Array<[number | undefined, string]> = [
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [5 * 1024 * 1024, '5.0 MB'],
    [undefined, '0 B'],
  ]
  for (const [n, want] of sizes) assert.equal(formatSize(n), want, String(n))

  assert.equal(uploadFolder(null), '')
  assert.equal(uploadFolder({ path: 'imgs', isDir: true }), 'imgs')
  assert.equal(uploadFolder({ path: 'imgs/a/b.png', isDir: false }), 'imgs/a')
  assert.equal(uploadFolder({ path: 'top.txt', isDir: false }), '')

  const names: Array<[string, string]> = [
    ['notes.md', 'notes'],
    [' 基础设定/SOUL.MD ', '基础设定/SOUL'],
    ['plain', 'plain'],
    ['  ', ''],
    ['.md', ''],
  ]
  for (const [input, want] of names) assert.equal(docName(input), want, input)

  const sources: Array<[string | undefined, string]> = [
    [undefined, '手动'],
    ['manual', '手动'],
    ['episode:abc', '后台提炼'],
    ['run:1', '任务'],
    ['session:s', '会话'],
    ['agent', 'agent'],
  ]
  for (const [s, want] of sources) assert.equal(noteSource(s), want, String(s))
})

test('episode tasks: the typed text and the files, also for episodes that stored the attachment block', () => {
  // As earlier daemons stored a turn with a workspace file: the model's input cut to 80 characters.
  const block = '\n\n【附件】以下文件已由用户上传到工作区（相对路径即下方路径，可直接用 read_file 读取）：\n'
  const cases: Array<[string, string]> = [
    ['这个文件讲了什么？' + block + '- 季度计划.pdf\n处理要求（按序执行…', '这个文件讲了什么？\n附件：季度计划.pdf'],
    ['比较' + block + '- docs/a.pdf\n- b.xlsx\n处理…', '比较\n附件：a.pdf、b.xlsx'],
    [block.trimStart() + '- a.pdf\n处理要求（按序执行）：\n1) 先读再答…', '附件：a.pdf'],
    ['很长的问题' + block + '- docs/季度计…', '很长的问题\n附件：季度计…'],
    ['更长的问题' + block.slice(0, 30) + '…', '更长的问题\n附件：（文件名未记下）'],
    // The cut inside the heading itself.
    ['问题' + block.slice(0, 10) + '…', '问题\n附件：（文件名未记下）'],
    ['问题' + block.slice(0, 6) + '…', '问题\n附件：（文件名未记下）'],
    ['问题' + block.slice(0, 12) + '… | 失败: 模型不可用', '问题\n附件：（文件名未记下） | 失败: 模型不可用'],
    ['a | 失败: b' + block.slice(0, 8), 'a | 失败: b\n附件：（文件名未记下）'],
    ['这个文件讲了什么？' + block + '- 季度计划.pdf\n处理要求（按序执行… | 失败: 模型不可用', '这个文件讲了什么？\n附件：季度计划.pdf | 失败: 模型不可用'],
    // Stored as the daemon now names a turn, or with no attachment: as it is.
    ['这个文件讲了什么？\n附件：季度计划.pdf', '这个文件讲了什么？\n附件：季度计划.pdf'],
    ['整理周报 | 失败: x', '整理周报 | 失败: x'],
    ['看 \n\n【附件】是我写的…', '看 \n\n【附件】是我写的…'],
    ['看\n\n【附件】以下…还有', '看\n\n【附件】以下…还有'],
    ['', ''],
  ]
  for (const [stored, shown] of cases) assert.equal(episodeTask(stored), shown, stored)
})

test('an upload whose content the workspace held names the file that holds it', () => {
  assert.equal(sameContentText('copy.pdf', '季度计划.pdf', 1), '内容与 \u2068季度计划.pdf\u2069 相同，未另存')
  assert.equal(
    sameContentText('copy.pdf', 'docs/季度计划.pdf', 3),
    '「\u2068copy.pdf\u2069」内容与 \u2068docs/季度计划.pdf\u2069 相同，未另存',
  )
})

test('result lines of bulk deletion and extraction', () => {
  assert.equal(bulkDeleteMessage(0, 2), '没有可删除的条目（列表可能已过期），已刷新')
  assert.equal(bulkDeleteMessage(2, 1), '已删除 2 条（1 条已不在档案里）')
  assert.equal(bulkDeleteMessage(3, 0), '已删除 3 条情节记忆')
  assert.equal(extractMessage({ episodes: 0, skipped: 4 }), '没有新轨迹：4 条来源已有笔记')
  assert.equal(extractMessage({ episodes: 0 }), '没有需要提炼的新轨迹')
  assert.equal(extractMessage({ episodes: 3, notes_added: 2 }), '提炼完成：送审 3 条轨迹，新增 2 条笔记')
  assert.equal(extractMessage({ episodes: 3, notes_added: 2, dropped: 1 }), '提炼完成：送审 3 条轨迹，新增 2 条笔记（丢弃 1 条不合格候选）')
})

test('skills: instruction-only warning, installed check, dialog title', () => {
  assert.equal(instructionOnlyWarning([]), '')
  assert.equal(
    instructionOnlyWarning(['a', 'b']),
    '\u2068a\u2069、\u2068b\u2069 属"指令模式"：含 scripts/ 脚本但不会被执行，仅提供指令文本与可读资源',
  )
  const installed = [{ name: 'weather-kit' }]
  assert.equal(isInstalled({ name: 'weather', install_name: 'weather-kit' }, installed), true)
  assert.equal(isInstalled({ name: 'weather-kit' }, installed), true)
  assert.equal(isInstalled({ name: 'weather', install_name: 'other' }, installed), false)
  const items = [{ name: 'weather', install_name: 'weather-kit', display_name: '天气助手' }]
  assert.equal(detailTitle(items[0], '', items), '天气助手')
  assert.equal(detailTitle({ name: 'bare' }, '', items), 'bare')
  assert.equal(detailTitle(null, 'weather-kit', items), '天气助手')
  assert.equal(detailTitle(null, 'local', items), 'local')
  assert.equal(detailTitle(null, '', items), '技能详情')
  const files: Array<[string | undefined, string]> = [
    ['/home/ana/.local/share/talven/skills/weather-kit.json', '技能目录/weather-kit.json'],
    ['/srv/talven/skills/notes/SKILL.md', '技能目录/notes/SKILL.md'],
    ['skills/notes/skill.md', '技能目录/notes/skill.md'],
    ['C:\\talven\\skills\\a.md', '技能目录/a.md'],
    ['./skills/a.json', '技能目录/a.json'],
    ['', ''],
    [undefined, ''],
  ]
  for (const [path, want] of files) assert.equal(skillFileShown(path), want, String(path))
})
