import { defineComponent, h, shallowRef, type Component } from 'vue'
import { createRouter, createWebHistory, type RouteComponent, type RouteRecordRaw } from 'vue-router'
import PageLoadRetry from './components/PageLoadRetry.vue'
import Shell from './components/Shell.vue'

export interface PageEntry {
  path: string
  name: string
  title: string
  icon: string
}

// Menu order.
export const pages: PageEntry[] = [
  { path: '', name: 'dashboard', title: '仪表盘', icon: 'dashboard' },
  { path: 'chat', name: 'chat', title: 'Agent 对话', icon: 'chat' },
  { path: 'skills', name: 'skills', title: '技能管理', icon: 'skills' },
  { path: 'memory', name: 'memory', title: '记忆系统', icon: 'memory' },
  { path: 'evolution', name: 'evolution', title: '进化日志', icon: 'evolution' },
  { path: 'audit', name: 'audit', title: '策略审计', icon: 'audit' },
  { path: 'governance', name: 'governance', title: '治理面板', icon: 'governance' },
  { path: 'network', name: 'network', title: '节点网络', icon: 'network' },
  { path: 'settings', name: 'settings', title: '系统设置', icon: 'settings' },
]

type PageLoader = () => Promise<RouteComponent | { default: RouteComponent }>

// One chunk per page, loaded on its first visit.
const views: Record<string, PageLoader> = {
  dashboard: () => import('./views/DashboardView.vue'),
  chat: () => import('./views/ChatView.vue'),
  skills: () => import('./views/SkillsView.vue'),
  memory: () => import('./views/MemoryView.vue'),
  evolution: () => import('./views/EvolutionView.vue'),
  audit: () => import('./views/AuditView.vue'),
  governance: () => import('./views/GovernanceView.vue'),
  network: () => import('./views/NetworkView.vue'),
  settings: () => import('./views/SettingsView.vue'),
}

/**
 * A page's loader that never leaves the page blank: when the page's code does
 * not load (the daemon refused or a connection broke), the page is drawn as
 * PageLoadRetry, which says so and loads it again; once it loads, the page
 * itself is drawn. The router keeps what a loader gave for good, so the page
 * that came late is kept beside its stand-in for every later visit.
 */
function lazyPage(load: PageLoader): PageLoader {
  return () =>
    load().catch((error: unknown) => {
      const page = shallowRef<Component | null>(null)
      const retry = async () => {
        const loaded = await load()
        page.value = ('default' in loaded ? loaded.default : loaded) as Component
      }
      return defineComponent({
        name: 'PageLoad',
        setup() {
          return () => (page.value ? h(page.value) : h(PageLoadRetry, { error, retry }))
        },
      })
    })
}

const routes: RouteRecordRaw[] = [
  {
    path: '/',
    component: Shell,
    children: pages.map((p) => ({
      path: p.path,
      name: p.name,
      component: lazyPage(views[p.name]),
      meta: { title: p.title },
    })),
  },
  { path: '/:rest(.*)*', redirect: '/' },
]

export const router = createRouter({ history: createWebHistory(), routes })
