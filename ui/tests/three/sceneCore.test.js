import { describe, test, expect, vi, beforeEach } from 'vitest'
import { Texture, EquirectangularReflectionMapping, WebGLRenderTarget } from 'three'
import { useThreeCore, environmentFileName } from '../../src/three/useThreeCore.js'
import { getViewportSize } from '../../src/three/viewport.js'

function sized(el, width, height) {
  Object.defineProperty(el, 'clientWidth', { value: width, configurable: true })
  Object.defineProperty(el, 'clientHeight', { value: height, configurable: true })
  return el
}

function setWindow(width, height) {
  Object.defineProperty(window, 'innerWidth', { value: width, configurable: true })
  Object.defineProperty(window, 'innerHeight', { value: height, configurable: true })
}

describe('viewport size', () => {
  test.each([
    ['parent measured', [800.4, 600.6], [1024, 768], { width: 800, height: 601 }],
    ['parent 0 × 0 → window', [0, 0], [1024, 768], { width: 1024, height: 768 }],
    ['parent and window 0 → 1 × 1', [0, 0], [0, 0], { width: 1, height: 1 }],
    ['width only from parent', [500, 0], [1024, 768], { width: 500, height: 768 }],
  ])('%s', (_, [pw, ph], [ww, wh], expected) => {
    setWindow(ww, wh)
    const parent = sized(document.createElement('div'), pw, ph)
    const canvas = document.createElement('canvas')
    parent.appendChild(canvas)
    expect(getViewportSize(canvas)).toEqual(expected)
  })

  test('a canvas without a parent measures itself', () => {
    setWindow(1024, 768)
    expect(getViewportSize(sized(document.createElement('canvas'), 300, 200))).toEqual({ width: 300, height: 200 })
  })
})

function fakeRenderer() {
  return {
    shadowMap: {},
    setClearColor: vi.fn(),
    setPixelRatio: vi.fn(),
    setSize: vi.fn(),
    dispose: vi.fn(),
    getPixelRatio: () => 1,
  }
}

// Texture loader that serves the file names listed, remembering what it was asked for; hold(name)
// keeps the next load of that file waiting until the returned function is called.
function fakeTextureLoader(available) {
  const asked = []
  const gates = new Map()
  const hold = (name) => {
    let release
    gates.set(name, new Promise((r) => (release = r)))
    return () => release()
  }
  const make = () => ({
    path: '',
    setPath(p) {
      this.path = p
      return this
    },
    load(name, onLoad, _progress, onError) {
      asked.push(this.path + name)
      const gate = gates.get(name) || Promise.resolve()
      gates.delete(name)
      gate.then(() => (available.includes(name) ? onLoad(new Texture()) : onError(new Error(`404 ${name}`))))
    },
  })
  return { asked, make, hold }
}

function core(available = ['GSG_PRO_STUDIOS_METAL_003.jpg', 'GSG_PRO_STUDIOS_METAL_039.jpg']) {
  setWindow(1000, 500)
  const canvas = document.createElement('canvas')
  sized(document.body.appendChild(document.createElement('div')), 1000, 500).appendChild(canvas)
  const renderer = fakeRenderer()
  const textures = fakeTextureLoader(available)
  const room = new WebGLRenderTarget(1, 1)
  const pmrem = { fromScene: vi.fn(() => room), dispose: vi.fn() }
  const c = useThreeCore(
    { value: canvas },
    { createRenderer: () => renderer, createTextureLoader: textures.make, createPmremGenerator: () => pmrem },
  )
  c.init()
  return { c, renderer, textures, room, pmrem, canvas }
}

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

describe('scene core', () => {
  test('renderer, camera and spot light settings', () => {
    const { c, renderer, pmrem, room } = core()
    expect(renderer.setClearColor).toHaveBeenCalledWith(0xff0000, 0)
    expect(renderer.setSize).toHaveBeenCalledWith(1000, 500)
    expect(renderer.shadowMap.enabled).toBe(true)
    expect(c.scene.background).toBeNull()
    expect(pmrem.fromScene).toHaveBeenCalledWith(expect.anything(), 0.04)
    expect(c.scene.environment).toBe(room.texture)
    expect([c.camera.fov, c.camera.aspect, c.camera.near, c.camera.far]).toEqual([50, 2, 0.1, 100])
    expect(c.camera.position.toArray()).toEqual([7, 1, 9])
    const light = c.spotLight
    expect([light.intensity, light.angle, light.penumbra, light.decay, light.distance, light.castShadow]).toEqual([
      8,
      Math.PI / 4.7,
      0.3,
      1.6,
      12,
      false,
    ])
    c.updateSpotLight({ x: 1, y: 2, z: 3 })
    c.updateSpotLight(null)
    expect(light.position.toArray()).toEqual([1, 2, 3])
  })

  test.each([
    ['HDRIs/GSG_PRO_STUDIOS_METAL_003.jpg', 'GSG_PRO_STUDIOS_METAL_003.jpg'],
    ['/some/other/folder/GSG_PRO_STUDIOS_METAL_003.jpg', 'GSG_PRO_STUDIOS_METAL_003.jpg'],
    ['GSG_PRO_STUDIOS_METAL_003.jpg', 'GSG_PRO_STUDIOS_METAL_003.jpg'],
  ])('environment %s is loaded from the embedded HDRIs folder', async (path, file) => {
    expect(environmentFileName(path)).toBe(file)
    const { c, textures } = core()
    const texture = await c.loadEnvironmentMap(path)
    expect(textures.asked).toEqual([`HDRIs/${file}`])
    expect(texture.mapping).toBe(EquirectangularReflectionMapping)
    expect(c.scene.environment).toBe(texture)
    expect(console.log).toHaveBeenCalledWith('[useThreeCore] HDR 环境贴图加载成功:', path)
  })

  test('a new environment releases the previous one; a missing one rejects and keeps it', async () => {
    const { c } = core()
    const first = await c.loadEnvironmentMap()
    const dispose = vi.spyOn(first, 'dispose')
    const second = await c.loadEnvironmentMap('HDRIs/GSG_PRO_STUDIOS_METAL_003.jpg')
    expect(dispose).toHaveBeenCalledTimes(1)
    await expect(c.loadEnvironmentMap('HDRIs/nope.jpg')).rejects.toThrow('404 nope.jpg')
    expect(c.scene.environment).toBe(second)
    expect(console.warn).toHaveBeenCalledWith('[useThreeCore] HDR 环境贴图加载失败:', 'HDRIs/nope.jpg', expect.any(Error))
  })

  // The last request wins, and a request whose caller moved on installs nothing.
  test.each([
    ['overtaken by a later request', () => true, true],
    ['its switch no longer current', () => false, false],
  ])('a slow image %s is released, not installed', async (_, isCurrent, laterRequest) => {
    const { c, textures } = core()
    const before = c.scene.environment
    const release = textures.hold('GSG_PRO_STUDIOS_METAL_003.jpg')
    const slow = c.loadEnvironmentMap('HDRIs/GSG_PRO_STUDIOS_METAL_003.jpg', { isCurrent })
    const later = laterRequest ? await c.loadEnvironmentMap('HDRIs/GSG_PRO_STUDIOS_METAL_039.jpg') : null
    const dispose = vi.spyOn(Texture.prototype, 'dispose')
    release()
    expect(await slow).toBeNull()
    expect(dispose).toHaveBeenCalledTimes(1)
    expect(c.scene.environment).toBe(later ?? before)
    dispose.mockRestore()
  })

  test('resize follows the viewport; dispose releases generator, texture, light and renderer', async () => {
    const { c, renderer, pmrem, canvas } = core()
    sized(canvas.parentElement, 600, 600)
    c.onResize()
    expect(c.camera.aspect).toBe(1)
    expect(renderer.setSize).toHaveBeenLastCalledWith(600, 600)
    const texture = await c.loadEnvironmentMap()
    const disposeTexture = vi.spyOn(texture, 'dispose')
    const light = c.spotLight
    c.dispose()
    expect(pmrem.dispose).toHaveBeenCalled()
    expect(disposeTexture).toHaveBeenCalled()
    expect(renderer.dispose).toHaveBeenCalled()
    expect(light.parent).toBeNull()
  })

  test('resize before init does nothing', () => {
    const renderer = fakeRenderer()
    const c = useThreeCore(document.createElement('canvas'), { createRenderer: () => renderer })
    expect(() => c.onResize()).not.toThrow()
    expect(renderer.setSize).not.toHaveBeenCalled()
  })
})
