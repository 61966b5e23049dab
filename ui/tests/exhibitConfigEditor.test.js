import { describe, it, expect, beforeEach, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { mount, flushPromises } from '@vue/test-utils'
import { createMemoryHistory } from 'vue-router'
import ElementPlus from 'element-plus'
import { loadWithCore, quietConsole } from './helpers.js'

describe('way back and visual editor location', () => {
  it('goes back only to locations of this page, never into the visual editor', async () => {
    const { resolveReturnTo, visualEditorLocation } = await import('../src/views/exhibitConfigRoutes.js')
    const cases = [
      ['/main?editor=1&lockExhibitId=7', '/admin'],
      ['/main', '/main'],
      ['/admin/logs', '/admin/logs'],
      ['https://example.org/', '/admin'],
      [undefined, '/admin'],
      [['/x', '/y'], '/x'],
    ]
    for (const [input, want] of cases) expect(resolveReturnTo(input), String(input)).toBe(want)
    expect(visualEditorLocation(7, '/exhibit-config/7?returnTo=%2Fadmin', 'Part001')).toEqual({
      path: '/main',
      query: { editor: '1', lockExhibitId: '7', returnTo: '/exhibit-config/7?returnTo=%2Fadmin', editPoint: 'Part001' },
    })
  })
})

describe('length editor', () => {
  async function mountEditor(props) {
    const { default: LengthValueEditor } = await import('../src/components/LengthValueEditor.vue')
    return mount(LengthValueEditor, { props, global: { plugins: [ElementPlus] } })
  }
  const shown = (w) => [w.vm.$.setupState.value, w.vm.$.setupState.unit]

  it('reads the given text and emits nothing at start', async () => {
    const cases = [
      [{ modelValue: '15', defaultUnit: '%' }, [15, '%']],
      [{ modelValue: 'abc' }, [0, 'px']],
      [{ modelValue: '900px' }, [600, 'px']],
      [{ modelValue: ' -12.5PX ' }, [-12.5, 'px']],
      [{ modelValue: '30%', percentRange: [0, 100] }, [30, '%']],
    ]
    for (const [props, want] of cases) {
      const w = await mountEditor(props)
      await flushPromises()
      expect(shown(w), props.modelValue).toEqual(want)
      expect(w.emitted('update:modelValue'), props.modelValue).toBeUndefined()
      w.unmount()
    }
  })

  it('clamps on a unit change; shows a later value from outside without writing it back', async () => {
    const w = await mountEditor({ modelValue: '50%' })
    w.vm.$.setupState.onUnit('px')
    expect(w.emitted('update:modelValue').at(-1)).toEqual(['50px'])
    const v = await mountEditor({ modelValue: '400px' })
    v.vm.$.setupState.onUnit('%')
    expect(v.emitted('update:modelValue').at(-1)).toEqual(['50%'])
    const count = v.emitted('update:modelValue').length
    // A configuration loaded or pasted while the editor is open is the stored value, not an edit.
    for (const [text, want] of [['12.345', [12.345, 'px']], ['900px', [600, 'px']], ['-30%', [-30, '%']]]) {
      await v.setProps({ modelValue: text })
      expect(shown(v), text).toEqual(want)
    }
    expect(v.emitted('update:modelValue')).toHaveLength(count)
  })

  it('reports a slider drag once when the pointer is released anywhere', async () => {
    const w = await mountEditor({ modelValue: '0px' })
    await w.find('.lve-slider').trigger('pointerdown')
    window.dispatchEvent(new Event('pointerup'))
    window.dispatchEvent(new Event('pointerup'))
    expect(w.emitted('drag-state-change')).toEqual([[true], [false]])
  })
})

describe('configuration screen', () => {
  let env
  let stored

  async function open(path, record = {}) {
    env = await loadWithCore({
      'plugin:path|resolve_directory': () => '/data',
      get_hdri_list: () => ['HDRIs/GSG_PRO_STUDIOS_METAL_039.jpg'],
      get_exhibit_config: ({ exhibitId }) => ({
        id: exhibitId, project_name: 'p', description: null, name: 'Robot', title_name: true, plus: true,
        hdrmap: 'HDRIs/GSG_PRO_STUDIOS_METAL_039.jpg', item_type: 'm3d', sao: { stu: true }, bloom: { stu: true },
        anim: { mode: 'loop' }, intro: { text: '', audio: '', mode: 'once' }, ...record, ...stored,
      }),
      save_exhibit_config: ({ config }) => {
        stored = config
        return null
      },
    })
    const { RouterView } = await import('vue-router')
    const App = defineComponent({ render: () => h(RouterView) })
    const { createAppRouter } = await import('../src/router/index.js')
    const router = createAppRouter(createMemoryHistory())
    router.push(path)
    await router.isReady()
    const wrapper = mount(App, { global: { plugins: [ElementPlus, router] }, attachTo: document.body })
    await flushPromises()
    const { getExhibitConfigDraft } = await import('../src/config/exhibitConfigDraft.js')
    return { wrapper, router, draft: getExhibitConfigDraft(Number(path.split('/')[2].split('?')[0])) }
  }

  const tab = (w, label) => w.findAll('.el-tabs__item').find((t) => t.text() === label)

  beforeEach(() => {
    quietConsole()
    stored = {}
  })

  it('shows the name, offers the visual editor for a model, and goes back', async () => {
    const { wrapper, router } = await open('/exhibit-config/7/Robot?returnTo=/main?editor=1')
    expect(wrapper.find('.ec-title').text()).toBe('Robot - 展品配置')
    expect(wrapper.find('.ec-visual').exists()).toBe(true)
    await wrapper.find('.ec-back').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.fullPath).toBe('/admin')
    wrapper.unmount()
  })

  it('has no visual editor for a video exhibit', async () => {
    const vd = await open('/exhibit-config/8', { item_type: 'vd' })
    expect(vd.wrapper.find('.ec-title').text()).toBe('展品 - 展品配置')
    expect(vd.wrapper.find('.ec-visual').exists()).toBe(false)
    vd.wrapper.unmount()
  })

  it('disables the professional tabs while plus is off', async () => {
    const { wrapper, draft } = await open('/exhibit-config/3/x', { plus: false })
    const disabled = () =>
      wrapper.findAll('.el-tabs__item.is-disabled').map((t) => t.text())
    expect(disabled()).toEqual(['动画配置', '标注点配置', '按钮配置'])
    draft.state.config.plus = true
    await flushPromises()
    expect(disabled()).toEqual([])
    await tab(wrapper, '按钮配置').trigger('click')
    expect(draft.state.activeTab).toBe('buttons')
    wrapper.unmount()
  })

  it('keeps what is typed into the JSON tab and takes it whenever it parses', async () => {
    const { wrapper, draft } = await open('/exhibit-config/5/x')
    const { ElMessage } = await import('element-plus')
    const error = vi.spyOn(ElMessage, 'error').mockImplementation(() => {})
    draft.state.activeTab = 'json'
    await flushPromises()
    const area = wrapper.find('textarea.json-preview')
    const before = area.element.value
    const type = async (text) => {
      area.element.value = text
      await area.trigger('input')
      await flushPromises()
    }
    await area.trigger('focus')
    // Retyping a key passes through text that does not parse: it stays as typed and changes
    // nothing; each step that parses is taken as it stands.
    const steps = [
      ['key half deleted', before.replace('"name": "Robot"', '"nam": "Robot"'), '', true],
      ['quote deleted', before.replace('"name": "Robot"', '"nam: "Robot"'), '', true],
      ['key retyped, quote missing', before.replace('"name": "Robot"', '"name: "Robot"'), '', true],
      ['key back', before, 'Robot', false],
      ['value changed', before.replace('"name": "Robot"', '"name": "Robo"'), 'Robo', true],
      ['one line', JSON.stringify({ ...JSON.parse(before), name: 'R2' }), 'R2', true],
    ]
    for (const [what, text, name, dirty] of steps) {
      await type(text)
      expect(area.element.value, what).toBe(text)
      expect(draft.state.config.name, what).toBe(name)
      expect(draft.state.dirty, what).toBe(dirty)
    }
    // Leaving the area shows the configuration's own text.
    await area.trigger('blur')
    await flushPromises()
    expect(area.element.value).toBe(draft.getJsonPreview())
    expect(JSON.parse(area.element.value).name).toBe('R2')
    expect(error).not.toHaveBeenCalled()
    await wrapper.find('.ec-save').trigger('click')
    await flushPromises()
    expect(stored.name).toBe('R2')
    wrapper.unmount()
  })

  it('refuses invalid JSON when the area is left and keeps the draft', async () => {
    const { wrapper, draft } = await open('/exhibit-config/9/x')
    const { ElMessage } = await import('element-plus')
    const error = vi.spyOn(ElMessage, 'error').mockImplementation(() => {})
    draft.state.activeTab = 'json'
    await flushPromises()
    const area = wrapper.find('textarea.json-preview')
    const before = area.element.value
    await area.trigger('focus')
    area.element.value = before.slice(0, -3)
    await area.trigger('input')
    await area.trigger('blur')
    await flushPromises()
    expect(error).toHaveBeenCalledWith('JSON格式错误')
    expect(draft.getJsonPreview()).toBe(before)
    expect(draft.state.dirty).toBe(false)
    expect(area.element.value).toBe(before)
    wrapper.unmount()
  })

  it('shows stored values outside the ranges without writing them back; only input changes them', async () => {
    // Values a restored or hand-edited library may hold, one for every number, slider and switch.
    stored = {
      plus_anim: { fps: 120, spite: [-5, 50, 51, 1e9], idel: [-1, 200] },
      bloom: { stu: true, threshold: 5, strength: 9, radius: -1 },
      sao: { stu: 1 },
      title_name: 'yes',
      buttonsPosition: { left: '2000px', top: '-5%' },
      im: [{ path: '/sitepack/a.jpg', type: 'image', viewerPos: { x: '900px', y: '-80%' } }],
      plus_tpoints: { P1: { name: 'a', screenPos: { x: -1e308, y: 2 }, damping: 3, focusScale: 10, audioMode: 'twice' } },
      // Choices none of the selects and radio groups offers.
      hdrmap: 'HDRIs/gone.jpg',
      anim: { mode: 'bounce' },
      intro: { text: '', audio: '', mode: 'forever' },
      buttons: { B: { video: '/v.mp4', mode: 'sometimes' } },
    }
    const original = JSON.parse(JSON.stringify(stored))
    const { wrapper, draft } = await open('/exhibit-config/12/x')
    // Every tab shown, every point row expanded: each control has appeared.
    for (const name of ['basic', 'animation', 'tpoints', 'buttons', 'postprocess', 'intro', 'json']) {
      draft.state.activeTab = name
      await flushPromises()
    }
    draft.setExpandedTpointRows(draft.state.tpointsList.map((p) => p._draftId))
    await flushPromises()
    expect(wrapper.findAll('.ect-tpoint-form').length).toBe(1)
    expect(draft.state.dirty).toBe(false)
    await wrapper.find('.ec-save').trigger('click')
    await flushPromises()
    // (The draft itself fills a point's missing fields with their defaults.)
    for (const key of Object.keys(original)) expect(stored[key], key).toMatchObject(original[key])

    // The box shows the stored 120 as 60; a step down from there is the operator's own value.
    draft.state.activeTab = 'animation'
    await flushPromises()
    const fps = wrapper.find('.ect-fps')
    expect(fps.find('input').element.value).toBe('60')
    await fps.find('.el-input-number__decrease').trigger('mousedown')
    document.dispatchEvent(new MouseEvent('mouseup'))
    await flushPromises()
    expect(draft.state.config.plus_anim.fps).toBe(59)
    expect(draft.state.dirty).toBe(true)
    wrapper.unmount()
  })

  it('a visit of the JSON area changes nothing, nor does text that does not parse: a position edit goes on, rows stay expanded', async () => {
    stored = { plus_tpoints: { P1: { name: 'a', screenPos: { x: 0.4, y: 0.6 } } } }
    const { wrapper, draft } = await open('/exhibit-config/13/x')
    const { ElMessage } = await import('element-plus')
    const error = vi.spyOn(ElMessage, 'error').mockImplementation(() => {})
    await draft.startPointPositionEdit('P1')
    draft.updatePointScreenPos('P1', 0.7, 0.7)
    draft.setExpandedTpointRows(draft.state.tpointsList.map((p) => p._draftId))
    const rows = [...draft.state.expandedTpointRowKeys]
    draft.state.activeTab = 'json'
    await flushPromises()
    const area = wrapper.find('textarea.json-preview')
    await area.trigger('focus')
    // A label dragged on the display while the area has the focus is not undone on leaving.
    draft.updatePointScreenPos('P1', 0.8, 0.8)
    await area.trigger('blur')
    await flushPromises()
    expect(error).not.toHaveBeenCalled()
    expect(draft.state.positionEditor).toMatchObject({ active: true, pointKey: 'P1' })
    expect(draft.getTpoint('P1').screenPos).toEqual({ x: 0.8, y: 0.8 })
    expect(draft.state.expandedTpointRowKeys).toEqual(rows)
    // Text that does not parse, left behind: refused, and the edit goes on as it was.
    await area.trigger('focus')
    area.element.value = area.element.value.slice(0, -2)
    await area.trigger('input')
    await area.trigger('blur')
    await flushPromises()
    expect(error).toHaveBeenCalledWith('JSON格式错误')
    expect(draft.state.positionEditor).toMatchObject({ active: true, pointKey: 'P1', originalPosition: { x: 0.4, y: 0.6 } })
    expect(draft.getTpoint('P1').screenPos).toEqual({ x: 0.8, y: 0.8 })
    draft.cancelPointPositionEdit()
    expect(draft.getTpoint('P1').screenPos).toEqual({ x: 0.4, y: 0.6 })
    expect(draft.state.dirty).toBe(false)
    wrapper.unmount()
  })

  it('offers the visual editor as soon as a video exhibit has become a model one', async () => {
    stored = { item_type: 'vd' }
    const { wrapper, router } = await open('/exhibit-config/14/x')
    expect(wrapper.find('.ec-visual').exists()).toBe(false)
    await router.push('/admin')
    stored = { item_type: 'm3d' }
    await router.push('/exhibit-config/14/x')
    await flushPromises()
    expect(wrapper.find('.ec-visual').exists()).toBe(true)
    wrapper.unmount()
  })

  it('locks the key of the point whose position is being moved', async () => {
    stored = { plus_tpoints: { P1: { name: 'a' }, P2: { name: 'b' } } }
    const { wrapper, draft } = await open('/exhibit-config/4/x')
    draft.state.activeTab = 'tpoints'
    draft.setExpandedTpointRows(draft.state.tpointsList.map((p) => p._draftId))
    await draft.startPointPositionEdit('P2')
    await flushPromises()
    const keyInputs = () => wrapper.findAll('.ect-tpoint-form input[placeholder="3D模型中的对象名称"]').map((i) => [i.element.value, i.element.disabled])
    expect(keyInputs()).toEqual([['P1', false], ['P2', true]])
    draft.cancelPointPositionEdit()
    await flushPromises()
    expect(keyInputs()).toEqual([['P1', false], ['P2', false]])
    wrapper.unmount()
  })

  it('saves a new point before entering the visual editor on it', async () => {
    const { wrapper, router, draft } = await open('/exhibit-config/6/x')
    draft.addTpoint()
    await flushPromises()
    await wrapper.find('.ect-edit-position').trigger('click')
    await flushPromises()
    expect(env.core.names()).toContain('save_exhibit_config')
    expect(router.currentRoute.value.path).toBe('/main')
    expect(router.currentRoute.value.query).toMatchObject({ editor: '1', lockExhibitId: '6', editPoint: 'Part001' })
    expect(draft.state.positionEditor.active).toBe(true)
    wrapper.unmount()
  })
})
