// A record saved whole (record.ts), reactive for the panel that shows it.
import { reactive } from 'vue'
import { wholeRecord, type WholeRecord } from './record'

export type { WholeRecord } from './record'

export function useWholeRecord<T>(what: string, read: () => Promise<T>, apply: (value: T) => void): WholeRecord {
  return wholeRecord(what, read, apply, (r) => reactive(r) as WholeRecord)
}
