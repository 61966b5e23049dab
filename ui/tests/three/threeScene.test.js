import { describe, test, expect, vi, beforeEach, afterEach } from 'vitest'
import { reactive } from 'vue'
import { Scene, PerspectiveCamera, Vector3 } from 'three'
import { useThreeScene } from '../../src/three/useThreeScene.js'
import { useCameraControls } from '../../src/three/useCameraControls.js'
import { createExhibitPlayback } from '../../src/views/exhibitPlayback.js'
import { useExhibitOverlays } from '../../src/overlays/useExhibitOverlays.js'
import { useModelLoader } from '../../src/three/useModelLoader.js'
import { useAnimationManager } from '../../src/three/useAnimationManager.js'
import { makeBoxGlb, fakeGltfLoader } from './fixtures.js'

// Tweens land at once, so a scale can be read right after a step.
const instantGsap = {
  to(target, vars) {
    for (const k of ['x', 'y', 'z']) if (k in vars) target[k] = vars[k]
  },
  killTweensOf() {},
}

function fakeModules(log, { envFails = false, realControls = false } = {}) {
  const scene = new Scene()
  const camera = new PerspectiveCamera()
  const renderer = { domElement: document.createElement('canvas') }
  const named = (name, ops = {}) => ({ dispose: () => log.push(name), ...ops })
  const fake = fakeGltfLoader({
    'a.glb': makeBoxGlb({ frames: 200 }),
    'b.glb': makeBoxGlb(),
    'c.glb': makeBoxGlb(),
  })
  const parts = {}
  const modules = {
    useThreeCore: () =>
      (parts.core = named('core', {
        init: () => ({ scene, camera, renderer }),
        loadEnvironmentMap: vi.fn(async () => {
          if (envFails) throw new Error('no image')
        }),
        onResize: () => log.push('core resize'),
        scene,
        camera,
        renderer,
      })),
    useContactShadow: () => (parts.shadow = named('contact shadow', { init: () => ({}), renderShadow() {}, clearBuffers: vi.fn() })),
    usePostProcessing: () =>
      (parts.post = named('post-processing', { init: () => ({}), render() {}, onResize: () => log.push('post resize') })),
    useCameraControls: realControls
      ? (camera, renderer, settings) =>
          (parts.controls = useCameraControls(camera, renderer, settings, {
            gsap: instantGsap,
            createControls: () => ({ target: new Vector3(), update: vi.fn(), dispose() {} }),
          }))
      : () =>
      (parts.controls = named('camera controls', {
        init: () => ({ controls: true }),
        initZoomControl: (ref, hooks) => {
          parts.modelRef = ref
          hooks.clearResetTimer = () => log.push('clear reset timer')
          hooks.clearShrinkBounceTimer = () => log.push('clear shrink timer')
        },
        update() {},
        setZoomEnabled() {},
      })),
    useRenderLoop: (o) => (parts.loop = named('render loop', { start: vi.fn(), options: o })),
    useAnimationManager: () => {
      const manager = useAnimationManager()
      const dispose = manager.dispose
      manager.dispose = () => {
        log.push('animation manager')
        dispose()
      }
      return manager
    },
    useModelLoader: (parent, options) => {
      const loader = useModelLoader(parent, { ...options, loader: fake })
      const dispose = loader.dispose
      loader.dispose = () => {
        log.push('model loader')
        dispose()
      }
      return (parts.loader = loader)
    },
  }
  return { modules, parts, fake, scene }
}

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

async function built(options) {
  const log = []
  const f = fakeModules(log, options)
  const three = useThreeScene(document.createElement('canvas'), { cameraSettings: {} }, f.modules)
  const result = await three.init()
  return { three, log, result, ...f }
}

test('init wires the loop and starts it; a failed environment keeps the default lighting', async () => {
  const { three, parts, result } = await built({ envFails: true })
  expect(console.warn).toHaveBeenCalledWith('[useThreeScene] 环境贴图加载失败，使用默认灯光:', expect.any(Error))
  expect(parts.core.loadEnvironmentMap).toHaveBeenCalledWith('HDRIs/GSG_PRO_STUDIOS_METAL_039.jpg')
  expect(result.controls).toEqual({ controls: true })
  expect(parts.loop.start).toHaveBeenCalled()
  expect(parts.modelRef).toBe(three.currentModel)
  expect([three.isPlusMode(), three.isDisassembled(), three.isAnimating()]).toEqual([false, false, false])
})

test('dispose tears down in the fixed order', async () => {
  const { three, log } = await built()
  log.length = 0
  three.dispose()
  expect(log).toEqual([
    'render loop',
    'clear reset timer',
    'clear shrink timer',
    'camera controls',
    'contact shadow',
    'post-processing',
    'animation manager',
    'model loader',
    'core',
  ])
})

test('resize: scene core first, then post-processing; also on window resize', async () => {
  const { three, log } = await built()
  log.length = 0
  three.resize()
  window.dispatchEvent(new Event('resize'))
  expect(log).toEqual(['core resize', 'post resize', 'core resize', 'post resize'])
  three.dispose()
  log.length = 0
  window.dispatchEvent(new Event('resize'))
  expect(log).toEqual([])
})

describe('switching models', () => {
  test('choosing B while A still loads shows B only; A stays hidden in the cache', async () => {
    const { three, fake, parts } = await built()
    const release = fake.hold('a.glb')
    const a = three.loadModel('a.glb', { animConfig: { fps: 30, spite: [1, 50, 51, 100], idel: [101, 200] } })
    const b = await three.loadModel('b.glb')
    release()
    const modelA = await a
    expect(three.currentModel.value).toBe(b)
    expect(three.currentModelPath.value).toBe('b.glb')
    expect(b.visible).toBe(true)
    expect(modelA.visible).toBe(false)
    expect(three.modelCache.get('a.glb').model).toBe(modelA)
    expect(parts.loader.activePath).toBe('b.glb')
    expect(three.isPlusMode()).toBe(false)
    expect(parts.shadow.clearBuffers).toHaveBeenCalledTimes(1)
  })

  test('a switch hides the previous model, clears the shadow and starts the new animation', async () => {
    const { three, parts } = await built()
    const b = await three.loadModel('b.glb')
    const a = await three.loadModel('a.glb', { animConfig: { fps: 30, spite: [1, 50, 51, 100], idel: [101, 200] } })
    expect([b.visible, a.visible]).toEqual([false, true])
    expect(parts.shadow.clearBuffers).toHaveBeenCalledTimes(2)
    expect(three.isPlusMode()).toBe(true)
    expect(three.animationManager.mixer.getRoot()).toBe(a)
  })

  test('a failed load rejects and the model shown before stays', async () => {
    const { three } = await built()
    const b = await three.loadModel('b.glb')
    await expect(three.loadModel('missing.glb')).rejects.toThrow()
    expect(three.currentModel.value).toBe(b)
    expect(b.visible).toBe(true)
  })

  test('preloading protects the model on screen and the scene keeps it plus three neighbours', async () => {
    const { three, fake } = await built()
    fake.files['d.glb'] = fake.files['e.glb'] = makeBoxGlb()
    const shown = await three.loadModel('a.glb')
    for (const url of ['b.glb', 'c.glb', 'd.glb', 'e.glb']) await three.preloadModel(url)
    expect(three.modelCache.get('a.glb').model).toBe(shown)
    expect([...three.modelCache.keys()].sort()).toEqual(['a.glb', 'c.glb', 'd.glb', 'e.glb'])
    expect(shown.visible).toBe(true)
  })

  test('after a lost GPU context comes back, the cache is let go and the model on screen is read again', async () => {
    const { three, fake, parts } = await built()
    const preloaded = await three.preloadModel('c.glb')
    const before = await three.loadModel('b.glb', { inShell: false })
    parts.core.renderer.domElement.dispatchEvent(new Event('webglcontextrestored'))
    await vi.waitFor(() => expect(three.currentModel.value?.visible).toBe(true))
    const after = three.currentModel.value
    expect(after).not.toBe(before)
    expect([three.currentModelPath.value, fake.fetches.get('b.glb')]).toEqual(['b.glb', 2])
    expect([...three.modelCache.keys()]).toEqual(['b.glb'])
    expect([before.parent, preloaded.parent]).toEqual([null, null])
    three.dispose()
    parts.core.renderer.domElement.dispatchEvent(new Event('webglcontextrestored'))
    expect(fake.fetches.get('b.glb')).toBe(2)
  })

  test('a load finishing after dispose leaves nothing on screen', async () => {
    const { three, fake, scene } = await built()
    const release = fake.hold('a.glb')
    const pending = three.loadModel('a.glb')
    three.dispose()
    release()
    await pending
    expect(three.currentModel.value).toBeNull()
    expect(scene.children.filter((o) => o.userData.cachePath)).toHaveLength(0)
  })
})

describe('zoom across a model switch (real camera controls)', () => {
  afterEach(() => vi.useRealTimers())
  const wheel = (canvas, deltaY) => canvas.dispatchEvent(new WheelEvent('wheel', { deltaY, cancelable: true }))

  test('zoom A, switch to B within the restore delay: B keeps its size, A waits at rest, wheel out never enlarges', async () => {
    const { three, parts } = await built({ realControls: true })
    const a = await three.loadModel('a.glb')
    await three.preloadModel('b.glb')
    vi.useFakeTimers()
    const canvas = parts.core.renderer.domElement
    for (let i = 0; i < 3; i++) wheel(canvas, -100)
    expect(a.scale.x).toBeCloseTo(0.9 * 1.1 ** 3)
    const b = await three.loadModel('b.glb')
    expect(a.scale.toArray()).toEqual([0.9, 0.9, 0.9])
    vi.advanceTimersByTime(10000)
    expect(b.scale.toArray()).toEqual([0.9, 0.9, 0.9])
    expect(a.scale.toArray()).toEqual([0.9, 0.9, 0.9])
    await three.loadModel('a.glb')
    wheel(canvas, 100)
    expect(a.scale.x).toBe(0.9)
    vi.advanceTimersByTime(10000)
    expect(a.scale.x).toBe(0.9)
  })

  test('the loop hands its frame time to the orbit controls', async () => {
    const { three, parts } = await built({ realControls: true })
    parts.loop.options.onControlsUpdate(0.25)
    expect(three.controls.update).toHaveBeenCalledWith(0.25)
  })
})

describe('neighbour preloading through the exhibit playback', () => {
  const exhibits = [0, 1, 2, 3, 4, 5, 6].map((i) => ({ id: i, projectName: `P${i}`, type: 'm3d', model: `m${i}.glb` }))

  async function rigged() {
    const b = await built()
    for (const e of exhibits) b.fake.files[e.model] = makeBoxGlb()
    const state = reactive({ exhibits, currentIndex: -1, currentType: '', looping: false, loopTime: 8.5 })
    const overlays = useExhibitOverlays({ getScene: () => b.three })
    const video = { show() {}, stop() {}, setRepeat() {}, element: () => null }
    const playback = createExhibitPlayback({
      state,
      getScene: () => b.three,
      overlays,
      video,
      getExhibitConfig: async () => ({}),
      toAssetUrl: async (x) => x,
    })
    const show = (i) => playback.showExhibit({ value: exhibits[i].projectName }, i)
    return { ...b, playback, show }
  }

  // Waits until every load except the held ones has settled.
  async function settle(three, held = []) {
    for (let quiet = 0, i = 0; quiet < 3 && i < 500; i++) {
      await new Promise((r) => setTimeout(r, 0))
      quiet = [...three.pendingLoads.keys()].every((k) => held.includes(k)) ? quiet + 1 : 0
    }
  }

  test('walking forward through the list fetches every model once', async () => {
    const { three, fake, show } = await rigged()
    for (let i = 0; i < exhibits.length; i++) {
      await show(i)
      await settle(three)
      expect(three.currentModelPath.value).toBe(`m${i}.glb`)
    }
    expect(Object.fromEntries(fake.fetches)).toEqual(Object.fromEntries(exhibits.map((e) => [e.model, 1])))
  })

  test('a late, overtaken load evicts neither the shown model nor the current chain', async () => {
    const { three, fake, show } = await rigged()
    const release = fake.hold('m0.glb')
    const first = show(0)
    while (!three.pendingLoads.has('m0.glb')) await new Promise((r) => setTimeout(r, 0))
    await show(3)
    await settle(three, ['m0.glb'])
    release()
    await first
    await settle(three)
    for (const path of ['m3.glb', 'm4.glb', 'm5.glb', 'm2.glb']) expect(three.modelCache.has(path)).toBe(true)
    expect(three.currentModelPath.value).toBe('m3.glb')
    await show(4)
    expect(fake.fetches.get('m4.glb')).toBe(1)
  })
})

describe('a load overtaken by a switch that shows no model of its own', () => {
  // A small model is shown, a slow one chosen, and before it arrives an exhibit without a model
  // of its own: when the slow one comes it stays hidden in the cache.
  test.each([
    ['a video exhibit', { type: 'vd', video: '/v.mp4' }],
    ['a video exhibit whose video cannot be had', { type: 'vd', video: '' }],
    ['a model exhibit without a model file', { type: 'm3d', model: '' }],
    ['an exhibit that is not in the list', null],
  ])('%s', async (_, next) => {
    const b = await built()
    // The slow model lies beyond the small one's neighbour preloads.
    const filler = (id) => ({ id, projectName: `filler ${id}`, type: 'vd', video: '/f.mp4' })
    const exhibits = [
      { id: 1, projectName: 'small', type: 'm3d', model: 'b.glb' },
      filler(4),
      filler(5),
      { id: 2, projectName: 'slow', type: 'm3d', model: 'a.glb' },
      ...(next ? [{ id: 3, projectName: 'next', model: '', video: '', ...next }] : []),
    ]
    const state = reactive({ exhibits, currentIndex: -1, currentType: '', looping: false, loopTime: 8.5 })
    const overlays = useExhibitOverlays({ getScene: () => b.three })
    const video = { show() {}, stop() {}, setRepeat() {}, element: () => null }
    const plus = { plus: true, plus_anim: { fps: 30, spite: [1, 50, 51, 100], idel: [101, 200] }, buttons: { x: {} } }
    const playback = createExhibitPlayback({
      state,
      getScene: () => b.three,
      overlays,
      video,
      getExhibitConfig: async (id) => (id === 2 ? plus : {}),
      toAssetUrl: async (x) => x,
      error: () => {},
    })
    vi.spyOn(console, 'error').mockImplementation(() => {})
    await playback.showExhibit({ value: 'small' }, 0)
    const small = b.three.currentModel.value
    const release = b.fake.hold('a.glb')
    const slow = playback.showExhibit({ value: 'slow' }, 3)
    while (!b.three.pendingLoads.has('a.glb')) await new Promise((r) => setTimeout(r, 0))
    await playback.showExhibit({ value: 'next' }, next ? 4 : undefined)
    release()
    await slow
    const late = b.three.modelCache.get('a.glb').model
    expect(b.three.currentModel.value).toBe(small)
    expect(b.three.currentModelPath.value).toBe('b.glb')
    expect([small.visible, late.visible]).toEqual([true, false])
    expect(b.three.isPlusMode()).toBe(false)
    expect(overlays.state.plusButtons).toEqual([])
  })
})
