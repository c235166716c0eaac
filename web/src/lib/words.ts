// The console's words for raw values the daemon reports (kernel levels,
// where the policy came from, how an episode ended, a node's standing). A value the console
// does not know is shown as the daemon wrote it, so a newer daemon's word is
// never hidden. No imports: node's test runner loads it.

function wordOf(words: Record<string, string>, raw: string): string {
  return Object.hasOwn(words, raw) ? words[raw] : raw
}

const LEVELS: Record<string, string> = { protected: '受保护', controlled: '受控', open: '开放' }

/** How far self-evolution may change a path of the kernel's table. */
export function levelWord(raw: string): string {
  return wordOf(LEVELS, raw)
}

const LEVEL_HINTS: Record<string, string> = {
  protected: '自我进化永不修改',
  controlled: '自我进化经其管控后可修改',
  open: '自我进化可自由修改',
}

/** The level's meaning, with the daemon's own word (a tooltip). */
export function levelHint(raw: string): string {
  return Object.hasOwn(LEVEL_HINTS, raw) ? `${raw}：${LEVEL_HINTS[raw]}` : raw
}

const POLICY_SOURCES: Record<string, string> = {
  file: 'data/policy.json',
  file_missing: '内置默认档（未创建 data/policy.json）',
  degraded_default: '内置默认档（data/policy.json 解析失败）',
  '': '未接线',
}

/** Where the policy in force came from. */
export function policySourceWord(raw: string): string {
  return wordOf(POLICY_SOURCES, raw)
}

const EPISODE_STATUSES: Record<string, string> = { success: '成功', partial: '部分成功', failure: '失败' }

/** How an episode (one run of the agent) ended. */
export function episodeStatusWord(raw: string): string {
  return wordOf(EPISODE_STATUSES, raw)
}

const TRUST_STATUSES: Record<string, string> = { active: '活跃', blacklisted: '已拉黑' }

/** A node's standing in the trust list. */
export function trustStatusWord(raw: string): string {
  return wordOf(TRUST_STATUSES, raw)
}
