// Animation of the model on screen, in two modes. Normal: the first clip loops. Plus: three
// ranges cut from the clip by frame number (from 1) — disassembly, assembly, idle — with idle
// looping and the other two played on request, the model holding the exploded pose between.
//
// useAnimationManager() → operations:
//   init(model, animConfig|null)  new mixer for the model; plus mode when animConfig has a
//                                 non-zero fps, spite with >= 4 and idel with >= 2 frame numbers
//                                 (either list may be a JSON text)
//   update(deltaSeconds)          advances the mixer
//   playIdle()                    plus mode: fades to the looping idle range
//   playDisassemble(onDone)       idle → disassembled; refused (warning) unless it fits the state
//   playAssemble(onDone)          disassembled → idle; refused likewise
//   getMode()                     "plus" or "normal"
//   isInPlusMode(), isInDisassembledState(), isPlayingAnimation()
//   dispose()                     stops everything, releases the mixer's cache, resets the state
//   getter mixer
import { AnimationMixer, AnimationUtils, LoopOnce, LoopRepeat } from 'three'

const FADE = 0.3

/** A list, or a JSON text of a list; anything else is no list. */
export function parseFrameList(value) {
  let list = value
  if (typeof value === 'string') {
    try {
      list = JSON.parse(value)
    } catch {
      return null
    }
  }
  return Array.isArray(list) ? list : null
}

/** Whether the configuration turns plus mode on, with its parsed lists. */
export function readAnimConfig(config) {
  const spite = config ? parseFrameList(config.spite) : null
  const idel = config ? parseFrameList(config.idel) : null
  const fps = config ? config.fps : undefined
  const isPlusMode = !!config && fps !== undefined && fps !== null && Number(fps) !== 0 &&
    !!spite && spite.length >= 4 && !!idel && idel.length >= 2
  return { fps, spite, idel, isPlusMode }
}

/** The source clip and the three sub-clips of plus mode (frame numbers count from 1). */
export function cutPlusClips(clips, fps, spite, idel) {
  let source
  if (clips.length === 1) {
    source = clips[0]
  } else {
    const lastFrame = Math.max(...clips.map((clip) => clip.duration * fps))
    source = AnimationUtils.subclip(clips[0], 'merged', 0, lastFrame, fps)
  }
  const first = (frame) => Math.max(0, Number(frame) - 1)
  return {
    disassemble: AnimationUtils.subclip(source, 'disassemble', first(spite[0]), Number(spite[1]), fps),
    assemble: AnimationUtils.subclip(source, 'assemble', first(spite[2]), Number(spite[3]), fps),
    idle: AnimationUtils.subclip(source, 'idle', first(idel[0]), Number(idel[1]), fps),
  }
}

export function useAnimationManager() {
  let mixer = null
  let model = null
  let config = null
  let actions = { disassemble: null, assemble: null, idle: null, normal: null }
  let currentAction = null
  let isPlusMode = false
  let isDisassembled = false
  let isAnimating = false

  function resetState() {
    mixer = null
    model = null
    config = null
    actions = { disassemble: null, assemble: null, idle: null, normal: null }
    currentAction = null
    isPlusMode = false
    isDisassembled = false
    isAnimating = false
  }

  function setupNormal(clips) {
    const action = mixer.clipAction(clips[0])
    action.setLoop(LoopRepeat, Infinity)
    action.play()
    actions.normal = action
    currentAction = action
    console.log('[Animation] 普通模式动画初始化完成')
  }

  function setupPlus(clips, fps, spite, idel) {
    console.log('[Animation] Plus模式 - FPS: ', fps)
    console.log('[Animation] spite数组:', spite)
    console.log('[Animation] idel数组:', idel)
    console.log(
      `[Animation] 拆解: ${spite[0]}-${spite[1]}帧, 组装: ${spite[2]}-${spite[3]}帧, 待机: ${idel[0]}-${idel[1]}帧`,
    )
    const cut = cutPlusClips(clips, Number(fps), spite, idel)
    actions.disassemble = mixer.clipAction(cut.disassemble)
    actions.disassemble.setLoop(LoopOnce, 1)
    actions.assemble = mixer.clipAction(cut.assemble)
    actions.assemble.setLoop(LoopOnce, 1)
    actions.idle = mixer.clipAction(cut.idle)
    actions.idle.setLoop(LoopRepeat, Infinity)
    playIdle()
    console.log('[Animation] Plus模式动画初始化完成')
  }

  function init(newModel, animConfig = null) {
    if (!newModel) return
    const previousMixer = mixer
    previousMixer?.stopAllAction()
    model = newModel
    config = animConfig || null
    const { fps, spite, idel, isPlusMode: plus } = readAnimConfig(config)
    console.log('[Animation] 初始化:', {
      hasConfig: !!config,
      fps,
      hasSpite: !!spite,
      spiteLength: spite ? spite.length : 0,
      hasIdel: !!idel,
      idelLength: idel ? idel.length : 0,
      isPlusMode: plus,
    })
    actions = { disassemble: null, assemble: null, idle: null, normal: null }
    currentAction = null
    isDisassembled = false
    isAnimating = false
    isPlusMode = plus
    mixer = new AnimationMixer(model)

    const clips = Array.isArray(model.userData?.clips) ? model.userData.clips : []
    if (clips.length === 0) {
      console.log('[Animation] 模型没有动画')
      return
    }
    if (!isPlusMode) {
      setupNormal(clips)
      return
    }
    try {
      setupPlus(clips, fps, spite, idel)
    } catch (error) {
      console.error('[Animation] 动画切分失败:', error)
      mixer.stopAllAction()
      actions = { disassemble: null, assemble: null, idle: null, normal: null }
      currentAction = null
      isPlusMode = false
      setupNormal(clips)
    }
  }

  function update(delta) {
    mixer?.update(delta)
  }

  function playIdle() {
    if (!isPlusMode || !actions.idle) {
      console.warn('[Animation] 非Plus模式或待机动画未配置')
      return
    }
    if (currentAction === actions.idle) return
    currentAction?.fadeOut(FADE)
    actions.idle.reset().fadeIn(FADE).play()
    currentAction = actions.idle
    console.log('[Animation] 播放待机动画')
  }

  function onceFinished(action, handler) {
    const listener = (event) => {
      if (event.action !== action) return
      mixer?.removeEventListener('finished', listener)
      handler()
    }
    mixer.addEventListener('finished', listener)
  }

  function playDisassemble(onDone) {
    if (!isPlusMode || !actions.disassemble || isAnimating || isDisassembled) {
      console.warn('[Animation] 无法播放拆解动画:', {
        isPlusMode,
        hasDisassemble: !!actions.disassemble,
        isAnimating,
        isDisassembled,
      })
      return
    }
    console.log('[Animation] 播放拆解动画')
    isAnimating = true
    const action = actions.disassemble
    if (currentAction === actions.idle) actions.idle.fadeOut(FADE)
    action.reset()
    action.setLoop(LoopOnce, 1)
    action.clampWhenFinished = true
    if (currentAction && currentAction !== action) currentAction.fadeOut(FADE)
    action.fadeIn(FADE).play()
    currentAction = action
    onceFinished(action, () => {
      isDisassembled = true
      isAnimating = false
      console.log('[Animation] 拆解动画完成')
      if (typeof onDone === 'function') onDone()
    })
  }

  function playAssemble(onDone) {
    if (!isPlusMode || !actions.assemble || isAnimating || !isDisassembled) {
      console.warn('[Animation] 无法播放组装动画:', {
        isPlusMode,
        hasAssemble: !!actions.assemble,
        isAnimating,
        isDisassembled,
      })
      return
    }
    console.log('[Animation] 播放组装动画')
    isAnimating = true
    const action = actions.assemble
    actions.disassemble?.fadeOut(FADE)
    action.reset()
    action.setLoop(LoopOnce, 1)
    action.clampWhenFinished = true
    if (currentAction && currentAction !== action) currentAction.fadeOut(FADE)
    action.fadeIn(FADE).play()
    currentAction = action
    onceFinished(action, () => {
      isDisassembled = false
      isAnimating = false
      console.log('[Animation] 组装动画完成，恢复待机')
      if (actions.idle) {
        action.fadeOut(FADE)
        actions.idle.reset()
        actions.idle.setLoop(LoopRepeat, Infinity)
        actions.idle.fadeIn(FADE).play()
        currentAction = actions.idle
      }
      if (typeof onDone === 'function') onDone()
    })
  }

  function dispose() {
    if (mixer) {
      mixer.stopAllAction()
      if (model) mixer.uncacheRoot(model)
    }
    resetState()
  }

  return {
    init,
    update,
    dispose,
    playDisassemble,
    playAssemble,
    playIdle,
    getMode: () => (isPlusMode ? 'plus' : 'normal'),
    isInPlusMode: () => isPlusMode,
    isInDisassembledState: () => isDisassembled,
    isPlayingAnimation: () => isAnimating,
    get mixer() {
      return mixer
    },
  }
}
