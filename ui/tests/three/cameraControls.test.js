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

const REST = 0.9 // the scale models are prepared at

function setup(settings = {}, rest = REST) {
  const canvas = document.createElement('canvas')
  canvas.getBoundingClientRect = () => ({ left: 10, top: 20, width: 500, height: 500 })
  canvas.setPointerCapture = vi.fn()
  canvas.releasePointerCapture = vi.fn(() => {
    throw new Error('not captured')
  })
  const model = new Group()
  model.scale.setScalar(rest)
  model.userData.restScale = rest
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

  test('a delay of 0 rotates from the start and never resumes after a touch', () => {
    const { controls, canvas } = setup({ autoRotateDelay: 0 })
    expect(controls.autoRotate).toBe(true)
    canvas.dispatchEvent(new Event('mousedown'))
    expect(controls.autoRotate).toBe(false)
    vi.advanceTimersByTime(60000)
    expect(controls.autoRotate).toBe(false)
  })

  test('held (focus view): off, touches do not re-arm it; released, it resumes after the delay', () => {
    const { cc, controls, canvas } = setup({ autoRotateDelay: 1000 })
    vi.advanceTimersByTime(1000)
    cc.holdAutoRotate(true)
    expect(controls.autoRotate).toBe(false)
    for (const type of ['mousedown', 'touchstart', 'wheel']) canvas.dispatchEvent(new Event(type))
    vi.advanceTimersByTime(60000)
    expect(controls.autoRotate).toBe(false)
    cc.holdAutoRotate(false)
    vi.advanceTimersByTime(999)
    expect(controls.autoRotate).toBe(false)
    vi.advanceTimersByTime(1)
    expect(controls.autoRotate).toBe(true)
  })

  test('update hands the frame time to the controls, so rotation speed does not follow the frame rate', () => {
    const { cc, controls } = setup()
    cc.update(0.25)
    cc.update()
    expect(controls.update.mock.calls).toEqual([[0.25], [null]])
  })
})

describe('wheel zoom (relative to the resting scale)', () => {
  test.each([
    ['ten steps inwards stop at rest × 1.62', REST, REST, -100, 10, REST * 1.62, REST * 1.62, REST],
    ['outwards at rest never enlarges', REST, REST, 100, 1, REST, REST, REST],
    ['outwards when magnified', REST, 1.35, 100, 1, 1.215, 1.215, REST],
    ['inwards below rest bounces back after 500 ms', REST, 0.72, -100, 1, 0.792, REST, REST],
    ['another resting scale scales the limits alike', 2, 2, -100, 10, 3.24, 3.24, 2],
    ['outwards at another resting scale', 2, 2, 100, 1, 2, 2, 2],
  ])('%s', (_, rest, start, deltaY, steps, afterSteps, after500ms, after5s) => {
    const { canvas, model } = setup({ autoRestoreDelay: 5000 }, rest)
    model.scale.setScalar(start)
    let event
    for (let i = 0; i < steps; i++) {
      event = new WheelEvent('wheel', { deltaY, cancelable: true })
      canvas.dispatchEvent(event)
    }
    expect(event.defaultPrevented).toBe(true)
    expect(model.scale.x).toBeCloseTo(afterSteps)
    expect(model.scale.z).toBeCloseTo(afterSteps)
    vi.advanceTimersByTime(500)
    expect(model.scale.x).toBeCloseTo(after500ms)
    vi.advanceTimersByTime(4500)
    expect(model.scale.x).toBeCloseTo(after5s)
  })

  test('disabled zoom ignores the wheel and cancels pending restores', () => {
    const { cc, canvas, model } = setup()
    wheel(canvas, -100)
    cc.setZoomEnabled(false)
    wheel(canvas, -100)
    vi.advanceTimersByTime(10000)
    expect(model.scale.x).toBeCloseTo(REST * 1.1)
  })

  // Focus view disables zoom and enables it again on the way back.
  test.each([
    ['magnified: back to rest after the restore delay', -100, REST, REST * 1.1, 5000],
    ['shrunk below rest: bounces back after 500 ms', -100, 0.72, 0.792, 500],
  ])('enabled again, a model left off its resting scale settles — %s', (_, deltaY, start, zoomed, settlesAfter) => {
    const { cc, canvas, model } = setup({ autoRestoreDelay: 5000 })
    model.scale.setScalar(start)
    wheel(canvas, deltaY)
    cc.setZoomEnabled(false)
    vi.advanceTimersByTime(60000)
    expect(model.scale.x).toBeCloseTo(zoomed)
    cc.setZoomEnabled(true)
    vi.advanceTimersByTime(settlesAfter - 1)
    expect(model.scale.x).toBeCloseTo(zoomed)
    vi.advanceTimersByTime(1)
    expect(model.scale.x).toBe(REST)
    // Enabling an enabled zoom starts nothing.
    model.scale.setScalar(1.2)
    cc.setZoomEnabled(true)
    vi.advanceTimersByTime(60000)
    expect(model.scale.x).toBe(1.2)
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
    expect(model.scale.x).toBeCloseTo(REST * 1.1)
    model.scale.setScalar(0.8)
    wheel(canvas, -100)
    hooks.clearShrinkBounceTimer()
    vi.advanceTimersByTime(10000)
    expect(model.scale.x).toBeCloseTo(0.88)
  })

  test('a timer belongs to its model: after a switch it touches neither; restModel puts the old one at rest', () => {
    const { canvas, model, modelRef, hooks } = setup()
    const other = new Group()
    other.scale.setScalar(1.2)
    other.userData.restScale = 1.2
    wheel(canvas, -100)
    modelRef.value = other
    vi.advanceTimersByTime(10000)
    expect([model.scale.x, other.scale.x]).toEqual([expect.closeTo(REST * 1.1), 1.2])
    modelRef.value = model
    wheel(canvas, -100)
    hooks.restModel(model)
    expect(model.scale.toArray()).toEqual([REST, REST, REST])
    model.scale.setScalar(1.3) // a later change by hand is not undone by a cancelled timer
    vi.advanceTimersByTime(10000)
    expect(model.scale.x).toBe(1.3)
  })
})

describe('stored delays beyond what a timer holds', () => {
  // setTimeout wraps a delay above 2^31 − 1 ms round to almost nothing.
  const DAY = 24 * 60 * 60 * 1000

  test('a huge restore delay keeps the zoom for a day, not for no time at all', () => {
    const { canvas, model } = setup({ autoRestoreDelay: 3e9 })
    wheel(canvas, -100)
    vi.advanceTimersByTime(60000)
    expect(model.scale.x).toBeCloseTo(REST * 1.1)
    vi.advanceTimersByTime(DAY - 60000)
    expect(model.scale.x).toBe(REST)
  })

  test('a huge resume delay keeps the rotation off for a day', () => {
    const { controls, canvas } = setup({ autoRotateDelay: 3e9 })
    canvas.dispatchEvent(new Event('mousedown'))
    vi.advanceTimersByTime(60000)
    expect(controls.autoRotate).toBe(false)
    vi.advanceTimersByTime(DAY - 60000)
    expect(controls.autoRotate).toBe(true)
  })
})

describe('pinch', () => {
  test('two fingers scale by the distance ratio within rest × 1 … 1.62; a third finger neither restarts nor ends it', () => {
    const { canvas, model } = setup()
    pointer(canvas, 'pointerdown', 1, 110, 120)
    pointer(canvas, 'pointerdown', 2, 210, 120) // distance 100
    pointer(canvas, 'pointermove', 2, 250, 120) // 140
    expect(model.scale.x).toBeCloseTo(REST * 1.4)
    pointer(canvas, 'pointerdown', 3, 400, 400)
    pointer(canvas, 'pointermove', 2, 260, 120) // three fingers down: no scaling
    expect(model.scale.x).toBeCloseTo(REST * 1.4)
    pointer(canvas, 'pointerup', 3, 400, 400) // back to two: the same gesture goes on
    pointer(canvas, 'pointermove', 2, 1000, 120)
    expect(model.scale.x).toBeCloseTo(REST * 1.62)
    pointer(canvas, 'pointermove', 2, 120, 120)
    expect(model.scale.x).toBe(REST)
    pointer(canvas, 'pointermove', 2, 260, 120)
    pointer(canvas, 'pointerup', 2, 260, 120) // ends: the restore timer runs
    vi.advanceTimersByTime(5000)
    expect(model.scale.x).toBe(REST)
  })

  test('a mouse does nothing', () => {
    const { canvas, model } = setup()
    pointer(canvas, 'pointerdown', 1, 110, 120, 'mouse')
    pointer(canvas, 'pointerdown', 2, 210, 120, 'mouse')
    pointer(canvas, 'pointermove', 2, 300, 120, 'mouse')
    expect(model.scale.x).toBe(REST)
    expect(canvas.setPointerCapture).not.toHaveBeenCalled()
  })
})

test('dispose removes the listeners and timers', () => {
  const { cc, canvas, controls, model } = setup()
  wheel(canvas, -100)
  cc.dispose()
  vi.advanceTimersByTime(10000)
  expect(model.scale.x).toBeCloseTo(REST * 1.1)
  wheel(canvas, -100)
  expect(model.scale.x).toBeCloseTo(REST * 1.1)
  expect(controls.dispose).toHaveBeenCalled()
})
