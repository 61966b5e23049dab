// The configuration screen stores nothing it has not read: before the stored configuration
// arrives the tabs hold the defaults, and storing those would empty the exhibit's media list,
// points and buttons.
import { describe, it, expect, beforeEach, afterEach } from 'vitest'
import { defineComponent, h } from 'vue'
import { mount, flushPromises } from '@vue/test-utils'
import { createMemoryHistory } from 'vue-router'
import ElementPlus from 'element-plus'
import { loadWithCore, quietConsole } from './helpers.js'

const STORED = {
  id: 5, project_name: 'p', description: null, name: '青铜鼎', title_name: true, plus: true,
  hdrmap: 'HDRIs/GSG_PRO_STUDIOS_METAL_039.jpg', item_type: 'm3d', sao: { stu: true }, bloom: { stu: true },
  anim: { mode: 'loop' }, intro: { text: '', audio: '', mode: 'once' },
  im: [{ path: '/sitepack/.assets/a.png', type: 'image', viewerPos: { x: '0px', y: '0px' } }],
  plus_tpoints: { Part001: { name: '鼎耳', screenPos: { x: 0.2, y: 0.3 } } },
  buttons: { 介绍: { video: '/sitepack/.assets/v.mp4', mode: 'once' } },
}

let saves, answer, hold

/** Opens the editor with the configuration read held until `answer` is called. */
async function open({ fail = null } = {}) {
  saves = []
  answer = null
  hold = true
  await loadWithCore({
    'plugin:path|resolve_directory': () => '/data',
    get_hdri_list: () => ['HDRIs/GSG_PRO_STUDIOS_METAL_039.jpg'],
    get_exhibit_config: () =>
      !hold ? STORED : new Promise((resolve, reject) => {
        answer = () => (fail ? reject(fail) : resolve(STORED))
      }),
    save_exhibit_config: ({ config }) => void saves.push(config),
  })
  const { RouterView } = await import('vue-router')
  const { createAppRouter } = await import('../src/router/index.js')
  const router = createAppRouter(createMemoryHistory())
  router.push('/exhibit-config/5/%E9%9D%92%E9%93%9C%E9%BC%8E?returnTo=/admin')
  await router.isReady()
  const App = defineComponent({ render: () => h(RouterView) })
  const wrapper = mount(App, { global: { plugins: [ElementPlus, router] }, attachTo: document.body })
  await flushPromises()
  const { getExhibitConfigDraft } = await import('../src/config/exhibitConfigDraft.js')
  return { wrapper, draft: getExhibitConfigDraft(5) }
}

const saveButton = (w) => w.find('.ec-save')
const shownMessages = () => [...document.querySelectorAll('.el-message')].map((e) => e.textContent.trim())

beforeEach(() => quietConsole())
afterEach(() => {
  document.body.innerHTML = ''
})

describe('configuration screen before its configuration is read', () => {
  it('is busy with 保存配置 off while the read waits, and stores nothing pressed then', async () => {
    const { wrapper, draft } = await open()
    expect(answer).toBeTypeOf('function')
    expect(saveButton(wrapper).attributes('disabled')).toBeDefined()
    expect(wrapper.find('.exhibit-config-tabs').attributes('loading-number')).toBeDefined()
    // A press that reaches the draft anyway (the visual editor's button, a script) is refused.
    await expect(draft.save()).rejects.toThrow('配置仍在读取中，请稍候再保存')
    answer()
    await flushPromises()
    expect(saveButton(wrapper).attributes('disabled')).toBeUndefined()
    expect(draft.state.tpointsList.map((p) => p.key)).toEqual(['Part001'])
    expect(saves).toEqual([])
    await saveButton(wrapper).trigger('click')
    await flushPromises()
    expect(saves).toHaveLength(1)
    expect(saves[0]).toMatchObject({ im: [{ path: '/sitepack/.assets/a.png' }], plus_tpoints: { Part001: { name: '鼎耳' } } })
    wrapper.unmount()
  })

  it('after a failed read says so, keeps 保存配置 off, and 重新加载 reads again', async () => {
    const { wrapper, draft } = await open({ fail: 'database is locked' })
    answer()
    await flushPromises()
    expect(wrapper.find('.ec-load-error').text()).toContain('加载配置失败: database is locked')
    expect(shownMessages()).toContain('加载配置失败: database is locked')
    expect(saveButton(wrapper).attributes('disabled')).toBeDefined()
    await expect(draft.save()).rejects.toThrow('配置未能读取，未保存任何配置')
    expect(saves).toEqual([])
    // The second read succeeds.
    hold = false
    await wrapper.find('.ec-reload').trigger('click')
    await flushPromises()
    expect(wrapper.find('.ec-load-error').exists()).toBe(false)
    expect(saveButton(wrapper).attributes('disabled')).toBeUndefined()
    expect(draft.state.buttonsList.map((b) => b.label)).toEqual(['介绍'])
    wrapper.unmount()
  })
})
