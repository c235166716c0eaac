// The daemon's status (GET /status), shared by the frame and the dashboard.
import { defineStore } from 'pinia'
import { api } from '../api/client'
import { normalizeError } from '../api/errors'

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
}

export const useStatusStore = defineStore('status', {
  state: () => ({
    status: null as SystemStatus | null,
    loading: false,
    loaded: false,
    error: '',
  }),
  getters: {
    healthy: (s) => ['running', 'healthy', 'ok'].includes(s.status?.status ?? ''),
  },
  actions: {
    async fetch() {
      this.loading = true
      try {
        this.status = await api.get<SystemStatus>('/status')
        this.error = ''
      } catch (e) {
        this.status = null
        this.error = normalizeError(e).message || 'Failed to fetch status'
      } finally {
        this.loading = false
        this.loaded = true
      }
    },
  },
})
