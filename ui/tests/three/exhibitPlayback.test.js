import { describe, test, expect, vi, beforeEach, afterEach } from 'vitest'
import { shallowRef, reactive } from 'vue'
import { useExhibitPlayback, neighbourCandidates, loopStepMs, buttonsFromConfig } from '../../src/three/useExhibitPlayback.js'

const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve()
}

function exhibit(i, type = 'm3d', extra = {}) {
  return {
    id: i + 1,
    projectName: `P${i}`,
    displayName: '',
    description: `about ${i}`,
    preview: `p${i}.png`,
    model: type === 'm3d' ? `m${i}.glb` : '',
    video: type === 'vd' ? `/sitepack/e${i}/v.mp4` : '',
    type,
    ...extra,
  }
}

function fakeScene() {
  const currentModel = shallowRef(null)
  const currentModelPath = shallowRef(null)
  const gates = new Map()
  const scene = {
    currentModel,
    currentModelPath,
    hold(path) {
      let release
      gates.set(path, new Promise((r) => (release = r)))
      return () => release()
    },
    loadModel: vi.fn(async (path) => {
      if (gates.has(path)) await gates.get(path)
      if (path.startsWith('bad')) throw new Error('cannot load')
      const model = { path }
      currentModel.value = model
      currentModelPath.value = path
      return model
    }),
    preloadModel: vi.fn(async (path) => {
      if (path.startsWith('bad')) throw new Error('cannot preload')
      return { path }
    }),
    loadEnvironmentMap: vi.fn(async (path) => {
      if (path === 'missing.jpg') throw new Error('404')
    }),
    plus: true,
    animating: false,
    disassembled: false,
    isPlusMode: () => scene.plus,
    isAnimating: () => scene.animating,
    isDisassembled: () => scene.disassembled,
    playDisassemble: vi.fn(),
    playAssemble: vi.fn(),
  }
  return scene
}

function fakeOverlays() {
  return {
    state: reactive({ focus: { active: false }, title: { shown: false }, intro: { config: null } }),
    hideIntro: vi.fn(),
    exitPointFocus: vi.fn(),
    resetForExhibit: vi.fn(),
    buildPointLabels: vi.fn(),
    clearPointLabels: vi.fn(),
    setPlusButtons: vi.fn(),
    resolveMediaItems: vi.fn(async (list) => list.map((m) => ({ src: m.path }))),
    setMediaItems: vi.fn(),
  }
}

function setup({ exhibits = [exhibit(0), exhibit(1), exhibit(2)], configs = {}, editor, loopTime } = {}) {
  const scene = fakeScene()
  const overlays = fakeOverlays()
  const video = { pause: vi.fn(), play: vi.fn(async () => {}), currentTime: 5, muted: true, volume: 0 }
  const showInfo = vi.fn()
  const getExhibitConfig = vi.fn(async (id) => {
    const c = configs[id]
    if (c instanceof Error) throw c
    return c ?? {}
  })
  const p = useExhibitPlayback({
    getScene: () => scene,
    overlays,
    getExhibitConfig,
    toAssetUrl: async (path) => `asset://localhost${path}`,
    readFile: 'readFile',
    inShell: true,
    showInfo,
    getExhibitVideo: () => video,
    editor,
  })
  p.state.exhibits = exhibits
  if (loopTime !== undefined) p.state.loopTime = loopTime
  return { p, scene, overlays, video, showInfo, getExhibitConfig }
}

const item = (e) => ({ label: e.projectName, value: e.projectName })

beforeEach(() => {
  vi.useFakeTimers()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => vi.useRealTimers())

describe('helpers', () => {
  test.each([
    [0.2, 1000],
    [0, 1000],
    [8.5, 8500],
    [2.0004, 2000],
    ['abc', 1000],
  ])('loop step for loopTime %s is %i ms', (t, ms) => expect(loopStepMs(t)).toBe(ms))

  test.each([
    ['middle', 1, null, ['m2.glb', 'm3.glb', 'm0.glb']],
    ['last exhibit: only the one before', 4, null, ['m3.glb']],
    ['first exhibit: no wrap-around', 0, null, ['m1.glb', 'm2.glb']],
    ['skips the model on screen and repeated URLs', 1, 'm2.glb', ['m3.glb', 'm0.glb']],
  ])('neighbours: %s', (_, index, current, expected) => {
    const list = [0, 1, 2, 3, 4].map((i) => exhibit(i))
    expect(neighbourCandidates(list, index, current).map((e) => e.model)).toEqual(expected)
  })

  test('neighbours skip videos, exhibits without a model and duplicates', () => {
    const list = [exhibit(0), exhibit(1, 'vd'), exhibit(2, 'm3d', { model: 'm0.glb' }), exhibit(3, 'm3d', { model: '' })]
    expect(neighbourCandidates(list, 0, null)).toEqual([list[2]])
    expect(neighbourCandidates(list, 0, 'm0.glb')).toEqual([])
  })

  test('buttons from the configuration map', () => {
    expect(buttonsFromConfig({ 视频: { video: 'a.mp4', mode: 'loop' } })).toEqual([{ label: '视频', video: 'a.mp4', mode: 'loop' }])
  })
})

describe('showing an exhibit', () => {
  test('a plus configuration sets title, animation ranges, environment, points, buttons and media', async () => {
    const plusAnim = { fps: 30, spite: [1, 50, 51, 100], idel: [101, 200] }
    const { p, scene, overlays } = setup({
      configs: {
        2: {
          plus: true,
          title_name: true,
          intro: { text: 'x' },
          hdrmap: 'HDRIs/GSG_PRO_STUDIOS_METAL_003.jpg',
          plus_anim: plusAnim,
          plus_tpoints: { Part001: { name: 'A' } },
          buttons: { 播放: { video: 'v.mp4', mode: 'once' } },
          im: [{ path: 'a.png' }],
        },
      },
    })
    await p.showExhibit(item(p.state.exhibits[1]), 1)
    expect(p.state.currentIndex).toBe(1)
    expect(overlays.resetForExhibit).toHaveBeenCalledWith({ title: 'P1', description: 'about 1' })
    expect(overlays.state.title.shown).toBe(true)
    expect(overlays.state.intro.config).toEqual({ text: 'x' })
    expect(scene.loadEnvironmentMap).toHaveBeenCalledWith('HDRIs/GSG_PRO_STUDIOS_METAL_003.jpg')
    expect(scene.loadModel).toHaveBeenCalledWith('m1.glb', { readFile: 'readFile', inShell: true, animConfig: plusAnim })
    expect(overlays.buildPointLabels).toHaveBeenCalledWith({ Part001: { name: 'A' } }, { path: 'm1.glb' })
    expect(overlays.setPlusButtons).toHaveBeenCalledWith([{ label: '播放', video: 'v.mp4', mode: 'once' }], { left: '20px', top: '30%' })
    expect(overlays.setMediaItems).toHaveBeenCalledWith([{ src: 'a.png' }])
  })

  test('plus off: no ranges, no points or buttons, title left hidden without title_name', async () => {
    const { p, scene, overlays } = setup({ configs: { 1: { plus: false, plus_anim: {}, plus_tpoints: { a: {} }, buttons: { b: {} } } } })
    await p.showExhibit(item(p.state.exhibits[0]), 0)
    expect(scene.loadModel.mock.calls[0][1].animConfig).toBeNull()
    expect(overlays.buildPointLabels).not.toHaveBeenCalled()
    expect(overlays.setPlusButtons).not.toHaveBeenCalled()
    expect(overlays.state.title.shown).toBe(false)
  })

  test('an unreadable configuration warns and shows the exhibit plainly', async () => {
    const { p, scene } = setup({ configs: { 1: new Error('配置读取失败') } })
    await p.showExhibit(item(p.state.exhibits[0]), 0)
    expect(console.warn).toHaveBeenCalledWith('[gpu_mode] 获取展品配置失败:', expect.any(Error))
    expect(scene.loadModel).toHaveBeenCalledWith('m0.glb', expect.objectContaining({ animConfig: null }))
  })

  test('a missing environment image warns and the switch goes on', async () => {
    const { p, scene } = setup({ configs: { 1: { hdrmap: 'missing.jpg' } } })
    await p.showExhibit(item(p.state.exhibits[0]), 0)
    expect(console.warn).toHaveBeenCalledWith('[gpu_mode] HDR环境贴图加载失败:', expect.any(Error))
    expect(scene.loadModel).toHaveBeenCalled()
  })

  test.each([
    ['index given', 2, { value: 'P0' }, 'm2.glb'],
    ['no index: found by name', undefined, { value: 'P1' }, 'm1.glb'],
    ['negative index: found by name', -1, { value: 'P0' }, 'm0.glb'],
  ])('which exhibit: %s', async (_, index, it, model) => {
    const { p, scene } = setup()
    await p.showExhibit(it, index)
    expect(scene.loadModel.mock.calls[0][0]).toBe(model)
  })

  test('an unknown exhibit ends the switch without touching the screen', async () => {
    const { p, scene, overlays } = setup()
    await p.showExhibit({ value: 'nobody' })
    expect(scene.loadModel).not.toHaveBeenCalled()
    expect(overlays.resetForExhibit).not.toHaveBeenCalled()
    expect(p.state.currentIndex).toBe(-1)
  })

  test('choosing B while A is still loading: A ends silently, B is shown with its overlays', async () => {
    const { p, scene, overlays } = setup({ configs: { 1: { plus: true, plus_tpoints: { a: {} } }, 2: { plus: true, plus_tpoints: { b: {} } } } })
    const release = scene.hold('m0.glb')
    const first = p.showExhibit(item(p.state.exhibits[0]), 0)
    await flush()
    await p.showExhibit(item(p.state.exhibits[1]), 1)
    release()
    await first
    expect(overlays.buildPointLabels).toHaveBeenCalledTimes(1)
    expect(overlays.buildPointLabels.mock.calls[0][0]).toEqual({ b: {} })
    expect(p.state.currentIndex).toBe(1)
  })

  test('a video exhibit: the video URL is shown and played unmuted from the start', async () => {
    const { p, video, scene } = setup({ exhibits: [exhibit(0), exhibit(1, 'vd')] })
    await p.showExhibit(item(p.state.exhibits[1]), 1)
    await flush()
    expect(p.state.exhibitVideo).toEqual({ show: true, src: 'asset://localhost/sitepack/e1/v.mp4' })
    expect([video.muted, video.volume, video.currentTime]).toEqual([false, 1, 0])
    expect(video.play).toHaveBeenCalled()
    expect(scene.loadModel).not.toHaveBeenCalled()
    // The next switch stops and hides the video.
    await p.showExhibit(item(p.state.exhibits[0]), 0)
    expect(video.pause).toHaveBeenCalled()
    expect(p.state.exhibitVideo).toEqual({ show: false, src: '' })
  })

  test('neighbours are preloaded one after another; a failure is logged and the next follows', async () => {
    const exhibits = [exhibit(0), exhibit(1, 'm3d', { model: 'bad.glb' }), exhibit(2), exhibit(3)]
    const { p, scene } = setup({ exhibits })
    await p.showExhibit(item(exhibits[0]), 0)
    await flush()
    expect(scene.preloadModel.mock.calls.map((c) => c[0])).toEqual(['bad.glb', 'm2.glb'])
    expect(console.warn).toHaveBeenCalledWith('[gpu_mode] 模型预热失败:', 'P1', expect.any(Error))
  })

  test('a later preload chain stops the earlier one', async () => {
    const { p, scene } = setup({ exhibits: [0, 1, 2, 3, 4].map((i) => exhibit(i)) })
    let release
    scene.preloadModel.mockImplementationOnce(() => new Promise((r) => (release = r)))
    const first = p.preloadNeighbours(0)
    await p.preloadNeighbours(4)
    release()
    await first
    expect(scene.preloadModel.mock.calls.map((c) => c[0])).toEqual(['m1.glb', 'm3.glb'])
  })
})

describe('loop playback', () => {
  test.each([
    ['from the menu', false, 1],
    ['at start-up (silent)', true, 0],
  ])('one exhibit %s: stays off', (_, silent, messages) => {
    const { p, showInfo } = setup({ exhibits: [exhibit(0)] })
    p.startLoopPlayback(silent)
    expect(p.state.isLooping).toBe(false)
    expect(showInfo).toHaveBeenCalledTimes(messages)
    if (messages) expect(showInfo).toHaveBeenCalledWith('至少需要两个展品才能循环播放')
  })

  test('without a current exhibit the first is shown at once; a loopTime of 0.2 s gives steps of 1 s, wrapping', async () => {
    const { p, scene } = setup({ loopTime: 0.2 })
    p.startLoopPlayback()
    await flush()
    expect(scene.loadModel.mock.calls.map((c) => c[0])).toEqual(['m0.glb'])
    await vi.advanceTimersByTimeAsync(999)
    expect(scene.loadModel).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(1)
    await vi.advanceTimersByTimeAsync(2000)
    expect(scene.loadModel.mock.calls.map((c) => c[0])).toEqual(['m0.glb', 'm1.glb', 'm2.glb', 'm0.glb'])
    expect(p.state.isLooping).toBe(true)
  })

  test('a manual choice stops the loop; an interaction stops it only when it runs', async () => {
    const { p, scene } = setup()
    p.stopLoopOnInteraction()
    p.startLoopPlayback()
    await flush()
    await p.showExhibit(item(p.state.exhibits[2]), 2)
    expect(p.state.isLooping).toBe(false)
    await vi.advanceTimersByTimeAsync(60000)
    expect(scene.loadModel).toHaveBeenCalledTimes(2)
  })

  test('a video exhibit plays to its end (once), whatever loopTime says, then the next comes', async () => {
    const { p, scene } = setup({ exhibits: [exhibit(0), exhibit(1, 'vd'), exhibit(2)], loopTime: 1 })
    await p.showExhibit(item(p.state.exhibits[0]), 0)
    p.startLoopPlayback()
    expect(p.exhibitVideoLoops()).toBe(true)
    await vi.advanceTimersByTimeAsync(1000)
    expect(p.state.currentType).toBe('vd')
    expect(p.exhibitVideoLoops()).toBe(false)
    await vi.advanceTimersByTimeAsync(60000)
    expect(p.state.currentIndex).toBe(1)
    p.onExhibitVideoEnded()
    await flush()
    expect(p.state.currentIndex).toBe(2)
    expect(scene.loadModel.mock.calls.map((c) => c[0])).toEqual(['m0.glb', 'm2.glb'])
    p.stopLoopPlayback()
    expect(p.exhibitVideoLoops()).toBe(true)
  })

  test('a model that cannot be loaded ends the switch: no next step is scheduled', async () => {
    const { p, scene } = setup({ exhibits: [exhibit(0), exhibit(1, 'm3d', { model: 'bad.glb' })], loopTime: 1 })
    p.startLoopPlayback()
    await vi.advanceTimersByTimeAsync(1000)
    expect(scene.loadModel).toHaveBeenCalledTimes(2)
    await vi.advanceTimersByTimeAsync(60000)
    expect(scene.loadModel).toHaveBeenCalledTimes(2)
  })

  test('cancelPending ends a waiting switch silently', async () => {
    const { p, scene, overlays } = setup({ configs: { 1: { plus: true, plus_tpoints: { a: {} } } } })
    const release = scene.hold('m0.glb')
    const switching = p.showExhibit(item(p.state.exhibits[0]), 0)
    await flush()
    p.dispose()
    release()
    await switching
    expect(overlays.buildPointLabels).not.toHaveBeenCalled()
    expect(scene.preloadModel).not.toHaveBeenCalled()
  })
})

describe('double tap', () => {
  test('two clicks within 300 ms disassemble; two more assemble; slow clicks and clicks while playing do nothing', () => {
    const { p, scene } = setup()
    p.onCanvasClick()
    vi.advanceTimersByTime(400)
    p.onCanvasClick()
    expect(scene.playDisassemble).not.toHaveBeenCalled()
    vi.advanceTimersByTime(200)
    p.onCanvasClick()
    expect(scene.playDisassemble).toHaveBeenCalledTimes(1)
    scene.animating = true
    vi.advanceTimersByTime(100)
    p.onCanvasClick()
    vi.advanceTimersByTime(100)
    p.onCanvasClick()
    expect(scene.playDisassemble).toHaveBeenCalledTimes(1)
    expect(scene.playAssemble).not.toHaveBeenCalled()
    scene.animating = false
    scene.disassembled = true
    vi.advanceTimersByTime(1000)
    p.onCanvasClick()
    vi.advanceTimersByTime(250)
    p.onCanvasClick()
    expect(scene.playAssemble).toHaveBeenCalledTimes(1)
  })

  test.each([
    ['normal mode', (s) => (s.scene.plus = false)],
    ['focus view', (s) => (s.overlays.state.focus.active = true)],
  ])('ignored in %s', (_, arrange) => {
    const s = setup()
    arrange(s)
    s.p.onCanvasClick()
    vi.advanceTimersByTime(100)
    s.p.onCanvasClick()
    expect(s.scene.playDisassemble).not.toHaveBeenCalled()
  })
})

describe('visual editor', () => {
  function editorSetup(draftConfig = { plus: true, title_name: true, intro: null, buttonsPosition: { left: '1px', top: '2px' } }) {
    const draft = {
      state: reactive({ config: { ...draftConfig, im: [{ path: 'i.png' }] }, tpointsList: [{ key: 'Part001' }], buttonsList: [{ label: 'b' }] }),
      ensureLoaded: vi.fn(async () => {}),
      getPlainConfig: () => ({ ...draft.state.config, plus_anim: { fps: 30, spite: [1, 2, 3, 4], idel: [5, 6] } }),
    }
    const editor = {
      isActive: () => true,
      lockedExhibitId: () => 2,
      getDraft: () => draft,
      editPoint: () => 'Part001',
      isPositionEditing: () => false,
      startPositionEdit: vi.fn(),
    }
    return { ...setup({ editor }), draft, editor }
  }

  test('shows only the locked exhibit, from the draft, with live point references and the edit point', async () => {
    const { p, scene, overlays, editor, getExhibitConfig, draft } = editorSetup()
    await p.showExhibit({ value: 'P0' }, 0)
    expect(scene.loadModel).not.toHaveBeenCalled()
    await p.showExhibit({ value: 'whatever' })
    expect(scene.loadModel.mock.calls[0][0]).toBe('m1.glb')
    expect(getExhibitConfig).not.toHaveBeenCalled()
    expect(draft.ensureLoaded).toHaveBeenCalled()
    expect(overlays.buildPointLabels).toHaveBeenCalledWith(draft.state.tpointsList, { path: 'm1.glb' }, { useSourceRefs: true })
    expect(overlays.setPlusButtons).toHaveBeenCalledWith(draft.state.buttonsList, { left: '1px', top: '2px' })
    expect(editor.startPositionEdit).toHaveBeenCalledWith('Part001')
    expect(scene.preloadModel).not.toHaveBeenCalled()
    p.startLoopPlayback()
    expect(p.state.isLooping).toBe(false)
  })

  test('a draft with plus off ignores canvas clicks and builds no points', async () => {
    const { p, scene, overlays } = editorSetup({ plus: false })
    await p.showExhibit({}, 1)
    expect(overlays.clearPointLabels).toHaveBeenCalled()
    expect(overlays.setPlusButtons).toHaveBeenCalledWith([], undefined)
    p.onCanvasClick()
    p.onCanvasClick()
    expect(scene.playDisassemble).not.toHaveBeenCalled()
  })
})
