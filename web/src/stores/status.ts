// The daemon's status (GET /status), shared by the frame and the dashboard.
// Reading it is the console's probe of the daemon: it has a short limit of
// its own, so a frozen daemon shows as such within one check.
import { defineStore } from 'pinia'
import { api } from '../api/client'
import { STATUS_PROBE_MS } from '../api/deadlines'
import { RATE_LIMITED, normalizeError } from '../api/errors'
import { onReach } from '../api/reach'
import { healthOf } from '../lib/health'

/** The wait before the status is read again after a refusal for too many requests that named none (ms). */
const LIMITED_RECHECK_MS = 3000
/** The longest such wait, whatever the daemon asked for (ms). */
const LIMITED_RECHECK_MAX_MS = 60000
let recheck: ReturnType<typeof setTimeout> | null = null

export interface SystemStatus {
  status: string
  version: string
  timestamp: number
  uptime_seconds: number
  models_available: string[]
  skills_loaded: number
  memory_entries: number
  draining: boolean
  policy_source: string
  policy_degraded: boolean
  policy_note?: string
  /** Where the daemon listens ("127.0.0.1:5000"), whatever its configuration file says. */
  listen_addr?: string
}

export const useStatusStore = defineStore('status', {
  state: () => ({
    status: null as SystemStatus | null,
    loading: false,
    loaded: false,
    error: '',
    /** The last call got no answer at all: the daemon is not running or not reachable. */
    unreachable: false,
    /** The last probe got no answer in its time: the daemon took the connection but does not answer. */
    unresponsive: false,
    /** The last calls were refused for too many requests from this address: the daemon runs, and is asked again after the wait. */
    limited: false,
    /** The version the daemon told last: a daemon that stops answering is still that version. */
    version: '',
  }),
  getters: {
    health: (s) => healthOf(s),
  },
  actions: {
    /**
     * Follows every call of the API client: a call that gets no answer marks
     * the daemon unreachable, a refusal for a drain marks it draining at
     * once (the next check would say so only later), a refusal for too many
     * requests marks this client limited until the status is read after the
     * wait, and the next answer after a failure reads the status again.
     */
    watchCalls() {
      onReach((answered, refusal) => {
        if (!answered) this.unreachable = true
        else if (refusal?.kind === 'limited') this.noteLimited(refusal.waitMs)
        else if (refusal?.kind === 'draining' && this.status && !this.unreachable && !this.unresponsive && !this.limited) {
          this.status = { ...this.status, draining: true }
        } else if ((refusal || this.unreachable || this.unresponsive || this.limited) && !this.loading) this.fetch()
      })
    },
    /**
     * A refusal for too many requests: the daemon answered, so it is neither
     * gone nor frozen; the status is read again once the wait is over.
     */
    noteLimited(waitMs: number | null) {
      this.limited = true
      this.unreachable = false
      this.unresponsive = false
      if (recheck) return
      recheck = setTimeout(
        () => {
          recheck = null
          if (!this.loading) this.fetch()
        },
        Math.min(waitMs ?? LIMITED_RECHECK_MS, LIMITED_RECHECK_MAX_MS),
      )
    },
    async fetch() {
      this.loading = true
      try {
        this.status = await api.get<SystemStatus>('/status', { timeout: STATUS_PROBE_MS })
        if (this.status?.version) this.version = this.status.version
        this.error = ''
        this.unreachable = false
        this.unresponsive = false
        this.limited = false
      } catch (e) {
        const err = normalizeError(e)
        this.error = err.message || 'Failed to fetch status'
        // Refused for too many requests, the daemon runs as it last said (the refusal marked it limited).
        if (err.code === RATE_LIMITED) return
        this.status = null
        this.unreachable = err.code === 'network_error'
        this.unresponsive = err.code === 'timeout'
      } finally {
        this.loading = false
        this.loaded = true
      }
    },
  },
})
