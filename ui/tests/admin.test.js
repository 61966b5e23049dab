import { describe, it, expect, beforeEach } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import { createMemoryHistory } from 'vue-router'
import ElementPlus from 'element-plus'
import { loadWithCore, quietConsole } from './helpers.js'

let env
let windowFullscreen

async function mountAdmin(handlers = {}) {
  env = await loadWithCore({
    is_fullscreen: () => windowFullscreen,
    set_fullscreen: ({ fullscreen }) => {
      windowFullscreen = fullscreen
      return null
    },
    ...handlers,
  })
  // Fresh component modules so they share the fresh bridge.
  const { default: App } = await import('../src/App.vue')
  const { createAppRouter } = await import('../src/router/index.js')
  const router = createAppRouter(createMemoryHistory())
  router.push('/admin')
  await router.isReady()
  const wrapper = mount(App, { global: { plugins: [ElementPlus, router] }, attachTo: document.body })
  await flushPromises()
  return { router, wrapper }
}

const fullscreenButton = (w) => w.find('.admin-fullscreen-btn')
// The section shown first loads its own data; these tests are about the window commands.
const windowCommands = () => env.core.names().filter((n) => n.endsWith('fullscreen'))
const sectionNames = ['ExhibitManager', 'AssetLibrary', 'BackgroundManager', 'SystemSettings', 'SystemLogs', 'DataManager']
const shownSections = (w) => sectionNames.filter((n) => w.findComponent({ name: n }).exists())

beforeEach(() => {
  quietConsole()
  windowFullscreen = false
})

describe('administration frame', () => {
  it('shows the menu in order and the exhibit section first', async () => {
    const { wrapper } = await mountAdmin()
    expect(wrapper.findAll('.el-menu-item').map((i) => i.text())).toEqual([
      '展品管理', '资产库', '背景管理', '系统设置', '系统日志', '数据管理',
    ])
    expect(wrapper.find('.admin-product').text()).toBe('Lumivane')
    expect(wrapper.find('.admin-subtitle').text()).toBe('管理系统')
    expect(shownSections(wrapper)).toEqual(['ExhibitManager'])
    wrapper.unmount()
  })

  it('keeps exactly one section screen, made anew on every selection', async () => {
    const { wrapper } = await mountAdmin()
    const items = wrapper.findAll('.el-menu-item')
    await items[3].trigger('click')
    expect(shownSections(wrapper)).toEqual(['SystemSettings'])
    const first = wrapper.findComponent({ name: 'SystemSettings' }).vm
    await items[0].trigger('click')
    await items[3].trigger('click')
    expect(shownSections(wrapper)).toEqual(['SystemSettings'])
    expect(wrapper.findComponent({ name: 'SystemSettings' }).vm).not.toBe(first)
    wrapper.unmount()
  })

  it('with no stored full-screen preference, entering touches neither command', async () => {
    const { wrapper } = await mountAdmin()
    expect(windowCommands()).toEqual([])
    expect(fullscreenButton(wrapper).text()).toBe('全屏')
    expect(fullscreenButton(wrapper).attributes('title')).toBe('全屏显示')
    wrapper.unmount()
  })

  it.each([
    ['true', true, ['is_fullscreen'], '退出全屏'],
    ['true', false, ['is_fullscreen', 'set_fullscreen'], '退出全屏'],
    ['false', true, ['is_fullscreen', 'set_fullscreen'], '全屏'],
    ['false', false, ['is_fullscreen'], '全屏'],
  ])('stored "%s" with the window full screen %s calls %j', async (stored, current, calls, label) => {
    localStorage.setItem('admin-fullscreen', stored)
    windowFullscreen = current
    const { wrapper } = await mountAdmin()
    expect(windowCommands()).toEqual(calls)
    expect(windowFullscreen).toBe(stored === 'true')
    expect(fullscreenButton(wrapper).text()).toBe(label)
    wrapper.unmount()
  })

  it('a failing restore leaves the screen out of full screen', async () => {
    localStorage.setItem('admin-fullscreen', 'true')
    const { wrapper } = await mountAdmin({
      is_fullscreen: () => {
        throw 'window gone'
      },
    })
    expect(fullscreenButton(wrapper).text()).toBe('全屏')
    expect(console.warn).toHaveBeenCalledWith('恢复全屏状态失败:', 'window gone')
    wrapper.unmount()
  })

  it('toggling full screen stores the preference; a failure changes nothing', async () => {
    let refuse = false
    const { wrapper } = await mountAdmin({
      set_fullscreen: ({ fullscreen }) => {
        if (refuse) throw 'not allowed'
        windowFullscreen = fullscreen
      },
    })
    await fullscreenButton(wrapper).trigger('click')
    await flushPromises()
    expect(windowFullscreen).toBe(true)
    expect(localStorage.getItem('admin-fullscreen')).toBe('true')
    expect(fullscreenButton(wrapper).text()).toBe('退出全屏')
    expect(fullscreenButton(wrapper).attributes('title')).toBe('退出全屏')

    refuse = true
    await fullscreenButton(wrapper).trigger('click')
    await flushPromises()
    expect(fullscreenButton(wrapper).text()).toBe('退出全屏')
    expect(localStorage.getItem('admin-fullscreen')).toBe('true')
    expect(console.error).toHaveBeenCalledWith('全屏切换失败:', 'not allowed')
    wrapper.unmount()
  })

  it('the sidebar collapse survives leaving for /main and coming back; the section resets', async () => {
    const { router, wrapper } = await mountAdmin()
    const collapseBtn = () => wrapper.find('.admin-collapse-btn')
    expect(collapseBtn().attributes('title')).toBe('收起侧边栏')
    await collapseBtn().trigger('click')
    expect(localStorage.getItem('admin-sidebar-collapsed')).toBe('true')
    expect(wrapper.find('.admin-sidebar').classes()).toContain('collapsed')
    expect(collapseBtn().attributes('title')).toBe('展开侧边栏')
    expect(wrapper.find('.admin-product').exists()).toBe(false)
    expect(fullscreenButton(wrapper).text()).toBe('')

    await wrapper.findAll('.el-menu-item')[2].trigger('click')
    expect(shownSections(wrapper)).toEqual(['BackgroundManager'])

    await wrapper.find('.admin-back-btn').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/main')
    await router.push('/admin')
    await flushPromises()
    expect(wrapper.find('.admin-sidebar').classes()).toContain('collapsed')
    expect(shownSections(wrapper)).toEqual(['ExhibitManager'])
    wrapper.unmount()
  })
})
