// State and operations of the overlays that the main display lays over the model: annotation
// labels with focus view, the plus buttons and their video overlay, the media viewer, the
// introduction with its narration, and the exhibit title.
//
// useExhibitOverlays(deps) → { state, ...operations }; every collaborator is handed in:
//   getScene()            the exhibit scene (camera, controls, setZoomEnabled, holdAutoRotate,
//                         addFrameCallback/removeFrameCallback) or null
//   getCanvasSize()       { width, height } of the 3D area in px
//   stopLoop()            stops loop playback when it runs (every user action calls it)
//   toAssetUrl, getImageBlobUrl
//   createAudio(url)      narration element factory
//   tween(target, vars)   GSAP-style tween; what it returns is killed (kill()) when a later
//                         focus move replaces it
//   isClickSuppressed()   true just after a label drag, whose release is no click
//   positionEditKey()     the point whose label is being placed in the visual editor, '' when
//                         none: no label click enters focus view meanwhile
//   keepOverlaysShown()   true while the overlays must not hide (the visual editor: a label
//                         under a position edit must stay where the operator can grab it)
//   drawLabels(options)   writes the labels' positions to the page (the annotation layer's
//                         draw); called after every projection, and with { deferLines: true }
//                         for a moved label, whose lines may wait for the next frame
import { reactive } from 'vue'
import gsap from 'gsap'
import { Vector3 } from 'three'
import { makePointLabel, pointEntries, projectLabels, placeUnprojected, screenFraction, focusScaleOf } from './pointLabels.js'
import { resolveMediaItems as resolveItems, releaseMediaItems } from './mediaItems.js'
import { createNarration } from './narration.js'
import { normalizeLengthValue } from '../config/exhibitConfigDraft.js'
import { LENGTH_RANGES, limitLength } from '../components/lengthValue.js'

export const OVERLAY_HIDE_MS = 5000
const FOCUS_TWEEN = { duration: 0.8, ease: 'power2.inOut' }
const DEFAULT_BUTTON_POS = { left: '20px', top: '30%' }

/**
 * Plus-button entries from the configuration's `buttons` map (label → {video, mode}). A stored
 * value of another type (a text, a list, from a restored or hand-edited library) holds no
 * buttons: its characters or positions are no labels. A video or mode that is not a text is none.
 */
export function buttonsFromConfig(buttons) {
  if (!buttons || typeof buttons !== 'object' || Array.isArray(buttons)) return []
  const text = (v) => (typeof v === 'string' ? v : undefined)
  return Object.entries(buttons).map(([label, b]) => ({ label, video: text(b?.video) ?? '', mode: text(b?.mode) }))
}

const brText = (t) => String(t ?? '').split('/n').join('\n').trim()

export function useExhibitOverlays(deps = {}) {
  const {
    getScene = () => null,
    getCanvasSize = () => ({ width: window.innerWidth || 1, height: window.innerHeight || 1 }),
    stopLoop = () => {},
    toAssetUrl = async (p) => p,
    getImageBlobUrl = async (p) => p,
    createAudio,
    tween = (target, vars) => gsap.to(target, vars),
    isClickSuppressed = () => false,
    positionEditKey = () => '',
    keepOverlaysShown = () => false,
    drawLabels = () => {},
  } = deps

  const state = reactive({
    pointLabels: [],
    plusButtons: [],
    viewer: { show: false, images: [], index: 0 },
    focus: { active: false, name: '', video: '', audio: '', audioLoop: false, text: '' },
    overlaysVisible: true,
    intro: { shown: false, text: '', config: null },
    description: '',
    title: { text: '', shown: false },
    plusVideo: { show: false, src: '', loop: false },
  })

  const narration = createNarration(createAudio ? { createAudio } : {})
  let frameCallback = null
  let hideTimer = null
  // The camera as it was before focus view; kept until the way back has ended, so a new focus
  // during the return starts from the original framing, not from a point half-way.
  let saved = null
  let focusTweens = []
  let returning = null
  // The introduction narration asked for whose URL is still being resolved (0: none).
  let introPending = 0
  let introRequests = 0
  let disposed = false

  // ---- annotation labels ----

  function unregisterProjection() {
    if (!frameCallback) return
    getScene()?.removeFrameCallback?.(frameCallback)
    frameCallback = null
  }

  function clearPointLabels() {
    unregisterProjection()
    state.pointLabels = []
  }

  function projectOnce() {
    const scene = getScene()
    const { width, height } = getCanvasSize()
    projectLabels(state.pointLabels, scene?.camera, width, height)
    drawLabels()
  }

  /**
   * One point's label takes its new screen position. `point` is the point's key, or the point
   * object a label was built on with live references; `screenPos`, when given, becomes the
   * label's (live) position object. Only that label is placed again, the others stay as they are.
   */
  function refreshPointLabel(point, screenPos) {
    let moved = false
    for (const l of state.pointLabels) {
      if (typeof point === 'string' ? l.id !== point : l.source !== point) continue
      if (screenPos && typeof screenPos === 'object') l.screenPos = screenPos
      const size = getCanvasSize()
      const width = Math.max(1, size.width || 0)
      const height = Math.max(1, size.height || 0)
      if (l.object && l.projectedReady) {
        l.endX = screenFraction(l.screenPos?.x) * width
        l.endY = screenFraction(l.screenPos?.y) * height
      } else placeUnprojected(l, width, height)
      moved = true
    }
    // A drag moves a label many times a frame: its box follows each move, the lines are
    // painted with the next frame.
    if (moved) drawLabels({ deferLines: true })
    return moved
  }

  function buildPointLabels(points, model, { useSourceRefs = false } = {}) {
    clearPointLabels()
    const size = getCanvasSize()
    const width = Math.max(1, size.width || 0)
    const height = Math.max(1, size.height || 0)
    state.pointLabels = pointEntries(points).map(([key, p]) =>
      makePointLabel(key, p, model, { useSourceRefs, width, height }),
    )
    if (state.pointLabels.some((l) => l.object)) {
      frameCallback = () => projectOnce()
      getScene()?.addFrameCallback?.(frameCallback)
      projectOnce()
    }
  }

  // ---- overlay visibility ----

  function restartHideTimer() {
    if (hideTimer) clearTimeout(hideTimer)
    hideTimer = null
    if (keepOverlaysShown()) return
    hideTimer = setTimeout(() => {
      hideTimer = null
      if (!state.focus.active && !keepOverlaysShown()) state.overlaysVisible = false
    }, OVERLAY_HIDE_MS)
  }

  function onSceneAreaTap() {
    stopLoop()
    if (state.focus.active && narration.tag === 'focus') narration.stop()
    state.overlaysVisible = true
    restartHideTimer()
  }

  // ---- introduction and narration ----

  function resetIntroText() {
    state.intro.text = state.description
  }

  function hideIntro() {
    state.intro.shown = false
    introPending = 0
    narration.stop()
    resetIntroText()
  }

  // The narration starts only if nothing stopped or replaced narration while its URL was
  // being resolved (an exhibit switch, a second toggle, focus view).
  async function playNarration(path, { loop = false, tag = null } = {}) {
    const asked = narration.generation
    let url
    try {
      url = await toAssetUrl(path)
    } catch (e) {
      console.warn('[Audio] 播放失败:', e)
      return
    }
    if (narration.generation !== asked) return
    narration.play(url, { loop, tag })
  }

  // The introduction counts as on while its box is shown or its narration plays (or is about to):
  // an introduction with audio and no text is stopped by the next toggle like any other.
  const introOn = () => state.intro.shown || introPending || narration.tag === 'intro'

  function toggleIntro() {
    stopLoop()
    const config = state.intro.config || {}
    const text = String(config.text ?? '').trim() || state.description || ''
    const audio = String(config.audio ?? '').trim()
    if (introOn()) {
      hideIntro()
      return
    }
    if (!text && !audio) return
    state.intro.text = text
    state.intro.shown = !!text
    narration.stop()
    if (audio) {
      const request = ++introRequests
      introPending = request
      playNarration(audio, { loop: config.mode === 'loop', tag: 'intro' }).finally(() => {
        if (introPending === request) introPending = 0
      })
    }
  }

  // ---- plus buttons and their video ----

  // The column's place as the editor shows it: a length within the editor's range, the default
  // for what is no length at all.
  function setPlusButtons(list, position) {
    const pos = {
      left: limitLength(normalizeLengthValue(position?.left, DEFAULT_BUTTON_POS.left), LENGTH_RANGES.buttonsLeft),
      top: limitLength(normalizeLengthValue(position?.top, DEFAULT_BUTTON_POS.top), LENGTH_RANGES.buttonsTop),
    }
    state.plusButtons = (Array.isArray(list) ? list : []).map((b) => ({
      label: b.label,
      video: b.video,
      mode: b.mode || 'once',
      position: pos,
      source: b,
    }))
  }

  async function openPlusVideo(path, loop) {
    let src = ''
    if (path) {
      try {
        src = await toAssetUrl(path)
      } catch (e) {
        console.warn('[gpu_mode] 视频地址解析失败:', path, e)
      }
    }
    state.plusVideo.src = src || ''
    state.plusVideo.loop = !!loop
    state.plusVideo.show = true
  }

  function closePlusVideo() {
    state.plusVideo.show = false
  }

  function onPlusButton(button) {
    stopLoop()
    hideIntro()
    return openPlusVideo(button.video, button.mode === 'loop')
  }

  // ---- media viewer ----

  async function resolveMediaItems(list) {
    return resolveItems(list, { toAssetUrl, getImageBlobUrl })
  }

  function setMediaItems(items) {
    // Items resolved after the screen closed have nobody to show them to.
    if (disposed) {
      releaseMediaItems(items)
      return
    }
    releaseMediaItems(state.viewer.images, items)
    state.viewer.images = items
    state.viewer.index = items.length ? Math.min(state.viewer.index, items.length - 1) : 0
  }

  function openMediaViewer(index = 0) {
    stopLoop()
    const count = state.viewer.images.length
    if (!count) return
    state.viewer.index = Math.min(count - 1, Math.max(0, Math.trunc(Number(index) || 0)))
    state.viewer.show = true
  }

  function closeMediaViewer() {
    state.viewer.show = false
  }

  // ---- focus view ----

  function killFocusTweens() {
    for (const t of focusTweens) t?.kill?.()
    focusTweens = []
  }

  function moveCamera(camera, controls, position, target, onComplete) {
    killFocusTweens()
    const done = onComplete ? { onComplete } : {}
    focusTweens = [
      tween(camera.position, { x: position.x, y: position.y, z: position.z, ...FOCUS_TWEEN, ...done }),
      tween(controls.target, { x: target.x, y: target.y, z: target.z, ...FOCUS_TWEEN }),
    ]
  }

  function enterPointFocus(label) {
    stopLoop()
    // While a label is being placed, a click on it or on any other flies no camera: focus view
    // would hide the label under edit (and every other) and turn the view away from where it
    // is being placed, with the edit still running.
    if (isClickSuppressed() || positionEditKey() || state.focus.active) return
    hideIntro()
    Object.assign(state.focus, {
      active: true,
      name: label.name || '',
      video: label.video || '',
      audio: label.audio || '',
      audioLoop: label.audioMode === 'loop',
      text: label.text || '',
    })
    const scene = getScene()
    const camera = scene?.camera
    const controls = scene?.controls
    killFocusTweens()
    if (camera && controls) {
      // During the way back the camera is half-way: the framing to return to is the one saved
      // before the previous focus.
      saved = returning || {
        position: camera.position.clone(),
        target: controls.target.clone(),
        enableZoom: controls.enableZoom,
        autoRotate: controls.autoRotate,
      }
      controls.enableZoom = false
      controls.autoRotate = false
    } else saved = null
    returning = null
    scene?.setZoomEnabled?.(false)
    // No touch on the canvas may bring rotation back while the view rests on the point.
    scene?.holdAutoRotate?.(true)
    if (label.object && camera && controls && saved) {
      // Direction and distance from the framing being left (the saved one), not from a
      // camera still on its way back.
      const anchor = label.object.getWorldPosition(new Vector3())
      const dir = saved.position.clone().sub(saved.target).normalize()
      const distance = saved.position.distanceTo(saved.target) / focusScaleOf(label.focusScale)
      const to = anchor.clone().add(dir.multiplyScalar(distance))
      moveCamera(camera, controls, to, anchor)
    }
  }

  function exitPointFocus() {
    state.focus.active = false
    narration.stop()
    const scene = getScene()
    const camera = scene?.camera
    const controls = scene?.controls
    if (camera && controls && saved) {
      const back = saved
      returning = back
      moveCamera(camera, controls, back.position, back.target, () => {
        if (returning === back) returning = null
      })
      controls.enableZoom = back.enableZoom
      controls.autoRotate = back.autoRotate
    } else killFocusTweens()
    saved = null
    scene?.holdAutoRotate?.(false)
    scene?.setZoomEnabled?.(true)
    Object.assign(state.focus, { name: '', video: '', audio: '', audioLoop: false, text: '' })
    restartHideTimer()
  }

  function playFocusVideo() {
    stopLoop()
    hideIntro()
    return openPlusVideo(state.focus.video, false)
  }

  function playFocusAudio() {
    stopLoop()
    return playNarration(state.focus.audio, { loop: state.focus.audioLoop, tag: 'focus' })
  }

  /** Everything an exhibit switch resets. */
  function resetForExhibit({ title = '', description = '' } = {}) {
    if (state.focus.active) exitPointFocus()
    state.description = description
    state.title.text = title
    state.title.shown = false
    hideIntro()
    state.intro.config = null
    clearPointLabels()
    state.plusButtons = []
    state.viewer.show = false
    releaseMediaItems(state.viewer.images)
    state.viewer.images = []
    state.viewer.index = 0
  }

  function dispose() {
    disposed = true
    releaseMediaItems(state.viewer.images)
    state.viewer.images = []
    if (hideTimer) clearTimeout(hideTimer)
    hideTimer = null
    killFocusTweens()
    returning = null
    unregisterProjection()
    narration.stop()
  }

  return {
    state,
    narration,
    buildPointLabels,
    clearPointLabels,
    refreshPointLabel,
    projectOnce,
    setPlusButtons,
    onPlusButton,
    openPlusVideo,
    closePlusVideo,
    resolveMediaItems,
    releaseMediaItems,
    setMediaItems,
    openMediaViewer,
    closeMediaViewer,
    toggleIntro,
    hideIntro,
    onSceneAreaTap,
    restartHideTimer,
    enterPointFocus,
    exitPointFocus,
    playFocusVideo,
    playFocusAudio,
    resetForExhibit,
    dispose,
  }
}
