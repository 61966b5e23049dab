import { describe, it, expect, vi, afterEach } from 'vitest'
import { reactive, shallowRef } from 'vue'
import { createExhibitPlayback } from '../src/views/exhibitPlayback.js'
import { useExhibitOverlays } from '../src/overlays/useExhibitOverlays.js'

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
  const video = { shown: [], repeat: true, show: vi.fn(async (u) => video.shown.push(u)), stop: vi.fn(), setRepeat: (f) => (video.repeat = f) }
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
