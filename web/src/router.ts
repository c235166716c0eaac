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
 * Whether the user is on a page already: only the first navigation (the
 * console's first load, a full reload) has none.
 */
function pageShown(): boolean {
  return router.currentRoute.value.matched.length > 0
}

/**
 * A page loaded on its first visit. When its code does not load (the daemon
 * refused it, is gone, or a connection broke) while the user is on a page,
 * the navigation fails and that page stays drawn: the frame's error handler
 * says so with PageLoadRetry. On the first navigation there is no page to
 * keep, so the page is drawn as PageLoadRetry, which says so and loads it
 * again; once it loads, the page itself is drawn. The router keeps what a
 * loader gave for good, so the stand-in stays the route's component: a later
 * visit loads the page before it enters, failing as any other navigation
 * does.
 */
function lazyPage(load: PageLoader): { component: PageLoader; beforeEnter: () => Promise<void> } {
  const page = shallowRef<Component | null>(null)
  let standIn = false
  const loadPage = async () => {
    const loaded = await load()
    page.value = ('default' in loaded ? loaded.default : loaded) as Component
  }
  const component: PageLoader = () =>
    loadPage().then(
      () => page.value as Component,
      (error: unknown) => {
        if (pageShown()) throw error
        standIn = true
        return defineComponent({
          name: 'PageLoad',
          setup() {
            return () => (page.value ? h(page.value) : h(PageLoadRetry, { error, retry: loadPage }))
          },
        })
      },
    )
  const beforeEnter = async () => {
    if (standIn && !page.value) await loadPage()
  }
  return { component, beforeEnter }
}

const routes: RouteRecordRaw[] = [
  {
    path: '/',
    component: Shell,
    children: pages.map((p) => ({
      path: p.path,
      name: p.name,
      ...lazyPage(views[p.name]),
      meta: { title: p.title },
    })),
  },
  { path: '/:rest(.*)*', redirect: '/' },
]

export const router = createRouter({ history: createWebHistory(), routes })
