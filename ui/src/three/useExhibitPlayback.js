// Puts exhibits on screen one after another: the switch sequence (configuration, environment
// image, model or full-screen video, overlays), preloading of neighbouring models, loop
// playback and the double tap that disassembles or assembles a plus-mode model.
// A switch counter makes the last switch win; a preload counter stops an outdated preload chain.
//
// useExhibitPlayback(deps) → { state, ...operations }
//   deps (all optional but getScene):
//     getScene()              the exhibit scene of useThreeScene
//     overlays                the object of useExhibitOverlays
//     getExhibitConfig(id), toAssetUrl(path), readFile(path), inShell (boolean or function)
//     showInfo(text)          information message (loop playback refused)
//     nextTick()              waits for the next render (Vue's nextTick)
//     getExhibitVideo()       the full-screen exhibit <video> element or null
//     editor                  visual-editor hooks: isActive(), lockedExhibitId(), getDraft(),
//                             editPoint() (the route's editPoint), isPositionEditing(),
//                             startPositionEdit(key)
//     state                   a reactive display state to use instead of a new one
//   state: exhibits, currentIndex (-1 before the first), currentType, loopTime (s), isLooping,
//          switchCounter, preloadCounter, exhibitVideo { show, src }
//   showExhibit(item, index, automated = false)  async; item is a side-menu item ({ value })
//   preloadNeighbours(index)   async; index + 1, index + 2, index - 1, one at a time
//   startLoopPlayback(silent), stopLoopPlayback(), stopLoopOnInteraction()
//   onCanvasClick()            the canvas click listener (two clicks within 300 ms toggle)
//   exhibitVideoLoops()        whether the exhibit video element should repeat
//   onExhibitVideoEnded()      the exhibit video's "ended" listener (advances the loop)
//   cancelPending()            ends pending switches and preloads silently (screen closing)
//   dispose()                  cancelPending, loop playback stopped
import { reactive } from 'vue'

export const DEFAULT_LOOP_TIME = 8.5
export const DOUBLE_TAP_MS = 300
export const LOOP_NEEDS_TWO = '至少需要两个展品才能循环播放'
const DEFAULT_BUTTONS_POSITION = { left: '20px', top: '30%' }

/** Plus buttons from the configuration's `buttons` map: each key a label, its value video and mode. */
export function buttonsFromConfig(buttons) {
  if (!buttons || typeof buttons !== 'object') return []
  return Object.entries(buttons).map(([label, b]) => ({ label, video: b?.video ?? '', mode: b?.mode }))
}

/** Milliseconds of one loop step: loopTime seconds, never below one second. */
export function loopStepMs(loopTime) {
  return Math.max(1000, Math.round(Number(loopTime) * 1000) || 0)
}

/** Model URLs to preload after showing exhibits[index], in order, each once. */
export function neighbourCandidates(exhibits, index, currentPath) {
  const seen = new Set()
  const out = []
  for (const i of [index + 1, index + 2, index - 1]) {
    const exhibit = i >= 0 && i < exhibits.length ? exhibits[i] : null
    if (!exhibit || exhibit.type !== 'm3d' || !exhibit.model) continue
    if (exhibit.model === currentPath || seen.has(exhibit.model)) continue
    seen.add(exhibit.model)
    out.push(exhibit)
  }
  return out
}

const noEditor = {
  isActive: () => false,
  lockedExhibitId: () => null,
  getDraft: () => null,
  editPoint: () => '',
  isPositionEditing: () => false,
  startPositionEdit: () => {},
}

export function useExhibitPlayback(deps = {}) {
  const getScene = deps.getScene || (() => null)
  const overlays = deps.overlays || null
  const editor = { ...noEditor, ...(deps.editor || {}) }
  const getExhibitConfig = deps.getExhibitConfig || (async () => null)
  const toAssetUrl = deps.toAssetUrl || (async (p) => p)
  const readFile = deps.readFile
  const inShell = () => (typeof deps.inShell === 'function' ? deps.inShell() : !!deps.inShell)
  const showInfo = deps.showInfo || (() => {})
  const nextTick = deps.nextTick || (() => Promise.resolve())
  const getExhibitVideo = deps.getExhibitVideo || (() => null)

  const state =
    deps.state ||
    reactive({
      exhibits: [],
      currentIndex: -1,
      currentType: '',
      loopTime: DEFAULT_LOOP_TIME,
      isLooping: false,
      switchCounter: 0,
      preloadCounter: 0,
      exhibitVideo: { show: false, src: '' },
    })
  if (!state.exhibitVideo) state.exhibitVideo = { show: false, src: '' }

  let loopTimer = null
  let lastTapAt = null

  const inEditor = () => !!editor.isActive()
  const sameId = (a, b) => a !== null && a !== undefined && b !== null && b !== undefined && String(a) === String(b)

  // ---- loop playback ----

  function clearLoopTimer() {
    if (loopTimer !== null) clearTimeout(loopTimer)
    loopTimer = null
  }

  function stopLoopPlayback() {
    state.isLooping = false
    clearLoopTimer()
  }

  function stopLoopOnInteraction() {
    if (state.isLooping) stopLoopPlayback()
  }

  function nextLoopStep() {
    if (!state.isLooping || !state.exhibits.length) return
    const count = state.exhibits.length
    const next = state.currentIndex >= 0 ? (state.currentIndex + 1) % count : 0
    const exhibit = state.exhibits[next]
    showExhibit({ label: exhibit.projectName, value: exhibit.projectName, img: exhibit.preview }, next, true)
  }

  function scheduleNextLoopStep() {
    clearLoopTimer()
    if (!state.isLooping || inEditor() || state.exhibits.length < 2) return
    if (state.currentIndex < 0) {
      nextLoopStep()
      return
    }
    // A video exhibit advances the loop when it ends.
    if (state.currentType === 'vd') return
    loopTimer = setTimeout(() => {
      loopTimer = null
      nextLoopStep()
    }, loopStepMs(state.loopTime))
  }

  function startLoopPlayback(silent = false) {
    if (inEditor() || state.isLooping) return
    if (state.exhibits.length < 2) {
      if (!silent) showInfo(LOOP_NEEDS_TWO)
      return
    }
    state.isLooping = true
    scheduleNextLoopStep()
  }

  function exhibitVideoLoops() {
    return !(state.isLooping && state.currentType === 'vd')
  }

  function onExhibitVideoEnded() {
    if (state.isLooping && state.currentType === 'vd') nextLoopStep()
  }

  // ---- exhibit video ----

  function resetExhibitVideo() {
    const video = getExhibitVideo()
    if (video) {
      try {
        video.pause()
        video.currentTime = 0
      } catch {
        /* an element without media cannot seek */
      }
    }
    state.exhibitVideo.show = false
    state.exhibitVideo.src = ''
  }

  // ---- preloading ----

  async function preloadNeighbours(index) {
    if (inEditor()) return
    const scene = getScene()
    if (!scene) return
    const candidates = neighbourCandidates(state.exhibits, index, scene.currentModelPath?.value ?? null)
    const ticket = ++state.preloadCounter
    for (const exhibit of candidates) {
      if (ticket !== state.preloadCounter) return
      try {
        await scene.preloadModel(exhibit.model, { readFile, inShell: inShell() })
      } catch (error) {
        console.warn('[gpu_mode] 模型预热失败:', exhibit.projectName, error)
      }
    }
  }

  // ---- showing an exhibit ----

  function resolveIndex(item, index) {
    if (Number.isInteger(index) && index >= 0) return index
    if (inEditor()) {
      const locked = editor.lockedExhibitId()
      const i = state.exhibits.findIndex((e) => sameId(e.id, locked))
      if (i >= 0) return i
    }
    return state.exhibits.findIndex((e) => e.projectName === item?.value)
  }

  function lockedDraftFor(exhibit) {
    if (!inEditor() || !sameId(exhibit.id, editor.lockedExhibitId())) return null
    return editor.getDraft() || null
  }

  async function readConfig(exhibit, draft) {
    // → { config, title, intro } where title/intro are undefined when the configuration is silent.
    if (draft) {
      await draft.ensureLoaded?.()
      const config = draft.getPlainConfig()
      return { config, title: config.title_name === true, intro: config.intro ?? null }
    }
    if (exhibit.id === null || exhibit.id === undefined) return { config: null }
    try {
      const config = await getExhibitConfig(exhibit.id)
      if (!config || typeof config !== 'object') return { config: null }
      return {
        config,
        title: 'title_name' in config ? config.title_name === true : undefined,
        intro: 'intro' in config ? config.intro : undefined,
      }
    } catch (error) {
      console.warn('[gpu_mode] 获取展品配置失败:', error)
      return { config: null }
    }
  }

  function applyTitleAndIntro(title, intro) {
    if (!overlays) return
    if (title !== undefined) overlays.state.title.shown = !!title
    if (intro !== undefined) overlays.state.intro.config = intro ?? null
  }

  async function setMedia(list, isCurrent) {
    if (!overlays || !Array.isArray(list) || !list.length) return
    const items = await overlays.resolveMediaItems(list)
    if (isCurrent()) overlays.setMediaItems(items)
  }

  async function applyModelOverlays(exhibit, config, draft, model, isCurrent) {
    if (!overlays) return
    if (draft) {
      const plain = draft.getPlainConfig()
      applyTitleAndIntro(plain.title_name === true, plain.intro ?? null)
      if (plain.plus === true && model) overlays.buildPointLabels(draft.state.tpointsList, model, { useSourceRefs: true })
      else overlays.clearPointLabels()
      overlays.setPlusButtons(plain.plus === true ? draft.state.buttonsList : [], plain.buttonsPosition)
      await setMedia(draft.state.config.im, isCurrent)
      if (!isCurrent()) return
      const key = editor.editPoint()
      if (typeof key === 'string' && key !== '' && !editor.isPositionEditing()) editor.startPositionEdit(key)
      return
    }
    if (!config) return
    if (config.plus === true && config.plus_tpoints && model) overlays.buildPointLabels(config.plus_tpoints, model)
    if (config.plus === true && config.buttons) {
      overlays.setPlusButtons(buttonsFromConfig(config.buttons), config.buttonsPosition || DEFAULT_BUTTONS_POSITION)
    }
    await setMedia(config.im, isCurrent)
  }

  async function showExhibit(item, index, automated = false) {
    if (!automated) stopLoopPlayback()
    const ticket = ++state.switchCounter
    const isCurrent = () => ticket === state.switchCounter
    const scene = getScene()

    let i = resolveIndex(item, index)

    if (overlays) {
      overlays.hideIntro()
      if (overlays.state.focus.active) overlays.exitPointFocus()
    }

    if (i === -1) i = state.exhibits.findIndex((e) => e.projectName === item?.value)
    const exhibit = i >= 0 ? state.exhibits[i] : undefined
    if (!exhibit) return
    if (inEditor() && !sameId(exhibit.id, editor.lockedExhibitId())) return

    state.currentIndex = i
    state.currentType = exhibit.type
    const title = exhibit.displayName || exhibit.projectName
    const description = exhibit.description || ''
    overlays?.resetForExhibit({ title, description })

    const draft = lockedDraftFor(exhibit)
    const { config, title: showTitle, intro } = await readConfig(exhibit, draft)
    if (!isCurrent()) return
    applyTitleAndIntro(showTitle, intro)
    const animConfig = config?.plus === true ? config.plus_anim ?? null : null
    const hdrmap = config?.hdrmap

    if (hdrmap && scene) {
      try {
        await scene.loadEnvironmentMap(hdrmap)
      } catch (error) {
        console.warn('[gpu_mode] HDR环境贴图加载失败:', error)
      }
      if (!isCurrent()) return
    }

    resetExhibitVideo()

    if (exhibit.type === 'm3d' && scene) {
      let model
      try {
        model = await scene.loadModel(exhibit.model, { readFile, inShell: inShell(), animConfig })
      } catch (error) {
        if (isCurrent()) console.error('[gpu_mode] 模型加载失败:', exhibit.projectName, error)
        return
      }
      if (!isCurrent()) return
      const shown = scene.currentModel?.value ? model : null
      await applyModelOverlays(exhibit, config, draft, shown, isCurrent)
      if (!isCurrent()) return
    } else if (exhibit.type === 'vd') {
      let url
      try {
        url = await toAssetUrl(exhibit.video)
      } catch (error) {
        console.warn('[gpu_mode] 展品视频播放失败:', error)
        return
      }
      if (!isCurrent()) return
      state.exhibitVideo.src = url || ''
      state.exhibitVideo.show = true
      await nextTick()
      if (!isCurrent()) return
      const video = getExhibitVideo()
      if (video) {
        video.muted = false
        video.volume = 1
        video.currentTime = 0
        Promise.resolve()
          .then(() => video.play())
          .catch((error) => console.warn('[gpu_mode] 展品视频播放失败:', error))
      }
    }

    if (!inEditor() && i >= 0 && isCurrent()) {
      // Preloading runs in the background; the loop step does not wait for it.
      preloadNeighbours(i)
      if (isCurrent()) scheduleNextLoopStep()
    }
  }

  // ---- double tap on the canvas ----

  function onCanvasClick() {
    if (inEditor()) {
      const draft = editor.getDraft()
      if (draft && draft.state?.config?.plus === false) return
    }
    const scene = getScene()
    if (!scene || !scene.isPlusMode() || scene.isAnimating()) return
    if (overlays?.state.focus.active) return
    const now = Date.now()
    if (lastTapAt !== null && now - lastTapAt < DOUBLE_TAP_MS) {
      if (scene.isDisassembled()) scene.playAssemble()
      else scene.playDisassemble()
    }
    lastTapAt = now
  }

  function cancelPending() {
    state.switchCounter += 1
    state.preloadCounter += 1
  }

  function dispose() {
    cancelPending()
    stopLoopPlayback()
  }

  return {
    state,
    showExhibit,
    preloadNeighbours,
    startLoopPlayback,
    stopLoopPlayback,
    stopLoopOnInteraction,
    onCanvasClick,
    exhibitVideoLoops,
    onExhibitVideoEnded,
    cancelPending,
    dispose,
  }
}
