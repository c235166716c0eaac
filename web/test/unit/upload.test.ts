// What an upload says while it goes and once it is stored, as tables.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { attachmentUploadState, storedNameText, uploadProgressLine } from '../../src/lib/upload.js'

const iso = (s: string) => '\u2068' + s + '\u2069'

test('the progress says when the session ended and the file is sent again from its start', () => {
  const MB = 1024 * 1024
  const base = { name: 'clip.bin', sent: 7 * MB, size: 8 * MB, index: 1, count: 1 }
  const cases: Array<[object, string]> = [
    [base, `正在上传 ${iso('clip.bin')}：87%（7.0 MB / 8.0 MB）`],
    [{ ...base, index: 2, count: 3 }, `正在上传 ${iso('clip.bin')}（2/3）：87%（7.0 MB / 8.0 MB）`],
    [{ ...base, sent: 256 * 1024, resent: true }, `会话已失效，已重新登录，正在从头重新上传 ${iso('clip.bin')}：3%（256.0 KB / 8.0 MB）`],
  ]
  for (const [p, want] of cases) assert.equal(uploadProgressLine(p as Parameters<typeof uploadProgressLine>[0]), want)
  const states: Array<[number, number, boolean, string]> = [
    [0, 8, false, '上传中…'],
    [7, 8, false, '上传中… 87%'],
    [0, 8, true, '会话已失效，重新上传中…'],
    [1, 32, true, '会话已失效，重新上传中… 3%'],
  ]
  for (const [sent, size, resent, want] of states) assert.equal(attachmentUploadState(sent, size, resent), want)
})

test('an upload stored under another name than the picked file\'s says so', () => {
  const cases: Array<[string, string, string]> = [
    ['report.pdf', 'report.pdf', ''],
    ['report.pdf', 'docs/report.pdf', ''],
    ['report.pdf', '', ''],
    // The browser sends a quote as %22; the daemon drops what a file name cannot hold.
    ['a"b<c>?.txt', 'a%22bc.txt', `${iso('a"b<c>?.txt')} 在工作区中的文件名为 ${iso('a%22bc.txt')}`],
    ['report.pdf', 'docs/report (1).pdf', `${iso('report.pdf')} 在工作区中的文件名为 ${iso('docs/report (1).pdf')}`],
  ]
  for (const [picked, stored, want] of cases) assert.equal(storedNameText(picked, stored), want, `${picked} → ${stored}`)
})
