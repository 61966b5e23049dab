import { describe, test, expect, vi, beforeEach } from 'vitest'
import { Group, AnimationClip, VectorKeyframeTrack } from 'three'
import { useAnimationManager, readAnimConfig } from '../../src/three/useAnimationManager.js'

// A clip whose x position equals the frame number at 30 fps, frames 0..lastFrame.
function frameClip(lastFrame, name = 'Take') {
  const times = []
  const values = []
  for (let f = 0; f <= lastFrame; f++) {
    times.push(f / 30)
    values.push(f, 0, 0)
  }
  return new AnimationClip(name, -1, [new VectorKeyframeTrack('.position', times, values)])
}

function modelWith(clips) {
  const model = new Group()
  model.userData.clips = clips
  return model
}

const PLUS = { fps: 30, spite: [1, 50, 51, 100], idel: [101, 200] }

function framesOf(action) {
  const track = action.getClip().tracks[0]
  return [track.values[0], track.values[track.values.length - 3]]
}

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

describe('mode from the configuration', () => {
  test.each([
    ['ranges as lists', PLUS, true],
    ['ranges as JSON texts', { fps: 30, spite: '[1,50,51,100]', idel: '[101,200]' }, true],
    ['three disassembly numbers', { fps: 30, spite: [1, 50, 51], idel: [101, 200] }, false],
    ['one idle number', { fps: 30, spite: [1, 50, 51, 100], idel: [101] }, false],
    ['fps 0', { ...PLUS, fps: 0 }, false],
    ['fps missing', { spite: PLUS.spite, idel: PLUS.idel }, false],
    ['unparsable text', { fps: 30, spite: '[1,50', idel: [101, 200] }, false],
    ['no configuration', null, false],
  ])('%s → plus mode %s', (_, config, plus) => {
    expect(readAnimConfig(config).isPlusMode).toBe(plus)
    const manager = useAnimationManager()
    manager.init(modelWith([frameClip(200)]), config)
    expect(manager.getMode()).toBe(plus ? 'plus' : 'normal')
    expect(manager.isInPlusMode()).toBe(plus)
  })
})

describe('set-up', () => {
  test('plus mode cuts frames 0–50, 50–100 and 100–200 and starts idle', () => {
    const manager = useAnimationManager()
    manager.init(modelWith([frameClip(200)]), PLUS)
    const mixer = manager.mixer
    const byName = Object.fromEntries(mixer._actions.map((a) => [a.getClip().name, a]))
    // Keyframe times are single floats: a boundary frame lands on either side of the cut.
    for (const [name, first, last] of [['disassemble', 0, 50], ['assemble', 50, 100], ['idle', 100, 200]]) {
      const [from, to] = framesOf(byName[name])
      expect(Math.abs(from - first)).toBeLessThanOrEqual(1)
      expect(to === last || to === last - 1).toBe(true)
    }
    expect(byName.idle.isRunning()).toBe(true)
    expect(byName.disassemble.isRunning()).toBe(false)
  })

  test('several clips are merged into one source cut from the first clip', () => {
    const manager = useAnimationManager()
    manager.init(modelWith([frameClip(200, 'a'), frameClip(20, 'b')]), PLUS)
    const names = manager.mixer._actions.map((a) => a.getClip().name).sort()
    expect(names).toEqual(['assemble', 'disassemble', 'idle'])
  })

  test('normal mode loops the first clip endlessly', () => {
    const manager = useAnimationManager()
    const clip = frameClip(30)
    manager.init(modelWith([clip, frameClip(10, 'other')]), { fps: 30, spite: [1, 2, 3], idel: [1, 2] })
    const [action] = manager.mixer._actions
    expect(action.getClip()).toBe(clip)
    expect(action.repetitions).toBe(Infinity)
    expect(action.isRunning()).toBe(true)
  })

  test('a model without clips logs and stays still', () => {
    const manager = useAnimationManager()
    manager.init(modelWith([]), PLUS)
    expect(console.log).toHaveBeenCalledWith('[Animation] 模型没有动画')
    expect(manager.mixer._actions).toHaveLength(0)
  })

  test('a failing cut logs and falls back to the normal set-up', () => {
    const manager = useAnimationManager()
    const broken = frameClip(200)
    broken.clone = () => {
      throw new Error('cannot clone')
    }
    manager.init(modelWith([broken]), PLUS)
    expect(console.error).toHaveBeenCalledWith('[Animation] 动画切分失败:', expect.any(Error))
    expect(manager.getMode()).toBe('normal')
    expect(manager.mixer._actions[0].getClip()).toBe(broken)
  })
})

describe('disassembly and assembly', () => {
  function plusManager() {
    const manager = useAnimationManager()
    const model = modelWith([frameClip(200)])
    manager.init(model, PLUS)
    return { manager, model }
  }

  test('idle → disassembled (pose held) → assembled → idle again', () => {
    const { manager, model } = plusManager()
    const done = vi.fn()
    manager.playDisassemble(done)
    expect(manager.isPlayingAnimation()).toBe(true)
    manager.playDisassemble(done) // refused while playing
    manager.playAssemble(done) // refused: not disassembled
    expect(console.warn).toHaveBeenCalledWith('[Animation] 无法播放拆解动画:', {
      isPlusMode: true,
      hasDisassemble: true,
      isAnimating: true,
      isDisassembled: false,
    })
    for (let i = 0; i < 40; i++) manager.update(0.1)
    expect(done).toHaveBeenCalledTimes(1)
    expect(manager.isInDisassembledState()).toBe(true)
    expect(manager.isPlayingAnimation()).toBe(false)
    expect(model.position.x).toBeGreaterThanOrEqual(49)
    expect(model.position.x).toBeLessThanOrEqual(50)

    manager.playDisassemble() // refused: already disassembled
    expect(manager.isInDisassembledState()).toBe(true)

    manager.playAssemble(done)
    for (let i = 0; i < 40; i++) manager.update(0.1)
    expect(done).toHaveBeenCalledTimes(2)
    expect(manager.isInDisassembledState()).toBe(false)
    const idle = manager.mixer._actions.find((a) => a.getClip().name === 'idle')
    expect(idle.isRunning()).toBe(true)
    expect(model.position.x).toBeGreaterThanOrEqual(100)
  })

  test('a new model starts in idle even when the previous one was left disassembled', () => {
    const { manager } = plusManager()
    manager.playDisassemble()
    for (let i = 0; i < 40; i++) manager.update(0.1)
    expect(manager.isInDisassembledState()).toBe(true)
    const previous = manager.mixer
    manager.init(modelWith([frameClip(200)]), PLUS)
    expect(manager.mixer).not.toBe(previous)
    expect(previous._actions.every((a) => !a.isRunning())).toBe(true)
    expect(manager.isInDisassembledState()).toBe(false)
    expect(manager.isPlayingAnimation()).toBe(false)
  })

  test('normal mode refuses disassembly, assembly and idle', () => {
    const manager = useAnimationManager()
    manager.init(modelWith([frameClip(30)]), null)
    manager.playDisassemble()
    manager.playAssemble()
    manager.playIdle()
    expect(console.warn).toHaveBeenCalledWith('[Animation] 非Plus模式或待机动画未配置')
    expect(manager.isPlayingAnimation()).toBe(false)
  })

  test('dispose returns to the initial state', () => {
    const { manager } = plusManager()
    manager.dispose()
    expect(manager.mixer).toBeNull()
    expect(manager.getMode()).toBe('normal')
    expect(manager.isInDisassembledState()).toBe(false)
  })
})
