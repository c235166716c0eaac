// The daemon's raw words as the console shows them, as a table.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { episodeStatusWord, levelWord, policySourceWord, trustStatusWord } from '../../src/lib/words.js'

test('raw words of the daemon in the console\'s words; an unknown one as it is', () => {
  const cases: Array<[(raw: string) => string, string, string]> = [
    [levelWord, 'protected', '受保护'],
    [levelWord, 'controlled', '受控'],
    [levelWord, 'open', '开放'],
    [levelWord, 'unknown', 'unknown'],
    [levelWord, 'toString', 'toString'], // a name every object has is no word of the map
    [policySourceWord, 'file', 'data/policy.json'],
    [policySourceWord, 'file_missing', '内置默认档（未创建 data/policy.json）'],
    [policySourceWord, 'degraded_default', '内置默认档（data/policy.json 解析失败）'],
    [policySourceWord, '', '未接线'],
    [policySourceWord, 'remote', 'remote'],
    [episodeStatusWord, 'success', '成功'],
    [episodeStatusWord, 'partial', '部分成功'],
    [episodeStatusWord, 'failure', '失败'],
    [episodeStatusWord, 'aborted', 'aborted'],
    [trustStatusWord, 'active', '活跃'],
    [trustStatusWord, 'blacklisted', '已拉黑'],
  ]
  for (const [word, raw, shown] of cases) assert.equal(word(raw), shown, `${word.name}(${JSON.stringify(raw)})`)
})
