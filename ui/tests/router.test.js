import { describe, it, expect, beforeEach, vi } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import { createMemoryHistory } from 'vue-router'
import ElementPlus from 'element-plus'
import App from '../src/App.vue'
import { createAppRouter, routes } from '../src/router/index.js'
import { handleMainKeydown } from '../src/views/mainShortcuts.js'
import { loadWithCore, quietConsole } from './helpers.js'

async function mountAt(location) {
  const router = createAppRouter(createMemoryHistory())
  router.push(location)
  await router.isReady()
  const wrapper = mount(App, { global: { plugins: [ElementPlus, router] }, attachTo: document.body })
  await flushPromises()
  return { router, wrapper }
}

beforeEach(async () => {
  quietConsole()
  await loadWithCore({ is_fullscreen: () => false, set_fullscreen: () => null })
})

describe('route table', () => {
  it('has the screens in order, unnamed, with no catch-all', () => {
    expect(routes.map((r) => r.path)).toEqual([
      '/', '/main', '/rtt', '/mn', '/admin', '/exhibit-config/:id/:name?', '/test-model',
    ])
    expect(routes.every((r) => r.name === undefined)).toBe(true)
  })

  it.each([
    ['/', '/main', 'gpu_mode'],
    ['/main', '/main', 'gpu_mode'],
    ['/rtt', '/rtt', 'rtt'],
    ['/mn', '/mn', 'moni'],
    ['/admin', '/admin', 'Admin'],
    ['/test-model', '/test-model', 'TestModel'],
    ['/exhibit-config/12', '/exhibit-config/12', 'ExhibitConfig'],
  ])('%s shows %s', async (location, path, screen) => {
    const { router, wrapper } = await mountAt(location)
    expect(router.currentRoute.value.path).toBe(path)
    expect(wrapper.findComponent({ name: screen }).exists()).toBe(true)
    wrapper.unmount()
  })

  it('an unknown location renders nothing inside #app', async () => {
    const { router, wrapper } = await mountAt('/nowhere')
    expect(router.currentRoute.value.matched).toHaveLength(0)
    expect(wrapper.find('#app').element.children).toHaveLength(0)
    wrapper.unmount()
  })

  it('the editor route carries the id and an optional encoded name', async () => {
    const router = createAppRouter(createMemoryHistory())
    await router.push('/exhibit-config/12')
    expect(router.currentRoute.value.params).toEqual({ id: '12', name: '' })
    await router.push('/exhibit-config/12/' + encodeURIComponent('龙门 系统') + '?returnTo=/admin')
    expect(router.currentRoute.value.params).toEqual({ id: '12', name: '龙门 系统' })
    expect(router.currentRoute.value.query.returnTo).toBe('/admin')
  })
})

describe('F4 on the main display', () => {
  it('opens the administration screen', async () => {
    const { router, wrapper } = await mountAt('/main')
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'F4', cancelable: true }))
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/admin')
    wrapper.unmount()
  })

  it('does nothing in visual-editor mode', async () => {
    const { router, wrapper } = await mountAt('/main?editor=1&lockExhibitId=3')
    const ev = new KeyboardEvent('keydown', { key: 'F4', cancelable: true })
    window.dispatchEvent(ev)
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/main')
    expect(ev.defaultPrevented).toBe(false)
    wrapper.unmount()
  })

  it('prevents the default action and falls back to the fragment when the router refuses', async () => {
    vi.useFakeTimers()
    try {
      const win = { location: { hash: '#/main' } }
      const router = { push: vi.fn(async () => ({ type: 4 })) }
      const event = { key: 'F4', preventDefault: vi.fn() }
      expect(handleMainKeydown(event, { router, route: { query: {} }, win })).toBe(true)
      expect(event.preventDefault).toHaveBeenCalled()
      await vi.advanceTimersByTimeAsync(79)
      expect(win.location.hash).toBe('#/main')
      await vi.advanceTimersByTimeAsync(1)
      expect(win.location.hash).toBe('#/admin')
      expect(console.warn).toHaveBeenCalledWith('[gpu_mode] router.push(/admin) 失败，尝试 hash 跳转:', { type: 4 })
    } finally {
      vi.useRealTimers()
    }
  })

  it('ignores other keys', () => {
    const router = { push: vi.fn() }
    expect(handleMainKeydown({ key: 'F5', preventDefault() {} }, { router, route: { query: {} } })).toBe(false)
    expect(router.push).not.toHaveBeenCalled()
  })
})
