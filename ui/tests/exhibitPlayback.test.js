import { describe, it, test, expect, vi, beforeEach, afterEach } from 'vitest'
import { reactive, shallowRef } from 'vue'
import {
  createExhibitPlayback,
  failureText,
  OwnText,
  MODEL_FAILED_TEXT,
  VIDEO_FAILED_TEXT,
  VIDEO_STALLED_TEXT,
  VIDEO_STALL_MS,
} from '../src/views/exhibitPlayback.js'
import { useExhibitOverlays } from '../src/overlays/useExhibitOverlays.js'
import { ModelFileError, separateFilesMessage } from '../src/three/modelFormats.js'

afterEach(() => vi.useRealTimers())

const exhibit = (id, type = 'm3d') => ({ id, projectName: 'E' + id, type, model: type === 'm3d' ? `m${id}.glb` : '', video: type === 'vd' ? `/v${id}.mp4` : null })

function setup(exhibits, { configs = {}, gates = {} } = {}) {
  const currentModelPath = shallowRef(null)
  const currentModel = shallowRef(null)
  const scene = {
    shown: [],
    loadEnvironmentMap: vi.fn(async () => {}),
    async loadModel(path) {
      if (gates[path]) await gates[path]
      const model = { path }
      scene.shown.push(path)
      currentModel.value = model
      currentModelPath.value = path
      return model
    },
    preloadModel: vi.fn(async () => {}),
    currentModel,
    currentModelPath,
  }
  const state = reactive({ exhibits, currentIndex: -1, currentType: '', looping: false, loopTime: 8.5 })
  const overlays = useExhibitOverlays({ getScene: () => null, stopLoop: () => p.stopLoopOnInteraction() })
  const video = { shown: [], repeat: true, show: vi.fn((u) => video.shown.push(u)), stop: vi.fn(), setRepeat: (f) => (video.repeat = f), element: () => null }
  const info = vi.fn()
  const p = createExhibitPlayback({
    state,
    getScene: () => scene,
    overlays,
    video,
    getExhibitConfig: async (id) => configs[id] ?? {},
    toAssetUrl: async (x) => 'asset://localhost' + x,
    info,
  })
  return { p, state, scene, video, info, overlays }
}

describe('exhibit switching', () => {
  it('the last choice wins: B chosen while A still loads shows only B', async () => {
    let releaseA
    const gates = { 'm1.glb': new Promise((r) => (releaseA = r)) }
    const { p, state, overlays } = setup([exhibit(1), exhibit(2)], { gates, configs: { 1: { plus: true, buttons: { a: {} } } } })
    const a = p.showExhibit({ value: 'E1' }, 0)
    await Promise.resolve()
    await p.showExhibit({ value: 'E2' }, 1)
    releaseA()
    await a
    expect(state.currentIndex).toBe(1)
    // A's model arrived last, but its switch was overtaken and set up none of A's buttons
    expect(overlays.state.plusButtons).toEqual([])
  })

  it('an item without an index is found by its project name', async () => {
    const { p, state } = setup([exhibit(1), exhibit(2)])
    await p.showExhibit({ value: 'E2' })
    expect(state.currentIndex).toBe(1)
  })

  it('preloads index + 1, + 2 and − 1 without wrapping, skipping videos and the shown model', async () => {
    const list = [exhibit(1), exhibit(2), exhibit(3, 'vd'), exhibit(4), exhibit(5)]
    const { p, scene } = setup(list)
    await p.showExhibit({}, 1)
    await new Promise((r) => setTimeout(r, 0))
    expect(scene.preloadModel.mock.calls.map((c) => c[0])).toEqual(['m4.glb', 'm1.glb'])
    scene.preloadModel.mockClear()
    await p.showExhibit({}, 4)
    await new Promise((r) => setTimeout(r, 0))
    expect(scene.preloadModel.mock.calls.map((c) => c[0])).toEqual(['m4.glb'])
  })
})

describe('loop playback', () => {
  it('needs two exhibits: says so when asked from the menu, stays silent at start-up', () => {
    const { p, state, info } = setup([exhibit(1)])
    p.startLoopPlayback(true)
    expect(info).not.toHaveBeenCalled()
    p.startLoopPlayback(false)
    expect(info).toHaveBeenCalledWith('至少需要两个展品才能循环播放')
    expect(state.looping).toBe(false)
  })

  it('steps at least every second, wraps around, and a manual choice stops it', async () => {
    vi.useFakeTimers()
    const { p, state } = setup([exhibit(1), exhibit(2)])
    state.loopTime = 0.2
    p.startLoopPlayback(true)
    await vi.advanceTimersByTimeAsync(0)
    expect(state.currentIndex).toBe(0)
    await vi.advanceTimersByTimeAsync(999)
    expect(state.currentIndex).toBe(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(state.currentIndex).toBe(1)
    await vi.advanceTimersByTimeAsync(1000)
    expect(state.currentIndex).toBe(0)
    await p.showExhibit({}, 1)
    expect(state.looping).toBe(false)
    await vi.advanceTimersByTimeAsync(5000)
    expect(state.currentIndex).toBe(1)
  })

  it('a video exhibit plays once to its end, whatever the loop time, and then the next follows', async () => {
    vi.useFakeTimers()
    const { p, state, video } = setup([exhibit(1, 'vd'), exhibit(2)])
    state.loopTime = 1
    p.startLoopPlayback(true)
    await vi.advanceTimersByTimeAsync(0)
    expect(state.currentIndex).toBe(0)
    expect(video.shown).toEqual(['asset://localhost/v1.mp4'])
    expect(video.repeat).toBe(false)
    await vi.advanceTimersByTimeAsync(10000)
    expect(state.currentIndex).toBe(0)
    p.onExhibitVideoEnded()
    await vi.advanceTimersByTimeAsync(0)
    expect(state.currentIndex).toBe(1)
    p.stopLoopPlayback()
    expect(video.repeat).toBe(true)
  })
})

// ---- the same operations against a recording scene and overlays ----

const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve()
}

function entry(i, type = 'm3d', extra = {}) {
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
      if (!path) return null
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

function rig({ exhibits = [entry(0), entry(1), entry(2)], configs = {}, editor, loopTime = 8.5, nextTick } = {}) {
  const scene = fakeScene()
  const overlays = fakeOverlays()
  const el = { pause: vi.fn(), play: vi.fn(async () => {}), currentTime: 5, muted: true, volume: 0 }
  const video = { show: vi.fn(), stop: vi.fn(), setRepeat: vi.fn(), element: () => el }
  const info = vi.fn()
  const getExhibitConfig = vi.fn(async (id) => {
    const c = configs[id]
    if (c instanceof Error) throw c
    return c ?? {}
  })
  const state = reactive({ exhibits, currentIndex: -1, currentType: '', looping: false, loopTime })
  const p = createExhibitPlayback({
    state,
    getScene: () => scene,
    overlays,
    video,
    editor,
    getExhibitConfig,
    readFile: 'readFile',
    inShell: true,
    toAssetUrl: async (path) => `asset://localhost${path}`,
    info,
    ...(nextTick ? { nextTick } : {}),
  })
  return { p, state, scene, overlays, video, el, info, getExhibitConfig }
}

const pick = (e) => ({ label: e.projectName, value: e.projectName })

describe('the switch sequence', () => {
  beforeEach(() => {
    vi.useFakeTimers()
    vi.spyOn(console, 'warn').mockImplementation(() => {})
  })
  afterEach(() => vi.restoreAllMocks())

  test('a plus configuration sets title, animation ranges, environment, points, buttons and media', async () => {
    const plusAnim = { fps: 30, spite: [1, 50, 51, 100], idel: [101, 200] }
    const { p, state, scene, overlays } = rig({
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
    await p.showExhibit(pick(state.exhibits[1]), 1)
    expect(state.currentIndex).toBe(1)
    expect(overlays.resetForExhibit).toHaveBeenCalledWith({ title: 'P1', description: 'about 1' })
    expect(overlays.state.title.shown).toBe(true)
    expect(overlays.state.intro.config).toEqual({ text: 'x' })
    expect(scene.loadEnvironmentMap).toHaveBeenCalledWith('HDRIs/GSG_PRO_STUDIOS_METAL_003.jpg', { isCurrent: expect.any(Function) })
    expect(scene.loadModel).toHaveBeenCalledWith('m1.glb', { readFile: 'readFile', inShell: true, animConfig: plusAnim })
    expect(overlays.buildPointLabels).toHaveBeenCalledWith({ Part001: { name: 'A' } }, { path: 'm1.glb' })
    expect(overlays.setPlusButtons).toHaveBeenCalledWith([{ label: '播放', video: 'v.mp4', mode: 'once' }], { left: '20px', top: '30%' })
    expect(overlays.setMediaItems).toHaveBeenCalledWith([{ src: 'a.png' }])
  })

  test('plus off: no ranges, no points or buttons, title left hidden without title_name', async () => {
    const { p, state, scene, overlays } = rig({ configs: { 1: { plus: false, plus_anim: {}, plus_tpoints: { a: {} }, buttons: { b: {} } } } })
    await p.showExhibit(pick(state.exhibits[0]), 0)
    expect(scene.loadModel.mock.calls[0][1].animConfig).toBeNull()
    expect(overlays.buildPointLabels).not.toHaveBeenCalled()
    expect(overlays.setPlusButtons).not.toHaveBeenCalled()
    expect(overlays.state.title.shown).toBe(false)
  })

  test('a model that does not reach the screen gets no point labels', async () => {
    const { p, state, scene, overlays } = rig({
      exhibits: [entry(0), entry(1, 'm3d', { model: '' })],
      configs: { 2: { plus: true, plus_tpoints: { a: {} } } },
    })
    await p.showExhibit(pick(state.exhibits[0]), 0)
    await p.showExhibit(pick(state.exhibits[1]), 1)
    expect(scene.currentModel.value).toEqual({ path: 'm0.glb' })
    expect(overlays.buildPointLabels).not.toHaveBeenCalled()
  })

  test.each([
    ['an unreadable configuration', { 1: new Error('配置读取失败') }, '[gpu_mode] 获取展品配置失败:'],
    ['a missing environment image', { 1: { hdrmap: 'missing.jpg' } }, '[gpu_mode] HDR环境贴图加载失败:'],
  ])('%s warns and the exhibit is still shown', async (_, configs, warning) => {
    const { p, state, scene } = rig({ configs })
    await p.showExhibit(pick(state.exhibits[0]), 0)
    expect(console.warn).toHaveBeenCalledWith(warning, expect.any(Error))
    expect(scene.loadModel).toHaveBeenCalledWith('m0.glb', expect.objectContaining({ animConfig: null }))
  })

  test.each([
    ['index given', 2, { value: 'P0' }, 'm2.glb'],
    ['no index: found by name', undefined, { value: 'P1' }, 'm1.glb'],
    ['negative index: found by name', -1, { value: 'P0' }, 'm0.glb'],
  ])('which exhibit: %s', async (_, index, it, model) => {
    const { p, scene } = rig()
    await p.showExhibit(it, index)
    expect(scene.loadModel.mock.calls[0][0]).toBe(model)
  })

  test('an unknown exhibit ends the switch without touching the screen', async () => {
    const { p, state, scene, overlays } = rig()
    await p.showExhibit({ value: 'nobody' })
    expect(scene.loadModel).not.toHaveBeenCalled()
    expect(overlays.resetForExhibit).not.toHaveBeenCalled()
    expect(state.currentIndex).toBe(-1)
  })

  test('choosing B while A is still loading: A ends silently, B is shown with its overlays', async () => {
    const { p, state, scene, overlays } = rig({ configs: { 1: { plus: true, plus_tpoints: { a: {} } }, 2: { plus: true, plus_tpoints: { b: {} } } } })
    const release = scene.hold('m0.glb')
    const first = p.showExhibit(pick(state.exhibits[0]), 0)
    await flush()
    await p.showExhibit(pick(state.exhibits[1]), 1)
    release()
    await first
    expect(overlays.buildPointLabels.mock.calls.map((c) => c[0])).toEqual([{ b: {} }])
    expect(state.currentIndex).toBe(1)
  })

  test('a video exhibit: the video URL is shown and, after the next render, played unmuted from the start', async () => {
    const { p, state, video, el, scene } = rig({ exhibits: [entry(0), entry(1, 'vd')] })
    await p.showExhibit(pick(state.exhibits[1]), 1)
    await flush()
    expect(video.show).toHaveBeenCalledWith('asset://localhost/sitepack/e1/v.mp4')
    expect([el.muted, el.volume, el.currentTime]).toEqual([false, 1, 0])
    expect(el.play).toHaveBeenCalled()
    expect(scene.loadModel).not.toHaveBeenCalled()
    // The next switch stops and hides the video.
    video.stop.mockClear()
    await p.showExhibit(pick(state.exhibits[0]), 0)
    expect(video.stop).toHaveBeenCalled()
  })

  test('a video switch overtaken while waiting for the render does not play', async () => {
    let rendered
    const nextTick = vi.fn(() => new Promise((r) => (rendered = r)))
    const { p, state, el, video } = rig({ exhibits: [entry(0), entry(1, 'vd')], nextTick })
    const first = p.showExhibit(pick(state.exhibits[1]), 1)
    await flush()
    expect(video.show).toHaveBeenCalled()
    const second = p.showExhibit(pick(state.exhibits[0]), 0)
    rendered()
    await Promise.all([first, second])
    await flush()
    expect(el.play).not.toHaveBeenCalled()
    expect(el.muted).toBe(true)
  })

  test('dispose ends a waiting switch silently', async () => {
    const { p, state, scene, overlays } = rig({ configs: { 1: { plus: true, plus_tpoints: { a: {} } } } })
    const release = scene.hold('m0.glb')
    const switching = p.showExhibit(pick(state.exhibits[0]), 0)
    await flush()
    p.dispose()
    release()
    await switching
    expect(overlays.buildPointLabels).not.toHaveBeenCalled()
    expect(scene.preloadModel).not.toHaveBeenCalled()
  })
})

describe('neighbour preloading', () => {
  beforeEach(() => vi.spyOn(console, 'warn').mockImplementation(() => {}))
  afterEach(() => vi.restoreAllMocks())

  test.each([
    ['middle', 1, null, ['m2.glb', 'm3.glb', 'm0.glb']],
    ['last exhibit: only the one before', 4, null, ['m3.glb']],
    ['first exhibit: no wrap-around', 0, null, ['m1.glb', 'm2.glb']],
    ['skips the model on screen', 1, 'm2.glb', ['m3.glb', 'm0.glb']],
  ])('%s', async (_, index, current, expected) => {
    const { p, scene } = rig({ exhibits: [0, 1, 2, 3, 4].map((i) => entry(i)) })
    scene.currentModelPath.value = current
    await p.preloadNeighbours(index)
    expect(scene.preloadModel.mock.calls.map((c) => c[0])).toEqual(expected)
    expect(scene.preloadModel.mock.calls[0][1]).toEqual({ readFile: 'readFile', inShell: true })
  })

  test('skips videos, exhibits without a model and repeated URLs', async () => {
    const exhibits = [entry(0), entry(1, 'vd'), entry(2, 'm3d', { model: 'mx.glb' }), entry(3, 'm3d', { model: 'mx.glb' }), entry(4, 'm3d', { model: '' })]
    const { p, scene } = rig({ exhibits })
    await p.preloadNeighbours(1)
    expect(scene.preloadModel.mock.calls.map((c) => c[0])).toEqual(['mx.glb', 'm0.glb'])
    scene.preloadModel.mockClear()
    await p.preloadNeighbours(3)
    expect(scene.preloadModel.mock.calls.map((c) => c[0])).toEqual(['mx.glb'])
  })

  test('one after another; a failure is logged and the next follows', async () => {
    const exhibits = [entry(0), entry(1, 'm3d', { model: 'bad.glb' }), entry(2), entry(3)]
    const { p, state, scene } = rig({ exhibits })
    await p.showExhibit(pick(exhibits[0]), 0)
    await flush()
    expect(scene.preloadModel.mock.calls.map((c) => c[0])).toEqual(['bad.glb', 'm2.glb'])
    expect(console.warn).toHaveBeenCalledWith('[gpu_mode] 模型预热失败:', 'P1', expect.any(Error))
    expect(state.currentIndex).toBe(0)
  })

  test('a later preload chain stops the earlier one', async () => {
    const { p, scene } = rig({ exhibits: [0, 1, 2, 3, 4].map((i) => entry(i)) })
    let release
    scene.preloadModel.mockImplementationOnce(() => new Promise((r) => (release = r)))
    const first = p.preloadNeighbours(0)
    await p.preloadNeighbours(4)
    release()
    await first
    expect(scene.preloadModel.mock.calls.map((c) => c[0])).toEqual(['m1.glb', 'm3.glb'])
  })
})

describe('loop step length', () => {
  afterEach(() => vi.useRealTimers())

  test.each([
    [0.2, 1000],
    [0, 1000],
    [8.5, 8500],
    [2.0004, 2000],
    // Beyond the 2^31 − 1 ms a timer holds: a day, not a wrap-around to no time at all.
    [3_000_000, 24 * 60 * 60 * 1000],
  ])('loopTime %s s steps after %i ms', async (loopTime, ms) => {
    vi.useFakeTimers()
    const { p, state } = rig({ loopTime })
    await p.showExhibit(pick(state.exhibits[0]), 0)
    p.startLoopPlayback(true)
    await vi.advanceTimersByTimeAsync(ms - 1)
    expect(state.currentIndex).toBe(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(state.currentIndex).toBe(1)
  })

  test('an interaction stops a running loop and nothing else', async () => {
    vi.useFakeTimers()
    const { p, state, scene } = rig({ loopTime: 1 })
    p.stopLoopOnInteraction()
    p.startLoopPlayback(true)
    await flush()
    expect(state.looping).toBe(true)
    p.stopLoopOnInteraction()
    expect(state.looping).toBe(false)
    await vi.advanceTimersByTimeAsync(60000)
    expect(scene.loadModel).toHaveBeenCalledTimes(1)
  })
})

describe('double tap on the canvas', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  test('two clicks within 300 ms disassemble; two more assemble; slow clicks and clicks while playing do nothing', () => {
    const { p, scene } = rig()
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
    const s = rig()
    arrange(s)
    s.p.onCanvasClick()
    vi.advanceTimersByTime(100)
    s.p.onCanvasClick()
    expect(s.scene.playDisassemble).not.toHaveBeenCalled()
  })
})

describe('visual editor', () => {
  function editorRig(draftConfig = { plus: true, title_name: true, intro: null, buttonsPosition: { left: '1px', top: '2px' } }) {
    const draft = {
      state: reactive({ exhibitId: 2, config: { ...draftConfig, im: [{ path: 'i.png' }] }, tpointsList: [{ key: 'Part001' }], buttonsList: [{ label: 'b' }] }),
      ensureLoaded: vi.fn(async () => {}),
      getPlainConfig: () => ({ ...draft.state.config, plus_anim: { fps: 30, spite: [1, 2, 3, 4], idel: [5, 6] } }),
    }
    const editor = {
      active: true,
      lockedId: 2,
      draft,
      editPoint: () => 'Part001',
      positionEditKey: () => '',
      startPointEdit: vi.fn(),
    }
    return { ...rig({ editor }), draft, editor }
  }

  test('shows only the locked exhibit, from the draft, with live point references and the edit point', async () => {
    const { p, state, scene, overlays, editor, getExhibitConfig, draft } = editorRig()
    await p.showExhibit({ value: 'P0' }, 0)
    expect(scene.loadModel).not.toHaveBeenCalled()
    await p.showExhibit({ value: 'whatever' })
    expect(scene.loadModel.mock.calls[0][0]).toBe('m1.glb')
    expect(getExhibitConfig).not.toHaveBeenCalled()
    expect(draft.ensureLoaded).toHaveBeenCalled()
    expect(overlays.state.title.shown).toBe(true)
    expect(overlays.buildPointLabels).toHaveBeenCalledWith(draft.state.tpointsList, { path: 'm1.glb' }, { useSourceRefs: true })
    expect(overlays.setPlusButtons).toHaveBeenCalledWith(draft.state.buttonsList, { left: '1px', top: '2px' })
    expect(overlays.setMediaItems).toHaveBeenCalledWith([{ src: 'i.png' }])
    expect(editor.startPointEdit).toHaveBeenCalledWith('Part001')
    expect(scene.preloadModel).not.toHaveBeenCalled()
    p.startLoopPlayback()
    expect(state.looping).toBe(false)
  })

  test('a draft with plus off builds no points', async () => {
    const { p, overlays } = editorRig({ plus: false })
    await p.showExhibit({}, 1)
    expect(overlays.clearPointLabels).toHaveBeenCalled()
    expect(overlays.setPlusButtons).toHaveBeenCalledWith([], undefined)
  })

  test.each([
    [true, 1],
    [false, 0],
    [undefined, 0],
    [null, 0],
    ['true', 0],
    [1, 0],
  ])('a double tap with the draft\'s plus %s disassembles %s time(s)', (plus, times) => {
    const { p, scene } = editorRig({ plus })
    p.onCanvasClick()
    p.onCanvasClick()
    expect(scene.playDisassemble).toHaveBeenCalledTimes(times)
  })

  test('the point to edit is started once, also when the editor started its edit already', async () => {
    const { p, editor } = editorRig()
    const handedOut = ['Part001']
    editor.editPoint = () => handedOut.shift() || ''
    editor.positionEditKey = () => 'Part001'
    await p.showExhibit({}, 1)
    expect(editor.startPointEdit).toHaveBeenCalledWith('Part001')
    await p.showExhibit({}, 1)
    expect(editor.startPointEdit).toHaveBeenCalledTimes(1)
    // An edit of another point is left alone.
    const other = editorRig()
    other.editor.positionEditKey = () => 'Part009'
    await other.p.showExhibit({}, 1)
    expect(other.editor.startPointEdit).not.toHaveBeenCalled()
  })
})

// ---- a failing exhibit: real overlays over the recording scene ----

function failRig({ exhibits, configs = {}, loopTime = 1, refusePlay = () => false, pageHidden = () => false } = {}) {
  const scene = fakeScene()
  const state = reactive({ exhibits, currentIndex: -1, currentType: '', looping: false, loopTime })
  const overlays = useExhibitOverlays({ getScene: () => null, stopLoop: () => p.stopLoopOnInteraction() })
  const el = {
    src: '',
    error: null,
    currentTime: 0,
    paused: true,
    ended: false,
    pause: vi.fn(() => (el.paused = true)),
    play: vi.fn(async () => {
      if (refusePlay(el.src)) throw Object.assign(new Error('The operation is not supported.'), { name: 'NotSupportedError' })
      el.paused = false
    }),
  }
  const video = {
    shown: false,
    show: vi.fn((url) => {
      // A new source clears the element's error and clock, as in the page.
      Object.assign(el, { src: url, error: null, currentTime: 0, paused: true, ended: false })
      video.shown = true
    }),
    stop: vi.fn(() => {
      video.shown = false
      el.src = ''
    }),
    setRepeat: vi.fn(),
    element: () => el,
  }
  const error = vi.fn()
  const p = createExhibitPlayback({
    state,
    getScene: () => scene,
    overlays,
    video,
    getExhibitConfig: async (id) => configs[id] ?? {},
    readFile: 'readFile',
    inShell: true,
    toAssetUrl: async (path) => `asset://localhost${path}`,
    error,
    pageHidden,
  })
  return { p, state, scene, overlays, video, el, error }
}

// Failing exhibits log their failures; their timers are fake.
function quietFakeTimers() {
  beforeEach(() => {
    vi.useFakeTimers()
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    vi.spyOn(console, 'error').mockImplementation(() => {})
  })
  afterEach(() => vi.restoreAllMocks())
}

describe('a failing exhibit', () => {
  quietFakeTimers()

  const titled = { title_name: true, intro: { text: 'x' }, plus: true, plus_tpoints: { a: {} }, buttons: { b: {} }, im: [{ path: 'i.png' }] }

  test.each([
    ['a model that cannot be loaded', entry(1, 'm3d', { model: 'bad.glb' }), 'model', '展品「P1」的模型无法加载: ' + MODEL_FAILED_TEXT],
    ['a model exhibit without a model file', entry(1, 'm3d', { model: '' }), 'model', '展品「P1」的模型无法加载: 没有模型文件'],
    ['a video exhibit without a video file', entry(1, 'vd', { video: '' }), 'video', '展品「P1」的视频无法播放: 没有视频文件'],
    ['a video whose play is refused', entry(1, 'vd', { video: '/refused.mp4' }), 'video', '展品「P1」的视频无法播放: 格式不受支持或文件不存在'],
  ])('%s: named to the operator, logged, nothing of it over the old model', async (_, failing, kind, message) => {
    const { p, state, scene, overlays, video, error } = failRig({
      exhibits: [entry(0), failing, entry(2)],
      configs: { 1: titled, 2: titled },
      refusePlay: (src) => src.includes('refused'),
    })
    await p.showExhibit(pick(state.exhibits[0]), 0)
    scene.preloadModel.mockClear()
    await p.showExhibit(pick(failing), 1)
    await flush()
    expect(error.mock.calls).toEqual([[message]])
    const logged = kind === 'model' ? '[gpu_mode] 展品模型加载失败:' : '[gpu_mode] 展品视频播放失败:'
    expect(console.error).toHaveBeenCalledWith(logged, 'P1', expect.anything())
    expect(scene.currentModel.value).toEqual({ path: 'm0.glb' })
    const o = overlays.state
    expect([o.title.shown, o.title.text, o.intro.config, o.intro.text, o.pointLabels, o.plusButtons, o.viewer.images]).toEqual([false, '', null, '', [], [], []])
    expect(video.shown).toBe(false)
    // The neighbours are still warmed.
    expect(scene.preloadModel.mock.calls.map((c) => c[0])).toEqual(['m2.glb'])
  })

  test('loop playback over [good, broken model, missing video, refused video, good] reaches the last, by the loop time', async () => {
    const exhibits = [entry(0), entry(1, 'm3d', { model: 'bad.glb' }), entry(2, 'vd', { video: '/missing.mp4' }), entry(3, 'vd', { video: '/refused.mp4' }), entry(4)]
    const { p, state, el, error } = failRig({ exhibits, loopTime: 2, refusePlay: (src) => src.includes('refused') })
    await p.showExhibit(pick(exhibits[0]), 0)
    p.startLoopPlayback(true)
    const seen = []
    for (let step = 0; step < 4; step++) {
      await vi.advanceTimersByTimeAsync(1999)
      seen.push(state.currentIndex)
      await vi.advanceTimersByTimeAsync(1)
      await flush()
      // The missing video reports through the element's error event.
      if (state.currentIndex === 2) {
        el.error = { code: 4, message: '' }
        p.onExhibitVideoError(el)
      }
    }
    expect(seen).toEqual([0, 1, 2, 3])
    expect(state.currentIndex).toBe(4)
    expect(state.looping).toBe(true)
    expect(error.mock.calls.map((c) => c[0])).toEqual([
      '展品「P1」的模型无法加载: ' + MODEL_FAILED_TEXT,
      '展品「P2」的视频无法播放: 格式不受支持或文件不存在',
      '展品「P3」的视频无法播放: 格式不受支持或文件不存在',
    ])
  })

  test('a failure is reported once per switch; an error of an earlier switch\'s video changes nothing', async () => {
    const exhibits = [entry(0, 'vd', { video: '/refused.mp4' }), entry(1, 'vd', { video: '/ok.mp4' })]
    const { p, state, video, el, error } = failRig({ exhibits, refusePlay: (src) => src.includes('refused') })
    await p.showExhibit(pick(exhibits[0]), 0)
    await flush()
    el.error = { code: 4 }
    p.onExhibitVideoError(el)
    expect(error).toHaveBeenCalledTimes(1)
    await p.showExhibit(pick(exhibits[1]), 1)
    await flush()
    expect(video.shown).toBe(true)
    // Nothing wrong with this one: a stray error event before it was shown, then it plays.
    p.onExhibitVideoError({ error: null })
    expect(error).toHaveBeenCalledTimes(2)
    expect(state.currentIndex).toBe(1)
  })

  test('a model exhibit\'s title waits for its model; while it loads the old model shows no foreign title', async () => {
    const exhibits = [entry(0), entry(1)]
    const { p, state, scene, overlays } = failRig({ exhibits, configs: { 1: titled, 2: titled } })
    await p.showExhibit(pick(exhibits[0]), 0)
    expect(overlays.state.title).toEqual({ text: 'P0', shown: true })
    const release = scene.hold('m1.glb')
    const switching = p.showExhibit(pick(exhibits[1]), 1)
    await flush()
    expect(overlays.state.title.shown).toBe(false)
    release()
    await switching
    expect(overlays.state.title).toEqual({ text: 'P1', shown: true })
  })

  test('an overtaken failing switch says nothing', async () => {
    const exhibits = [entry(0, 'm3d', { model: 'bad.glb' }), entry(1)]
    const { p, state, scene, error } = failRig({ exhibits })
    const release = scene.hold('bad.glb')
    const first = p.showExhibit(pick(exhibits[0]), 0)
    await flush()
    await p.showExhibit(pick(exhibits[1]), 1)
    release()
    await first
    expect(error).not.toHaveBeenCalled()
    expect(state.currentIndex).toBe(1)
  })
})

describe('what the visitor screen says of a failure', () => {
  test.each([
    ['a text of the display\'s own', 'model', new OwnText('没有模型文件'), '没有模型文件'],
    ['a file the shell could not read, in its own words', 'model', 'failed to open file at path: /d/m.glb with error: No such file or directory (os error 2)', MODEL_FAILED_TEXT],
    ['a command\'s refusal for a video', 'video', 'path not allowed on the configured scope: /x.mp4', VIDEO_FAILED_TEXT],
    ['a model refused for a reason of its own', 'model', new ModelFileError(separateFilesMessage(['split.bin'])), separateFilesMessage(['split.bin'])],
    ['the glTF loader\'s words', 'model', new Error('Legacy binary file detected'), MODEL_FAILED_TEXT],
    ['a broken buffer', 'model', new RangeError('Length out of range of buffer'), MODEL_FAILED_TEXT],
    ['a file-read error with the system\'s detail', 'model', new Error('读取文件失败: No such file or directory (os error 2)'), MODEL_FAILED_TEXT],
    ['no reason', 'model', undefined, MODEL_FAILED_TEXT],
    ['a play refused by the autoplay policy', 'video', new DOMException('The request is not allowed by the user agent or the platform', 'NotAllowedError'), '播放被拒绝'],
    ['a play refused for the source', 'video', new DOMException('The operation is not supported.', 'NotSupportedError'), '格式不受支持或文件不存在'],
    ['a URL that cannot be made', 'video', new Error('ipc: asset scope refused'), VIDEO_FAILED_TEXT],
    ['an empty text', 'video', '', VIDEO_FAILED_TEXT],
  ])('%s', (_, kind, reason, shown) => {
    expect(failureText(kind, reason)).toBe(shown)
  })
})

describe('a failing exhibit in an unattended loop', () => {
  quietFakeTimers()

  test('is named once, not every cycle; again after it played or after its record changed; always logged', async () => {
    const exhibits = [entry(0), entry(1, 'm3d', { model: 'flaky.glb' }), entry(2, 'vd', { video: '/refused.mp4' })]
    const { p, state, scene, error } = failRig({ exhibits, loopTime: 1, refusePlay: (src) => src.includes('refused') })
    let broken = true
    const load = scene.loadModel.getMockImplementation()
    scene.loadModel.mockImplementation(async (path, o) => {
      if (path === 'flaky.glb' && broken) throw new RangeError('Length out of range of buffer')
      return load(path, o)
    })
    const cycle = async () => {
      for (let i = 0; i < exhibits.length; i++) {
        await vi.advanceTimersByTimeAsync(1000)
        await flush()
      }
    }
    await p.showExhibit(pick(exhibits[0]), 0)
    p.startLoopPlayback(true)
    for (let n = 0; n < 4; n++) await cycle()
    expect(state.looping).toBe(true)
    expect(error.mock.calls.map((c) => c[0])).toEqual([
      '展品「P1」的模型无法加载: ' + MODEL_FAILED_TEXT,
      '展品「P2」的视频无法播放: 格式不受支持或文件不存在',
    ])
    // The loader's own words reach the log, every time.
    const logged = console.error.mock.calls.filter((c) => c[0] === '[gpu_mode] 展品模型加载失败:')
    expect(logged.length).toBeGreaterThanOrEqual(4)
    expect(logged[0][2]).toBeInstanceOf(RangeError)

    error.mockClear()
    broken = false
    await cycle()
    broken = true
    await cycle()
    await cycle()
    expect(error.mock.calls.map((c) => c[0])).toEqual(['展品「P1」的模型无法加载: ' + MODEL_FAILED_TEXT])

    error.mockClear()
    state.exhibits.splice(2, 1, { ...exhibits[2], video_path: '/sitepack/e2/new.mp4' })
    await cycle()
    await cycle()
    expect(error.mock.calls.map((c) => c[0])).toEqual(['展品「P2」的视频无法播放: 格式不受支持或文件不存在'])
  })

  test.each([
    ['the text "abc"', 'abc', []],
    ['a list', ['x', 'y'], []],
    ['a number', 7, []],
    ['entries of the wrong type', { 播放: 'v.mp4', 循环: { video: 5, mode: 'loop' } }, [['播放', '', 'once'], ['循环', '', 'loop']]],
  ])('buttons stored as %s show no phantom buttons', async (_, buttons, expected) => {
    const { p, state, overlays } = failRig({ exhibits: [entry(0), entry(1)], configs: { 1: { plus: true, buttons } } })
    await p.showExhibit(pick(state.exhibits[0]), 0)
    expect(overlays.state.plusButtons.map((b) => [b.label, b.video, b.mode])).toEqual(expected)
  })
})

describe('a current exhibit video that makes no progress', () => {
  quietFakeTimers()

  // Moves the element's clock as a playing video would, for `ms`, in steps of 250 ms.
  async function run(el, ms, { plays }) {
    for (let t = 0; t < ms; t += 250) {
      if (plays() && !el.paused && !el.ended) el.currentTime += 0.25
      await vi.advanceTimersByTimeAsync(250)
    }
  }

  test.each([
    ['never starts', () => false, 0],
    ['is paused right after its play() resolved, with no ended or error', () => false, 0, (el) => (el.paused = true)],
    ['stalls half-way', (elapsed) => elapsed() < 3000, 3000],
  ])('%s: it counts as failed, as an error does, and the loop moves on', async (_, moving, playsFor, afterPlay) => {
    const exhibits = [entry(0, 'vd'), entry(1)]
    const { p, state, el, video, error } = failRig({ exhibits, loopTime: 1 })
    const started = Date.now()
    p.startLoopPlayback(true)
    await flush()
    afterPlay?.(el)
    expect(video.shown).toBe(true)
    await run(el, playsFor + VIDEO_STALL_MS - 1000, { plays: () => moving(() => Date.now() - started) })
    expect(error).not.toHaveBeenCalled()
    expect(state.currentIndex).toBe(0)
    for (let i = 0; i < 8 && !error.mock.calls.length; i++) await run(el, 250, { plays: () => false })
    expect(error.mock.calls).toEqual([['展品「P0」的视频无法播放: ' + VIDEO_STALLED_TEXT]])
    expect(console.error).toHaveBeenCalledWith('[gpu_mode] 展品视频播放失败:', 'P0', expect.objectContaining({ paused: el.paused }))
    expect(video.shown).toBe(false)
    expect(state.looping).toBe(true)
    await vi.advanceTimersByTimeAsync(1000)
    await flush()
    expect(state.currentIndex).toBe(1)
  })

  test('a video that plays, repeats, or waits at its end is not stalled', async () => {
    const exhibits = [entry(0, 'vd'), entry(1)]
    const { p, state, el, error } = failRig({ exhibits })
    await p.showExhibit(pick(exhibits[0]), 0)
    await flush()
    await run(el, 30000, { plays: () => true })
    el.currentTime = 0 // a repeating video starts over
    await run(el, 5000, { plays: () => true })
    el.ended = true
    await run(el, 30000, { plays: () => false })
    expect(error).not.toHaveBeenCalled()
    expect(state.currentIndex).toBe(0)
  })

  test('a video the engine holds while the window is hidden is not stalled; shown again it has the full time', async () => {
    let hidden = false
    const exhibits = [entry(0, 'vd'), entry(1)]
    const { p, state, el, video, error } = failRig({ exhibits, pageHidden: () => hidden })
    await p.showExhibit(pick(exhibits[0]), 0)
    await flush()
    await run(el, 3000, { plays: () => true })
    // Hidden: the engine pauses a video without sound until the window is back.
    hidden = true
    el.paused = true
    await run(el, 60000, { plays: () => false })
    hidden = false
    el.paused = false
    await run(el, 20000, { plays: () => true })
    expect(error).not.toHaveBeenCalled()
    // Hidden again, and this time it does not go on once shown: that is a stall, judged from
    // the moment the window came back.
    hidden = true
    el.paused = true
    await run(el, 30000, { plays: () => false })
    hidden = false
    await run(el, VIDEO_STALL_MS - 1000, { plays: () => false })
    expect(error).not.toHaveBeenCalled()
    await run(el, 2000, { plays: () => false })
    expect(error.mock.calls).toEqual([['展品「P0」的视频无法播放: ' + VIDEO_STALLED_TEXT]])
    expect(video.shown).toBe(false)
    expect(state.currentIndex).toBe(0)
  })

  test('the wall clock set forward while the video still loads (a cabinet that just started) fails nothing', async () => {
    const exhibits = [entry(0, 'vd'), entry(1)]
    const { p, el, error } = failRig({ exhibits })
    await p.showExhibit(pick(exhibits[0]), 0)
    await flush()
    await run(el, 1500, { plays: () => false })
    vi.setSystemTime(Date.now() + 3 * 365 * 24 * 3600 * 1000)
    await run(el, 1500, { plays: () => false })
    await run(el, 10000, { plays: () => true })
    expect(error).not.toHaveBeenCalled()
  })

  test('the watch ends with its switch: a video left behind is not judged', async () => {
    const exhibits = [entry(0, 'vd'), entry(1)]
    const { p, el, error } = failRig({ exhibits })
    await p.showExhibit(pick(exhibits[0]), 0)
    await flush()
    await p.showExhibit(pick(exhibits[1]), 1)
    el.paused = false
    await run(el, 30000, { plays: () => false })
    expect(error).not.toHaveBeenCalled()
  })
})
