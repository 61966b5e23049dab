import { describe, test, expect, vi, beforeEach, afterEach } from 'vitest'
import { Vector3, PerspectiveCamera, Group } from 'three'
import { useCameraControls, resolveCameraSettings, DEFAULT_CAMERA_SETTINGS } from '../../src/three/useCameraControls.js'

// Tweens land at once, so a scale can be read right after a step.
const instantGsap = {
  to(target, vars) {
    for (const k of ['x', 'y', 'z']) if (k in vars) target[k] = vars[k]
  },
}

function fakeControls() {
  return { target: new Vector3(1, 1, 1), update: vi.fn(), dispose: vi.fn(), autoRotate: true }
}

function setup(settings = {}) {
  const canvas = document.createElement('canvas')
  canvas.getBoundingClientRect = () => ({ left: 10, top: 20, width: 500, height: 500 })
  canvas.setPointerCapture = vi.fn()
  canvas.releasePointerCapture = vi.fn(() => {
    throw new Error('not captured')
  })
  const model = new Group()
  model.scale.setScalar(1)
  const modelRef = { value: model }
  const hooks = {}
  const cc = useCameraControls(new PerspectiveCamera(), { domElement: canvas }, settings, {
    createControls: fakeControls,
    gsap: instantGsap,
  })
  const controls = cc.init()
  cc.initZoomControl(modelRef, hooks)
  return { cc, controls, canvas, model, modelRef, hooks }
}

const wheel = (canvas, deltaY) => canvas.dispatchEvent(new WheelEvent('wheel', { deltaY, cancelable: true }))
function pointer(canvas, type, id, x, y, pointerType = 'touch') {
  const e = new MouseEvent(type, { clientX: x, clientY: y, cancelable: true })
  Object.defineProperty(e, 'pointerId', { value: id })
  Object.defineProperty(e, 'pointerType', { value: pointerType })
  canvas.dispatchEvent(e)
}

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

test.each([
  [undefined, DEFAULT_CAMERA_SETTINGS],
  [{ rotateSpeed: 3 }, { ...DEFAULT_CAMERA_SETTINGS, rotateSpeed: 3 }],
  [{ enableAutoRotate: false, autoRotateDelay: 200 }, { ...DEFAULT_CAMERA_SETTINGS, enableAutoRotate: false, autoRotateDelay: 200 }],
])('camera settings %j', (given, expected) => {
  expect(resolveCameraSettings(given)).toEqual(expected)
})

test('orbit controls: fixed 80° elevation, no zoom or pan, speeds from the settings', () => {
  const { controls } = setup({ rotateSpeed: 3, autoRotateSpeed: 1.5 })
  expect(controls.target.toArray()).toEqual([0, 0, 0])
  expect(controls.minPolarAngle).toBeCloseTo((80 * Math.PI) / 180)
  expect(controls.maxPolarAngle).toBe(controls.minPolarAngle)
  expect([controls.enableDamping, controls.enableZoom, controls.enablePan]).toEqual([true, false, false])
  expect([controls.rotateSpeed, controls.autoRotateSpeed]).toEqual([3, 1.5])
})

describe('automatic rotation', () => {
  test.each(['mousedown', 'touchstart', 'wheel'])('resumes autoRotateDelay after the last %s', (type) => {
    const { controls, canvas } = setup({ autoRotateDelay: 1000 })
    expect(controls.autoRotate).toBe(false)
    vi.advanceTimersByTime(1000)
    expect(controls.autoRotate).toBe(true)
    canvas.dispatchEvent(new Event(type))
    expect(controls.autoRotate).toBe(false)
    vi.advanceTimersByTime(600)
    canvas.dispatchEvent(new Event(type))
    vi.advanceTimersByTime(999)
    expect(controls.autoRotate).toBe(false)
    vi.advanceTimersByTime(1)
    expect(controls.autoRotate).toBe(true)
  })

  test('never starts with enableAutoRotate off', () => {
    const { controls, canvas } = setup({ enableAutoRotate: false })
    controls.autoRotate = false
    canvas.dispatchEvent(new Event('mousedown'))
    vi.advanceTimersByTime(60000)
    expect(controls.autoRotate).toBe(false)
  })
})

describe('wheel zoom', () => {
  test('ten steps inwards stop at 1.62; the restore timer brings scale 1 back', () => {
    const { canvas, model } = setup({ autoRestoreDelay: 5000 })
    for (let i = 0; i < 10; i++) wheel(canvas, -100)
    expect(model.scale.x).toBe(1.62)
    expect(model.scale.z).toBe(1.62)
    vi.advanceTimersByTime(4999)
    expect(model.scale.x).toBe(1.62)
    vi.advanceTimersByTime(1)
    expect(model.scale.x).toBe(1)
  })

  test.each([
    ['outwards at scale 1 keeps 1', 1, 100, 1],
    ['outwards at 1.5', 1.5, 100, 1.35],
    ['inwards below resting size', 0.8, -100, 0.88],
  ])('%s', (_, start, deltaY, expected) => {
    const { canvas, model } = setup()
    model.scale.setScalar(start)
    const event = new WheelEvent('wheel', { deltaY, cancelable: true })
    canvas.dispatchEvent(event)
    expect(event.defaultPrevented).toBe(true)
    expect(model.scale.x).toBeCloseTo(expected)
    // Below 1: bounces back after 500 ms; otherwise restored after autoRestoreDelay.
    vi.advanceTimersByTime(500)
    expect(model.scale.x).toBeCloseTo(expected < 1 ? 1 : expected)
    vi.advanceTimersByTime(4500)
    expect(model.scale.x).toBe(1)
  })

  test('disabled zoom ignores the wheel and cancels pending restores', () => {
    const { cc, canvas, model } = setup()
    wheel(canvas, -100)
    cc.setZoomEnabled(false)
    wheel(canvas, -100)
    vi.advanceTimersByTime(10000)
    expect(model.scale.x).toBeCloseTo(1.1)
  })

  test('no model shown: nothing happens', () => {
    const { canvas, modelRef } = setup()
    modelRef.value = null
    expect(() => wheel(canvas, -100)).not.toThrow()
  })

  test('the hooks cancel the restore and shrink-bounce timers', () => {
    const { canvas, model, hooks } = setup()
    wheel(canvas, -100)
    hooks.clearResetTimer()
    vi.advanceTimersByTime(10000)
    expect(model.scale.x).toBeCloseTo(1.1)
    model.scale.setScalar(0.8)
    wheel(canvas, -100)
    hooks.clearShrinkBounceTimer()
    vi.advanceTimersByTime(10000)
    expect(model.scale.x).toBeCloseTo(0.88)
  })
})

describe('pinch', () => {
  test('two fingers scale by the distance ratio within 1 … 1.62; a third finger neither restarts nor ends it', () => {
    const { canvas, model } = setup()
    pointer(canvas, 'pointerdown', 1, 110, 120)
    pointer(canvas, 'pointerdown', 2, 210, 120) // distance 100
    pointer(canvas, 'pointermove', 2, 250, 120) // 140
    expect(model.scale.x).toBeCloseTo(1.4)
    pointer(canvas, 'pointerdown', 3, 400, 400)
    pointer(canvas, 'pointermove', 2, 260, 120) // three fingers down: no scaling
    expect(model.scale.x).toBeCloseTo(1.4)
    pointer(canvas, 'pointerup', 3, 400, 400) // back to two: the same gesture goes on
    pointer(canvas, 'pointermove', 2, 1000, 120)
    expect(model.scale.x).toBe(1.62)
    pointer(canvas, 'pointermove', 2, 120, 120)
    expect(model.scale.x).toBe(1)
    pointer(canvas, 'pointermove', 2, 260, 120)
    pointer(canvas, 'pointerup', 2, 260, 120) // ends: the restore timer runs
    vi.advanceTimersByTime(5000)
    expect(model.scale.x).toBe(1)
  })

  test('a mouse does nothing', () => {
    const { canvas, model } = setup()
    pointer(canvas, 'pointerdown', 1, 110, 120, 'mouse')
    pointer(canvas, 'pointerdown', 2, 210, 120, 'mouse')
    pointer(canvas, 'pointermove', 2, 300, 120, 'mouse')
    expect(model.scale.x).toBe(1)
    expect(canvas.setPointerCapture).not.toHaveBeenCalled()
  })
})

test('dispose removes the listeners and timers', () => {
  const { cc, canvas, controls, model } = setup()
  wheel(canvas, -100)
  cc.dispose()
  vi.advanceTimersByTime(10000)
  expect(model.scale.x).toBeCloseTo(1.1)
  wheel(canvas, -100)
  expect(model.scale.x).toBeCloseTo(1.1)
  expect(controls.dispose).toHaveBeenCalled()
})
