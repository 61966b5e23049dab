import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import { createMemoryHistory, createRouter } from 'vue-router'
import { shallowRef } from 'vue'
import { Group, Object3D } from 'three'
import { loadWithCore, quietConsole } from './helpers.js'
import { MODEL_FAILED_TEXT } from '../src/views/exhibitPlayback.js'

// The scene is replaced by a recorder: jsdom has no WebGL.
const sceneLog = { created: [], instances: [], failing: null }
vi.mock('../src/three/useThreeScene.js', () => ({
  useThreeScene: (canvas, options) => {
    const currentModel = shallowRef(null)
    const currentModelPath = shallowRef(null)
    const s = {
      options,
      loads: [],
      frames: [],
      disposed: false,
      gate: null,
      init: vi.fn(async () => ({})),
      resize: vi.fn(),
      loadEnvironmentMap: vi.fn(async () => ({})),
      async loadModel(path) {
        s.loads.push(path)
        if (s.gate) await s.gate
        if (sceneLog.failing?.test(path)) throw new Error('模型文件不存在')
        const model = new Group()
        const node = new Object3D()
        node.name = 'Part001'
        model.add(node)
        currentModel.value = model
        currentModelPath.value = path
        return model
      },
      preloadModel: vi.fn(async () => null),
      addFrameCallback: (f) => s.frames.push(f),
      removeFrameCallback: (f) => s.frames.splice(s.frames.indexOf(f), 1),
      setZoomEnabled: vi.fn(),
      holdAutoRotate: vi.fn(),
      isPlusMode: () => false,
      isAnimating: () => false,
      isDisassembled: () => false,
      dispose: vi.fn(() => (s.disposed = true)),
      camera: null,
      controls: null,
      currentModel,
      currentModelPath,
    }
    sceneLog.instances.push(s)
    return s
  },
}))

const exhibitRow = (id, name, extra = {}) => ({
  id,
  project_name: name,
  is_enabled: 1,
  is_default: 0,
  item_type: 'm3d',
  model_path: `/sitepack/${name}/m.glb`,
  preview_path: null,
  ...extra,
})

function baseCore(overrides = {}) {
  return {
    'plugin:path|resolve_directory': () => '/data',
    'plugin:fs|read_file': () => {
      throw 'forbidden path'
    },
    init_app: () => null,
    get_setting: ({ key }) => ({ ...overrides.settings }[key] ?? null),
    get_exhibits: () => [exhibitRow(1, 'A'), exhibitRow(2, 'B', { is_default: 1 }), exhibitRow(3, 'C')],
    get_backgrounds: () => [{ id: 9, name: '山', item_type: 'img', src_path: '/sitepack/bg/s.jpg' }],
    get_exhibit_config: ({ exhibitId }) => ({
      id: exhibitId,
      title_name: true,
      plus: true,
      plus_tpoints: { Part001: { name: '部件', screenPos: { x: 0.3, y: 0.4 } } },
      buttons: { 拆解视频: { video: '/sitepack/v.mp4', mode: 'once' } },
      im: ['/sitepack/a.jpg'],
    }),
    ...overrides.handlers,
  }
}

let wrapper
async function mountMain(handlers, { query = {}, shell = true, before } = {}) {
  const { core } = await loadWithCore(handlers, { shell })
  if (before) await before()
  const { default: gpu_mode } = await import('../src/views/gpu_mode.vue')
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/main', component: gpu_mode }, { path: '/admin', component: { render: () => null } }, { path: '/exhibit-config/:id', component: { render: () => null } }] })
  await router.push({ path: '/main', query })
  await router.isReady()
  const ElementPlus = (await import('element-plus')).default
  wrapper = mount({ template: '<router-view />' }, { global: { plugins: [router, ElementPlus] }, attachTo: document.body })
  await flushPromises()
  await flushPromises()
  const vm = wrapper.findComponent({ name: 'gpu_mode' }).vm
  return { core, vm, router, scene: sceneLog.instances.at(-1) }
}

beforeEach(() => {
  quietConsole()
  sceneLog.instances.length = 0
  sceneLog.failing = null
  // jsdom does not load pictures: report success so the header and contact pictures appear
  vi.spyOn(window.HTMLImageElement.prototype, 'src', 'set').mockImplementation(function (v) {
    this.setAttribute('src', v)
    setTimeout(() => this.onload?.(), 0)
  })
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
})

const settle = async () => {
  for (let i = 0; i < 6; i++) {
    await flushPromises()
    await new Promise((r) => setTimeout(r, 0))
  }
}

describe('main display start-up', () => {
  it('awaits init_app, shows the default exhibit with its overlays and builds the menus', async () => {
    const { core, vm, scene } = await mountMain(
      baseCore({ settings: { background_music: ' /sitepack/m.mp3 ', contact_image: '/sitepack/c.png', camera_rotate_speed: '3' } }),
    )
    await settle()
    const names = core.names()
    expect(names.indexOf('init_app')).toBeLessThan(names.indexOf('get_exhibits'))
    expect(scene.options.cameraSettings.rotateSpeed).toBe(3)
    expect(scene.loads).toEqual(['asset://localhost/data/sitepack/B/m.glb'])
    expect(core.calls.find((c) => c.cmd === 'get_exhibit_config').args).toEqual({ exhibitId: 2 })
    const ov = vm.overlays.state
    expect(ov.title).toEqual({ text: 'B', shown: true })
    expect(ov.pointLabels.map((l) => [l.id, !!l.object])).toEqual([['Part001', true]])
    expect(scene.frames).toHaveLength(1)
    expect(ov.plusButtons.map((b) => b.label)).toEqual(['拆解视频'])
    expect(ov.viewer.images.map((i) => i.type)).toEqual(['image'])
    expect(vm.backgroundItems.map((b) => b.label)).toEqual(['系统白底', '山'])
    expect(vm.exhibitItems.map((e) => e.label)).toEqual(['A', 'B', 'C'])
    expect(vm.topItems.map((t) => t.label)).toEqual(['数字展品', '切换背景', '资料播放', '介绍', '循环播放', '背景音乐', '联系我们'])
    expect(vm.display.looping).toBe(false)
    // neighbours of B: C, then A (no wrap-around)
    expect(scene.preloadModel.mock.calls.map((c) => c[0])).toEqual([
      'asset://localhost/data/sitepack/C/m.glb',
      'asset://localhost/data/sitepack/A/m.glb',
    ])
  })

  it('without a default exhibit and with auto_loop "true" loop playback starts with the first exhibit', async () => {
    const rows = [exhibitRow(1, 'A'), exhibitRow(2, 'B')]
    const { vm, scene } = await mountMain(baseCore({ settings: { auto_loop: 'true' }, handlers: { get_exhibits: () => rows } }))
    await settle()
    expect(vm.display.looping).toBe(true)
    expect(scene.loads[0]).toBe('asset://localhost/data/sitepack/A/m.glb')
    expect(vm.topItems.map((t) => t.label)).not.toContain('背景音乐')
    expect(vm.topItems.map((t) => t.label)).not.toContain('联系我们')
  })

  it('a default exhibit that cannot be shown still gives the menus, the neighbours and the loop', async () => {
    sceneLog.failing = /\/B\//
    const { vm, scene } = await mountMain(baseCore({ settings: { auto_loop: 'true', loop_time: '1' } }))
    await settle()
    expect(scene.loads).toEqual(['asset://localhost/data/sitepack/B/m.glb'])
    expect(document.body.textContent).toContain('展品「B」的模型无法加载: ' + MODEL_FAILED_TEXT)
    expect(console.error).toHaveBeenCalledWith('[gpu_mode] 展品模型加载失败:', 'B', expect.any(Error))
    expect(vm.overlays.state.title.shown).toBe(false)
    expect(vm.backgroundItems.map((b) => b.label)).toEqual(['系统白底', '山'])
    expect(vm.exhibitItems.map((e) => e.label)).toEqual(['A', 'B', 'C'])
    expect(scene.preloadModel.mock.calls.map((c) => c[0])).toEqual([
      'asset://localhost/data/sitepack/C/m.glb',
      'asset://localhost/data/sitepack/A/m.glb',
    ])
    expect(vm.display.looping).toBe(true)
    await new Promise((r) => setTimeout(r, 1100))
    await settle()
    expect(scene.loads.at(-1)).toBe('asset://localhost/data/sitepack/C/m.glb')
    expect(vm.display.currentIndex).toBe(2)
  })

  it('a failing init_app leaves the scene empty and fetches nothing more', async () => {
    const { core, scene } = await mountMain(baseCore({ handlers: { init_app: () => { throw '初始化失败' } } }))
    await settle()
    expect(core.names()).not.toContain('get_exhibits')
    expect(scene.loads).toEqual([])
  })

  it('outside the application shell no command is sent', async () => {
    const { core, scene } = await mountMain(baseCore(), { shell: false })
    await settle()
    expect(core.names()).toEqual([])
    expect(scene.init).toHaveBeenCalled()
  })

  it.each([
    [{}, '3', 2],
    [{ scale: '1.5' }, '3', 1.5],
    [{}, 'abc', 1],
  ])('query %o with page_scale %s gives scale %s', async (query, stored, want) => {
    const { vm } = await mountMain(baseCore({ settings: { page_scale: stored } }), { query })
    await settle()
    expect(vm.pageScale).toBe(want)
  })

  it('a failing video background falls back to white; a picture background afterwards shows', async () => {
    const { vm } = await mountMain(
      baseCore({
        handlers: {
          get_backgrounds: () => [
            { id: 1, name: '海', item_type: 'video', src_path: '/sitepack/bg/h.mp4', preview_path: '/sitepack/bg/h.jpg' },
            { id: 2, name: '山', item_type: 'img', src_path: '/sitepack/bg/s.jpg' },
          ],
        },
      }),
    )
    await settle()
    vi.spyOn(HTMLMediaElement.prototype, 'play').mockRejectedValue(new Error('no media'))
    vi.spyOn(HTMLMediaElement.prototype, 'load').mockImplementation(() => {})
    vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {})
    await vm.selectBackground({ item: { value: '海' } })
    await flushPromises()
    const video = wrapper.find('.bg-video')
    expect(video.attributes('src')).toBe('asset://localhost/data/sitepack/bg/h.mp4')
    await video.trigger('error')
    expect(console.warn).toHaveBeenCalledWith('[gpu_mode] 背景视频加载失败，已切换到内置白底:', 'asset://localhost/data/sitepack/bg/h.mp4')
    expect(wrapper.find('.bg-video').attributes('src')).toBeUndefined()
    expect(wrapper.find('.bg-image').attributes('src')).toBe('/whitebg.png')
    await vm.selectBackground({ item: { value: '山' } })
    await flushPromises()
    expect(wrapper.find('.bg-image').attributes('src')).toBe('asset://localhost/data/sitepack/bg/s.jpg')
  })

  it('closing the screen while a model loads leaves nothing on screen when the load completes', async () => {
    let release
    const { vm, scene } = await mountMain(baseCore())
    scene.gate = new Promise((r) => (release = r))
    vm.playback.showExhibit({ value: 'A' }, 0)
    await flushPromises()
    const overlays = vm.overlays
    wrapper.unmount()
    wrapper = null
    release()
    await settle()
    expect(scene.disposed).toBe(true)
    expect(overlays.state.pointLabels).toEqual([])
    expect(overlays.state.plusButtons).toEqual([])
  })

  it('visual-editor mode shows the locked exhibit from its draft and starts editing the named point', async () => {
    const saved = []
    const { vm, scene } = await mountMain(
      baseCore({
        handlers: {
          get_hdri_list: () => ['HDRIs/GSG_PRO_STUDIOS_METAL_039.jpg'],
          save_exhibit_config: (args) => saved.push(args),
        },
      }),
      { query: { editor: '1', lockExhibitId: '3', editPoint: 'Part001', returnTo: '/main?editor=1' } },
    )
    await settle()
    expect(scene.loads).toEqual(['asset://localhost/data/sitepack/C/m.glb'])
    expect(vm.topItems.map((t) => t.label)).toEqual(['切换背景', '资料播放', '介绍', '循环播放'])
    expect(vm.backgroundItems.map((b) => b.label)).toEqual(['系统白底'])
    const ov = vm.overlays.state
    expect(ov.pointLabels.map((l) => l.id)).toEqual(['Part001'])
    const panel = wrapper.findComponent({ name: 'VisualEditorPanel' })
    expect(panel.props('collapsed')).toBe(true)
    expect(wrapper.find('.ve-toolbar').text()).toContain('正在编辑位置')
    expect(scene.preloadModel).not.toHaveBeenCalled()
    // the point is stored already, so starting the edit saves nothing first
    expect(saved).toEqual([])

    // turning plus off cancels the edit and removes labels and buttons at once
    const { getExhibitConfigDraft } = await import('../src/config/exhibitConfigDraft.js')
    const draft = getExhibitConfigDraft(3)
    draft.state.config.plus = false
    await flushPromises()
    expect(ov.pointLabels).toEqual([])
    expect(ov.plusButtons).toEqual([])
    expect(draft.state.positionEditor.active).toBe(false)
  })

  it('the panel saves the draft, reports failures with the error text, and returns to the editor', async () => {
    let fail = '磁盘已满'
    const { router } = await mountMain(
      baseCore({
        handlers: {
          get_hdri_list: () => [],
          save_exhibit_config: () => {
            if (fail) throw fail
            return null
          },
        },
      }),
      { query: { editor: '1', lockExhibitId: '2', returnTo: '/main?editor=1&lockExhibitId=2' } },
    )
    await settle()
    const { ElMessage } = await import('element-plus')
    const error = vi.spyOn(ElMessage, 'error').mockImplementation(() => {})
    const success = vi.spyOn(ElMessage, 'success').mockImplementation(() => {})
    const panel = wrapper.findComponent({ name: 'VisualEditorPanel' })
    panel.vm.$emit('save')
    await settle()
    expect(error).toHaveBeenCalledWith('保存失败: 磁盘已满')
    fail = ''
    panel.vm.$emit('save')
    await settle()
    expect(success).toHaveBeenCalledWith('配置保存成功')
    panel.vm.$emit('back')
    await settle()
    expect(router.currentRoute.value.path).toBe('/exhibit-config/2')
  })
})

describe('visual editing on the display', () => {
  const editorQuery = (extra = {}) => ({ editor: '1', lockExhibitId: '3', returnTo: '/exhibit-config/3', ...extra })
  const editorCore = (handlers = {}) => baseCore({ handlers: { get_hdri_list: () => [], save_exhibit_config: () => null, ...handlers } })
  const draftOf = async (id = 3) => (await import('../src/config/exhibitConfigDraft.js')).getExhibitConfigDraft(id)

  it('arriving with the edit the editor started collapses the panel; after 取消 a refresh starts nothing', async () => {
    const { core, vm } = await mountMain(editorCore(), {
      query: editorQuery({ editPoint: 'Part001' }),
      before: async () => {
        const draft = await draftOf()
        await draft.startPointPositionEdit('Part001')
      },
    })
    await settle()
    const draft = await draftOf()
    const panel = wrapper.findComponent({ name: 'VisualEditorPanel' })
    expect(panel.props('collapsed')).toBe(true)
    expect(draft.state.positionEditor).toMatchObject({ active: true, pointKey: 'Part001', originalPosition: { x: 0.3, y: 0.4 } })
    draft.updatePointScreenPos('Part001', 0.9, 0.9)
    panel.vm.$emit('cancel-position')
    await settle()
    expect(draft.getTpoint('Part001').screenPos).toEqual({ x: 0.3, y: 0.4 })
    panel.vm.$emit('expand')
    panel.vm.$emit('refresh')
    await settle()
    expect(vm.playback).toBeTruthy()
    expect(draft.state.positionEditor.active).toBe(false)
    expect(wrapper.findComponent({ name: 'VisualEditorPanel' }).props('collapsed')).toBe(false)
    expect(core.names()).not.toContain('save_tpoint_screen_pos')
  })

  it('closing the screen during a position edit cancels it', async () => {
    const { core } = await mountMain(editorCore(), { query: editorQuery({ editPoint: 'Part001' }) })
    await settle()
    const draft = await draftOf()
    expect(draft.state.positionEditor.active).toBe(true)
    draft.updatePointScreenPos('Part001', 0.8, 0.2)
    expect(draft.state.dirty).toBe(true)
    wrapper.unmount()
    wrapper = null
    expect(draft.state.positionEditor.active).toBe(false)
    expect(draft.getTpoint('Part001').screenPos).toEqual({ x: 0.3, y: 0.4 })
    expect(draft.state.dirty).toBe(false)
    expect(core.names()).not.toContain('save_tpoint_screen_pos')
  })

  it('while a label is placed the model stands still and no label click enters focus view; its end lets both go', async () => {
    const { vm, scene } = await mountMain(editorCore(), { query: editorQuery({ editPoint: 'Part001' }) })
    await settle()
    const draft = await draftOf()
    expect(draft.state.positionEditor.active).toBe(true)
    expect(scene.holdAutoRotate).toHaveBeenLastCalledWith(true)
    const layer = wrapper.findComponent({ name: 'AnnotationLayer' })
    layer.vm.$emit('box-click', vm.overlays.state.pointLabels[0], new MouseEvent('click'))
    await settle()
    expect(vm.overlays.state.focus.active).toBe(false)
    expect(layer.props('shown')).toBe(true)
    // A drag still held when the edit ends in the draft (as applied text without the point ends
    // it) ends with it: later moves place nothing.
    const label = vm.overlays.state.pointLabels[0]
    layer.vm.$emit('box-mousedown', label, { button: 0, clientX: 10, clientY: 10, preventDefault() {}, stopPropagation() {} })
    draft.cancelPointPositionEdit()
    await settle()
    window.dispatchEvent(new MouseEvent('mousemove', { clientX: 300, clientY: 300 }))
    expect(draft.getTpoint('Part001').screenPos).toEqual({ x: 0.3, y: 0.4 })
    expect(scene.holdAutoRotate).toHaveBeenLastCalledWith(false)
    layer.vm.$emit('box-click', vm.overlays.state.pointLabels[0], new MouseEvent('click'))
    await settle()
    expect(vm.overlays.state.focus.active).toBe(true)
  })

  it('a dragged label follows the pointer at any page scale', async () => {
    for (const scale of ['1', '2', '0.5']) {
      const { vm } = await mountMain(editorCore(), { query: editorQuery({ editPoint: 'Part001', scale }) })
      await settle()
      const s = Number(scale)
      // Laid out for a window 1/s the size and magnified by s: 1000 × 800 on screen.
      const area = wrapper.find('.scene-area').element
      Object.defineProperty(area, 'clientWidth', { configurable: true, get: () => 1000 / s })
      Object.defineProperty(area, 'clientHeight', { configurable: true, get: () => 800 / s })
      area.getBoundingClientRect = () => ({ left: 0, top: 0, width: 1000, height: 800, right: 1000, bottom: 800 })
      const label = vm.overlays.state.pointLabels[0]
      const press = { button: 0, clientX: 100, clientY: 100, preventDefault() {}, stopPropagation() {} }
      wrapper.findComponent({ name: 'AnnotationLayer' }).vm.$emit('box-mousedown', label, press)
      window.dispatchEvent(new MouseEvent('mousemove', { clientX: 200, clientY: 180 }))
      window.dispatchEvent(new MouseEvent('mouseup'))
      const draft = await draftOf()
      expect(draft.getTpoint('Part001').screenPos, `scale ${scale}`).toEqual({ x: 0.4, y: 0.5 })
      // The label followed through its own position, without the labels being built anew.
      expect(vm.overlays.state.pointLabels[0]).toBe(label)
      expect(label.screenPos).toEqual({ x: 0.4, y: 0.5 })
      wrapper.unmount()
      wrapper = null
    }
  })

  it('a label stored off the screen is dragged from where it is seen', async () => {
    const { vm } = await mountMain(
      editorCore({
        get_exhibit_config: ({ exhibitId }) => ({ id: exhibitId, plus: true, plus_tpoints: { Part001: { name: '部件', screenPos: { x: -1e308, y: 7 } } } }),
      }),
      { query: editorQuery({ editPoint: 'Part001' }) },
    )
    await settle()
    const area = wrapper.find('.scene-area').element
    area.getBoundingClientRect = () => ({ left: 0, top: 0, width: 1000, height: 800, right: 1000, bottom: 800 })
    const label = vm.overlays.state.pointLabels[0]
    const press = { button: 0, clientX: 0, clientY: 800, preventDefault() {}, stopPropagation() {} }
    wrapper.findComponent({ name: 'AnnotationLayer' }).vm.$emit('box-mousedown', label, press)
    window.dispatchEvent(new MouseEvent('mousemove', { clientX: 100, clientY: 720 }))
    window.dispatchEvent(new MouseEvent('mouseup'))
    expect((await draftOf()).getTpoint('Part001').screenPos).toEqual({ x: 0.1, y: 0.9 })
  })

  it('the media preview opens the item it names, also when others could not be resolved', async () => {
    const { vm } = await mountMain(
      editorCore({
        get_project_directory: () => {
          throw '项目目录未设置'
        },
        get_exhibit_config: ({ exhibitId }) => ({ id: exhibitId, plus: true, im: ['clips/gone.mp4', '/sitepack/a.jpg', '/sitepack/b.jpg'] }),
      }),
      { query: editorQuery() },
    )
    await settle()
    const draft = await draftOf()
    const panel = wrapper.findComponent({ name: 'VisualEditorPanel' })
    panel.vm.$emit('preview-media', draft.state.config.im[1]._draftId)
    await settle()
    const viewer = vm.overlays.state.viewer
    expect(viewer.show).toBe(true)
    expect(viewer.images[viewer.index].path).toBe('/sitepack/a.jpg')
  })
})

describe('players let go', () => {
  it('the clip of a video exhibit switched away from, and the music when the screen closes, have their players freed', async () => {
    const emptied = []
    vi.spyOn(HTMLMediaElement.prototype, 'play').mockResolvedValue(undefined)
    vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {})
    vi.spyOn(HTMLMediaElement.prototype, 'load').mockImplementation(function () {
      if (!this.hasAttribute('src')) emptied.push(this)
    })
    const rows = [exhibitRow(1, 'A'), exhibitRow(2, 'V', { item_type: 'vd', model_path: null, video_path: '/sitepack/v.mp4' })]
    const { vm } = await mountMain(baseCore({ settings: { background_music: '/sitepack/m.mp3' }, handlers: { get_exhibits: () => rows } }))
    await settle()
    await vm.playback.showExhibit({ value: 'V' }, 1)
    await settle()
    const clip = wrapper.find('.exhibit-video').element
    expect(clip.getAttribute('src')).toBe('asset://localhost/data/sitepack/v.mp4')
    await vm.playback.showExhibit({ value: 'A' }, 0)
    await settle()
    expect(clip.hasAttribute('src')).toBe(false)
    expect(emptied).toContain(clip)
    await vm.toggleMusic()
    const music = HTMLMediaElement.prototype.play.mock.contexts.find((el) => el.tagName === 'AUDIO')
    expect(music.getAttribute('src')).toBe('asset://localhost/data/sitepack/m.mp3')
    wrapper.unmount()
    wrapper = null
    expect(emptied).toContain(music)
  })
})

describe('pictures and music that fail', () => {
  it('a header picture that does not load releases its object URL; a music path that cannot resolve is reported', async () => {
    const before = new Set(globalThis.__testBlobs.keys())
    vi.spyOn(window.HTMLImageElement.prototype, 'src', 'set').mockImplementation(function (v) {
      this.setAttribute('src', v)
      setTimeout(() => (v.startsWith('blob:') ? this.onerror?.() : this.onload?.()), 0)
    })
    const { vm } = await mountMain(
      baseCore({
        settings: { header_image: '/sitepack/h.png', background_music: 'music/m.mp3' },
        handlers: {
          'plugin:fs|read_file': () => new Uint8Array([1, 2, 3]),
          get_project_directory: () => {
            throw '项目目录未设置'
          },
        },
      }),
    )
    await settle()
    expect(vm.header.shown).toBe(false)
    expect([...globalThis.__testBlobs.keys()].filter((u) => !before.has(u))).toEqual([])
    expect(vm.topItems.map((t) => t.label)).toContain('背景音乐')
    await expect(vm.toggleMusic()).resolves.toBeUndefined()
    expect(console.warn).toHaveBeenCalledWith('[gpu_mode] 背景音乐播放失败:', expect.anything())
  })
})
