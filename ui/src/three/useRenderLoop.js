// The work of one animation frame, in a fixed order: next frame requested, delta measured,
// onUpdate(delta) (animation mixer), onShadowRender (contact shadow), renderer cleared (colour
// and depth), onControlsUpdate(delta) (orbit controls), every frame callback(delta) in the order
// added (point labels use one), onRender (one composer frame).
//
// useRenderLoop({ renderer, onUpdate, onShadowRender, onControlsUpdate, onRender }) → operations:
//   start()                  runs the first frame unless already running
//   stop()                   cancels the requested frame
//   dispose()                stops, forgets the frame callbacks, stops the clock
//   addFrameCallback(fn), removeFrameCallback(fn)
//   getter isRunning
import { Clock } from 'three'

const noop = () => {}

export function useRenderLoop(options = {}) {
  const renderer = options.renderer || null
  const onUpdate = options.onUpdate || noop
  const onShadowRender = options.onShadowRender || noop
  const onControlsUpdate = options.onControlsUpdate || noop
  const onRender = options.onRender || noop

  const clock = new Clock(false)
  const callbacks = []
  let frameId = null
  let running = false

  function frame() {
    frameId = requestAnimationFrame(frame)
    const delta = clock.getDelta()
    onUpdate(delta)
    onShadowRender()
    renderer?.clear(true, true, false)
    onControlsUpdate(delta)
    for (const callback of callbacks.slice()) callback(delta)
    onRender()
  }

  function start() {
    if (running) return
    running = true
    clock.start()
    frame()
  }

  function stop() {
    if (frameId !== null) cancelAnimationFrame(frameId)
    frameId = null
    running = false
  }

  function dispose() {
    stop()
    callbacks.length = 0
    clock.stop()
  }

  function addFrameCallback(callback) {
    if (typeof callback === 'function') callbacks.push(callback)
  }

  function removeFrameCallback(callback) {
    const index = callbacks.indexOf(callback)
    if (index !== -1) callbacks.splice(index, 1)
  }

  return {
    start,
    stop,
    dispose,
    addFrameCallback,
    removeFrameCallback,
    get isRunning() {
      return running
    },
  }
}
