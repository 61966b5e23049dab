// Orbit around the exhibit at a fixed elevation, automatic rotation after a pause, and zoom by
// scaling the model (wheel and two-finger pinch) — the camera never moves closer.
//
// useCameraControls(camera, renderer, cameraSettings, { createControls?, gsap? }) → operations:
//   init()                          OrbitControls (polar angle fixed at 80°, no zoom, no pan);
//                                   pause handler on mouse-down/touch-start/wheel; returns controls
//   initZoomControl(modelRef, hooks) wheel and pinch zoom of modelRef.value; fills
//                                   hooks.clearResetTimer, hooks.clearShrinkBounceTimer and
//                                   hooks.restModel(model) (timers cancelled, model at rest)
//   setZoomEnabled(flag)            false also cancels the restore and shrink-bounce timers;
//                                   true again lets a model left off its resting scale settle
//   holdAutoRotate(flag)            true: rotation off and no resume until released (focus
//                                   view); false: a rotation left off resumes as after a touch
//   update(delta)                   damping and automatic rotation (delta in seconds, so the
//                                   rotation speed does not depend on the frame rate)
//   dispose()                       listeners, timers, controls
//   getter controls
// cameraSettings: rotateSpeed, autoRotateSpeed, autoRotateDelay (ms; 0 = rotation never resumes
// after an interaction), autoRestoreDelay (ms), enableAutoRotate — each given value replaces
// its default. The delays are held to what a timer can hold (timerDelay).
//
// Zoom is relative to the model's resting scale (userData.restScale, set when the model was
// prepared; MODEL_REST_SCALE otherwise): the limits are rest × ZOOM.max and rest × ZOOM.min.
import { gsap as defaultGsap } from 'gsap'
import { MathUtils } from 'three'
import { OrbitControls } from 'three/examples/jsm/controls/OrbitControls.js'
import { MODEL_REST_SCALE } from './useModelLoader.js'
import { timerDelay } from '../components/timerDelay.js'

export const DEFAULT_CAMERA_SETTINGS = Object.freeze({
  rotateSpeed: 2.2,
  autoRotateSpeed: 0.8,
  autoRotateDelay: 1000,
  autoRestoreDelay: 5000,
  enableAutoRotate: true,
})

// max and min are factors of the model's resting scale.
export const ZOOM = Object.freeze({ max: 1.62, min: 1, stepIn: 1.1, stepOut: 0.9, shrinkBounceDelay: 500 })

/** The scale a model rests at: the one it was prepared with. */
export function restScaleOf(model) {
  const rest = model?.userData?.restScale
  return typeof rest === 'number' && rest > 0 ? rest : MODEL_REST_SCALE
}

/** The defaults with every key the caller gave replaced; a missing key keeps its default. */
export function resolveCameraSettings(settings) {
  const resolved = { ...DEFAULT_CAMERA_SETTINGS }
  for (const key of Object.keys(DEFAULT_CAMERA_SETTINGS)) {
    if (settings && settings[key] !== undefined) resolved[key] = settings[key]
  }
  return resolved
}

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v))

export function useCameraControls(camera, renderer, cameraSettings, deps = {}) {
  const settings = resolveCameraSettings(cameraSettings)
  const createControls = deps.createControls || ((cam, el) => new OrbitControls(cam, el))
  const gsap = deps.gsap || defaultGsap
  const canvas = renderer.domElement

  let controls = null
  let modelRef = null
  let zoomEnabled = true
  let resumeTimer = null
  let rotateHeld = false
  let restoreTimer = null
  let shrinkBounceTimer = null
  const pointers = new Map()
  let pinching = false
  let pinchStartDistance = 0
  let pinchStartScale = 1
  const listeners = []

  function listen(type, handler, options) {
    canvas.addEventListener(type, handler, options)
    listeners.push([type, handler, options])
  }

  function clearResumeTimer() {
    if (resumeTimer !== null) clearTimeout(resumeTimer)
    resumeTimer = null
  }
  function clearResetTimer() {
    if (restoreTimer !== null) clearTimeout(restoreTimer)
    restoreTimer = null
  }
  function clearShrinkBounceTimer() {
    if (shrinkBounceTimer !== null) clearTimeout(shrinkBounceTimer)
    shrinkBounceTimer = null
  }

  // Rotation stops under the user's hand and resumes autoRotateDelay ms after the last touch;
  // a delay of 0 means it does not resume. While held (focus view) nothing re-arms it.
  function pauseAutoRotate() {
    clearResumeTimer()
    if (!settings.enableAutoRotate || !controls) return
    controls.autoRotate = false
    if (rotateHeld || settings.autoRotateDelay === 0) return
    resumeTimer = setTimeout(() => {
      resumeTimer = null
      if (controls && !rotateHeld) controls.autoRotate = true
    }, timerDelay(settings.autoRotateDelay))
  }

  function holdAutoRotate(flag) {
    rotateHeld = !!flag
    if (!controls) return
    if (rotateHeld) {
      clearResumeTimer()
      controls.autoRotate = false
    } else if (!controls.autoRotate) pauseAutoRotate()
  }

  function init() {
    controls = createControls(camera, canvas)
    controls.target.set(0, 0, 0)
    controls.enableDamping = true
    controls.minPolarAngle = MathUtils.degToRad(80)
    controls.maxPolarAngle = MathUtils.degToRad(80)
    controls.minAzimuthAngle = -Infinity
    controls.maxAzimuthAngle = Infinity
    controls.enableZoom = false
    controls.enablePan = false
    controls.rotateSpeed = settings.rotateSpeed
    controls.autoRotateSpeed = settings.autoRotateSpeed
    controls.autoRotate = false
    for (const type of ['mousedown', 'touchstart', 'wheel']) listen(type, pauseAutoRotate)
    // Rotation begins autoRotateDelay after start; with a delay of 0 it begins at once (and
    // then stops for good at the first touch).
    if (settings.enableAutoRotate && settings.autoRotateDelay === 0) controls.autoRotate = true
    else pauseAutoRotate()
    return controls
  }

  const model = () => modelRef?.value || null
  const modelScale = () => model()?.scale?.x

  function tweenScale(m, target, duration, ease) {
    if (!m) return
    gsap.to(m.scale, { x: target, y: target, z: target, duration, ease, overwrite: 'auto' })
  }

  // Each timer is bound to the model it was started for: when it fires after a switch it
  // touches only that model, and only while it is still the one shown.
  function startRestoreTimer(m) {
    clearResetTimer()
    restoreTimer = setTimeout(() => {
      restoreTimer = null
      if (model() === m) tweenScale(m, restScaleOf(m), 1, 'power2.inOut')
    }, timerDelay(settings.autoRestoreDelay))
  }

  function startShrinkBounceTimer(m) {
    clearShrinkBounceTimer()
    shrinkBounceTimer = setTimeout(() => {
      shrinkBounceTimer = null
      if (model() !== m) return
      const rest = restScaleOf(m)
      if (m.scale.x < rest) tweenScale(m, rest, 0.3, 'power2.out')
    }, ZOOM.shrinkBounceDelay)
  }

  // After a zoom step: a model below its resting size bounces back soon, a magnified one later.
  function settleAfterZoom(m, scale) {
    if (scale < restScaleOf(m)) startShrinkBounceTimer(m)
    else startRestoreTimer(m)
  }

  /** Cancels both zoom timers and puts a model back at its resting scale at once. */
  function restModel(m) {
    clearResetTimer()
    clearShrinkBounceTimer()
    if (!m?.scale) return
    gsap.killTweensOf?.(m.scale)
    m.scale.setScalar(restScaleOf(m))
  }

  function onWheel(event) {
    event.preventDefault()
    const m = model()
    if (!zoomEnabled || !m) return
    const rest = restScaleOf(m)
    const s = m.scale.x
    const next =
      event.deltaY < 0 ? Math.min(s * ZOOM.stepIn, rest * ZOOM.max) : Math.max(s * ZOOM.stepOut, rest * ZOOM.min)
    tweenScale(m, next, 0.3, 'power2.out')
    clearResetTimer()
    clearShrinkBounceTimer()
    settleAfterZoom(m, next)
  }

  function relativePosition(event) {
    const rect = canvas.getBoundingClientRect()
    return { x: event.clientX - rect.left, y: event.clientY - rect.top }
  }

  function pinchDistance() {
    const [a, b] = [...pointers.values()]
    return Math.hypot(a.x - b.x, a.y - b.y)
  }

  function onPointerDown(event) {
    if (event.pointerType === 'mouse') return
    try {
      canvas.setPointerCapture(event.pointerId)
    } catch {
      /* capture is a convenience; the gesture works without it */
    }
    pointers.set(event.pointerId, relativePosition(event))
    if (pointers.size === 2) {
      pinching = true
      pinchStartDistance = pinchDistance() || 1
      const s = modelScale()
      pinchStartScale = typeof s === 'number' ? s : restScaleOf(model())
      clearResetTimer()
    }
  }

  function onPointerMove(event) {
    if (event.pointerType === 'mouse') return
    if (!pointers.has(event.pointerId)) return
    const m = model()
    if (!zoomEnabled || !m) return
    pointers.set(event.pointerId, relativePosition(event))
    if (pointers.size === 2 && pinchStartDistance > 0) {
      const rest = restScaleOf(m)
      const next = clamp((pinchStartScale * pinchDistance()) / pinchStartDistance, rest * ZOOM.min, rest * ZOOM.max)
      tweenScale(m, next, 0.08, 'power2.out')
    }
  }

  function onPointerEnd(event) {
    if (event.pointerType === 'mouse') return
    try {
      canvas.releasePointerCapture(event.pointerId)
    } catch {
      /* the pointer may already have lost its capture */
    }
    pointers.delete(event.pointerId)
    if (pinching && pointers.size < 2) {
      pinching = false
      const m = model()
      if (m) settleAfterZoom(m, m.scale.x)
    }
  }

  function initZoomControl(ref, hooks) {
    modelRef = ref
    if (hooks) {
      hooks.clearResetTimer = clearResetTimer
      hooks.clearShrinkBounceTimer = clearShrinkBounceTimer
      hooks.restModel = restModel
    }
    listen('wheel', onWheel, { passive: false })
    listen('pointerdown', onPointerDown, { passive: false })
    listen('pointermove', onPointerMove, { passive: false })
    listen('pointerup', onPointerEnd, { passive: false })
    listen('pointercancel', onPointerEnd, { passive: false })
  }

  // Disabled (focus view), the model keeps whatever scale it has; enabled again, a model left
  // magnified or shrunk settles as after a zoom step, or it would stay so for good.
  function setZoomEnabled(flag) {
    const wasEnabled = zoomEnabled
    zoomEnabled = !!flag
    if (!zoomEnabled) {
      clearResetTimer()
      clearShrinkBounceTimer()
      return
    }
    const m = model()
    if (!wasEnabled && m?.scale && m.scale.x !== restScaleOf(m)) settleAfterZoom(m, m.scale.x)
  }

  function update(delta) {
    controls?.update(typeof delta === 'number' && Number.isFinite(delta) ? delta : null)
  }

  function dispose() {
    for (const [type, handler, options] of listeners) canvas.removeEventListener(type, handler, options)
    listeners.length = 0
    clearResumeTimer()
    clearResetTimer()
    clearShrinkBounceTimer()
    rotateHeld = false
    pointers.clear()
    pinching = false
    controls?.dispose()
    controls = null
    modelRef = null
  }

  return {
    init,
    initZoomControl,
    setZoomEnabled,
    holdAutoRotate,
    update,
    dispose,
    get controls() {
      return controls
    },
  }
}
