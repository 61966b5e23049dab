import { test, expect, vi, beforeEach } from 'vitest'
import { useRenderLoop } from '../../src/three/useRenderLoop.js'

let frames
beforeEach(() => {
  frames = []
  let id = 0
  vi.stubGlobal('requestAnimationFrame', (fn) => {
    frames.push(fn)
    return ++id
  })
  vi.stubGlobal('cancelAnimationFrame', vi.fn())
})

function recordingLoop() {
  const calls = []
  const renderer = { clear: (...a) => calls.push(['clear', ...a]) }
  const loop = useRenderLoop({
    renderer,
    onUpdate: (d) => calls.push(['update', typeof d]),
    onShadowRender: () => calls.push(['shadow']),
    onControlsUpdate: (d) => calls.push(['controls', typeof d]),
    onRender: () => calls.push(['render']),
  })
  return { loop, calls }
}

test('one frame: request, update, shadow, clear colour and depth, controls, callbacks in order, render', () => {
  const { loop, calls } = recordingLoop()
  loop.addFrameCallback(() => calls.push(['cb1']))
  loop.addFrameCallback(() => calls.push(['cb2']))
  loop.start()
  expect(frames).toHaveLength(1)
  expect(calls).toEqual([['update', 'number'], ['shadow'], ['clear', true, true, false], ['controls', 'number'], ['cb1'], ['cb2'], ['render']])
})

test('start while running runs no second frame; stop cancels; dispose forgets callbacks', () => {
  const { loop, calls } = recordingLoop()
  const cb = vi.fn()
  loop.addFrameCallback(cb)
  loop.start()
  loop.start()
  expect(calls.filter(([c]) => c === 'render')).toHaveLength(1)
  expect(loop.isRunning).toBe(true)
  loop.stop()
  expect(cancelAnimationFrame).toHaveBeenCalledWith(1)
  expect(loop.isRunning).toBe(false)
  loop.removeFrameCallback(cb)
  loop.addFrameCallback(cb)
  loop.dispose()
  loop.start()
  expect(cb).toHaveBeenCalledTimes(1)
})

test('the options default to doing nothing', () => {
  const loop = useRenderLoop()
  expect(() => loop.start()).not.toThrow()
  frames[0]()
  loop.dispose()
})
