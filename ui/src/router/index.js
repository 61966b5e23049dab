import { createRouter, createWebHashHistory } from 'vue-router'
import gpu_mode from '../views/gpu_mode.vue'
import rtt from '../views/rtt.vue'
import moni from '../views/moni.vue'
import Admin from '../views/Admin.vue'
import ExhibitConfig from '../views/ExhibitConfig.vue'
import TestModel from '../views/TestModel.vue'

// Matched in this order. Deliberately no catch-all: an unknown location renders nothing.
export const routes = [
  { path: '/', redirect: '/main' },
  { path: '/main', component: gpu_mode },
  { path: '/rtt', component: rtt },
  { path: '/mn', component: moni },
  { path: '/admin', component: Admin },
  { path: '/exhibit-config/:id/:name?', component: ExhibitConfig },
  { path: '/test-model', component: TestModel },
]

// Hash history: every location lives in the fragment, so the page itself is always index.html.
export function createAppRouter(history = createWebHashHistory()) {
  return createRouter({ history, routes })
}
