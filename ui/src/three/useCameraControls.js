// Orbit around the exhibit at a fixed elevation, automatic rotation after a pause, and zoom by
// scaling the model (wheel and two-finger pinch) — the camera never moves closer.
//
// useCameraControls(camera, renderer, cameraSettings, { createControls?, gsap? }) → operations:
//   init()                          OrbitControls (polar angle fixed at 80°, no zoom, no pan);
//                                   pause handler on mouse-down/touch-start/wheel; returns controls
//   initZoomControl(modelRef, hooks) wheel and pinch zoom of modelRef.value; fills
//                                   hooks.clearResetTimer and hooks.clearShrinkBounceTimer
//   setZoomEnabled(flag)            false also cancels the restore and shrink-bounce timers
//   update()                        damping and automatic rotation; once per frame
//   dispose()                       listeners, timers, controls
//   getter controls
// cameraSettings: rotateSpeed, autoRotateSpeed, autoRotateDelay (ms), autoRestoreDelay (ms),
// enableAutoRotate — each given value replaces its default.
import { gsap as defaultGsap } from 'gsap'
import { MathUtils } from 'three'
import { OrbitControls } from 'three/examples/jsm/controls/OrbitControls.js'

export const DEFAULT_CAMERA_SETTINGS = Object.freeze({
  rotateSpeed: 2.2,
  autoRotateSpeed: 0.8,
  autoRotateDelay: 1000,
  autoRestoreDelay: 5000,
  enableAutoRotate: true,
})

export const ZOOM = Object.freeze({ max: 1.62, min: 1, stepIn: 1.1, stepOut: 0.9, shrinkBounceDelay: 500 })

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

  function pauseAutoRotate() {
    clearResumeTimer()
    if (!settings.enableAutoRotate || !controls) return
    controls.autoRotate = false
    resumeTimer = setTimeout(() => {
      resumeTimer = null
      if (controls) controls.autoRotate = true
    }, settings.autoRotateDelay)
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
    pauseAutoRotate()
    return controls
  }

  const model = () => modelRef?.value || null
  const modelScale = () => model()?.scale?.x

  function tweenScale(target, duration, ease) {
    const m = model()
    if (!m) return
    gsap.to(m.scale, { x: target, y: target, z: target, duration, ease, overwrite: 'auto' })
  }

  function startRestoreTimer() {
    clearResetTimer()
    restoreTimer = setTimeout(() => {
      restoreTimer = null
      tweenScale(1, 1, 'power2.inOut')
    }, settings.autoRestoreDelay)
  }

  function startShrinkBounceTimer() {
    clearShrinkBounceTimer()
    shrinkBounceTimer = setTimeout(() => {
      shrinkBounceTimer = null
      const s = modelScale()
      if (typeof s === 'number' && s < 1) tweenScale(1, 0.3, 'power2.out')
    }, ZOOM.shrinkBounceDelay)
  }

  // After a zoom step: a model below its resting size bounces back soon, a magnified one later.
  function settleAfterZoom(scale) {
    if (scale < 1) startShrinkBounceTimer()
    else startRestoreTimer()
  }

  function onWheel(event) {
    event.preventDefault()
    if (!zoomEnabled || !model()) return
    const s = modelScale()
    const next = event.deltaY < 0 ? Math.min(s * ZOOM.stepIn, ZOOM.max) : Math.max(s * ZOOM.stepOut, ZOOM.min)
    tweenScale(next, 0.3, 'power2.out')
    clearResetTimer()
    clearShrinkBounceTimer()
    settleAfterZoom(next)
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
      pinchStartScale = typeof s === 'number' ? s : 1
      clearResetTimer()
    }
  }

  function onPointerMove(event) {
    if (event.pointerType === 'mouse') return
    if (!pointers.has(event.pointerId)) return
    if (!zoomEnabled || !model()) return
    pointers.set(event.pointerId, relativePosition(event))
    if (pointers.size === 2 && pinchStartDistance > 0) {
      const next = clamp((pinchStartScale * pinchDistance()) / pinchStartDistance, ZOOM.min, ZOOM.max)
      tweenScale(next, 0.08, 'power2.out')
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
      const s = modelScale()
      settleAfterZoom(typeof s === 'number' ? s : 1)
    }
  }

  function initZoomControl(ref, hooks) {
    modelRef = ref
    if (hooks) {
      hooks.clearResetTimer = clearResetTimer
      hooks.clearShrinkBounceTimer = clearShrinkBounceTimer
    }
    listen('wheel', onWheel, { passive: false })
    listen('pointerdown', onPointerDown, { passive: false })
    listen('pointermove', onPointerMove, { passive: false })
    listen('pointerup', onPointerEnd, { passive: false })
    listen('pointercancel', onPointerEnd, { passive: false })
  }

  function setZoomEnabled(flag) {
    zoomEnabled = !!flag
    if (!zoomEnabled) {
      clearResetTimer()
      clearShrinkBounceTimer()
    }
  }

  function update() {
    controls?.update()
  }

  function dispose() {
    for (const [type, handler, options] of listeners) canvas.removeEventListener(type, handler, options)
    listeners.length = 0
    clearResumeTimer()
    clearResetTimer()
    clearShrinkBounceTimer()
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
    update,
    dispose,
    get controls() {
      return controls
    },
  }
}
