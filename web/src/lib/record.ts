// A record that a panel or dialog saves whole — a settings section, a list it
// posts entire, a document — may be saved only once its last read succeeded:
// after a failed read (the daemon restarting, this client's requests limited)
// the form holds empty or stale fields, and saving would store them over
// what is kept. Until a read succeeds saving is off, the panel says why, and
// 重试 reads again (components/RecordGate.vue; useRecord.ts makes one
// reactive). Pure: node's test runner loads it.
import { normalizeError } from '../api/errors.js'

export type RecordState = 'reading' | 'read' | 'failed'

/** Why the read of `what` failed, as the panel says it. */
export function readFailedText(what: string, err: unknown): string {
  return `加载${what}失败：${normalizeError(err).message}`
}

/** Why saving is off while the read has failed. */
export function saveOffText(what: string): string {
  return `${what}加载成功之前不能保存，以免覆盖已保存的内容。`
}

export interface WholeRecord {
  state: RecordState
  /** Why the last read failed ('' while it did not). */
  error: string
  /** What the panel says while saving is off for a failed read. */
  readonly blocked: string
  /** The last read succeeded and no other is under way. */
  readonly canSave: boolean
  /** Reads the record and hands it to the panel; true when it was read. A later read supersedes an earlier one. */
  load: () => Promise<boolean>
}

/**
 * The state of a record the panel saves whole: `read` fetches it, `apply`
 * puts it into the form (only the answer of the latest read is applied).
 * `observe` wraps the state for the views that show it (Vue's reactive).
 */
export function wholeRecord<T>(
  what: string,
  read: () => Promise<T>,
  apply: (value: T) => void,
  observe: (r: WholeRecord) => WholeRecord = (r) => r,
): WholeRecord {
  let latest = 0
  const record: WholeRecord = observe({
    state: 'reading',
    error: '',
    get blocked() {
      return this.state === 'failed' ? saveOffText(what) : ''
    },
    get canSave() {
      return this.state === 'read'
    },
    load: async () => {
      const mine = ++latest
      record.state = 'reading'
      try {
        const value = await read()
        if (mine !== latest) return false
        apply(value)
        record.error = ''
        record.state = 'read'
        return true
      } catch (e) {
        if (mine !== latest) return false
        record.error = readFailedText(what, e)
        record.state = 'failed'
        return false
      }
    },
  })
  return record
}
