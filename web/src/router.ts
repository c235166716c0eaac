import { createRouter, createWebHistory, type RouteComponent, type RouteRecordRaw } from 'vue-router'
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

// One chunk per page, loaded on its first visit.
const views: Record<string, () => Promise<RouteComponent | { default: RouteComponent }>> = {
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

const routes: RouteRecordRaw[] = [
  {
    path: '/',
    component: Shell,
    children: pages.map((p) => ({
      path: p.path,
      name: p.name,
      component: views[p.name],
      meta: { title: p.title },
    })),
  },
  { path: '/:rest(.*)*', redirect: '/' },
]

export const router = createRouter({ history: createWebHistory(), routes })
