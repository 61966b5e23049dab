// Showing one exhibit after another on the main display: the switch sequence (configuration,
// environment image, model or full-screen video, overlays), preloading of the neighbouring
// models and unattended loop playback. Counters settle overlapping work: the last switch wins,
// and an overtaken one ends without touching the screen. Also the double tap on the canvas
// that disassembles or assembles a plus-mode model.
//
// A failing exhibit never stalls the display: a model that cannot be loaded, a video exhibit
// without a playable video (an element error, a refused play, a video whose clock stands still
// while it should play) is named in a message to the operator and logged; nothing of it (title,
// introduction, labels, buttons, media) stays over the model shown before, and loop playback
// goes on after the loop time as for any exhibit. The failing exhibit's title only ever shows
// with its own model: it is set once that model is on screen.
//
// The message is the display's own Chinese text; what the loader or the browser said goes to
// the log only. An unattended loop meets the same broken exhibit every cycle: its message is
// shown once, and again only after the exhibit's record changed or it played in between.
//
// Every switch, of whatever kind, ends the model show still pending for an earlier one: a
// model that arrives late never takes the screen from a video or from a model-less exhibit.
//
// createExhibitPlayback(deps) → operations; deps:
//   state         reactive { exhibits, currentIndex, currentType, looping, loopTime }
//   getScene()    the exhibit scene or null
//   overlays      the overlay operations (useExhibitOverlays)
//   video         { show(url), stop(), setRepeat(flag), element() } of the full-screen exhibit
//                 video: show sets and shows the source, element() is the <video> or null
//   editor        { active, lockedId, draft, editPoint(), positionEditKey(), startPointEdit(key) };
//                 editPoint() hands out the point to edit once, positionEditKey() is the point
//                 under a running position edit ('' when none runs)
//   getExhibitConfig, readFile, inShell, toAssetUrl, info(message), error(message), nextTick()
//   pageHidden()  true while the window is out of sight (the document's visibility)
// The display calls onExhibitVideoError(element) on the exhibit video's error event.
import { nextTick as vueNextTick } from 'vue'
import { buttonsFromConfig } from '../overlays/useExhibitOverlays.js'
import { ModelFileError } from '../three/modelFormats.js'
import { timerDelay } from '../components/timerDelay.js'

export const MIN_LOOP_STEP_MS = 1000
export const DOUBLE_TAP_MS = 300
// A current exhibit video whose clock has not moved for this long while it should play has
// failed, as if it had reported an error. Local files show their first frame well within it.
export const VIDEO_STALL_MS = 8000
const VIDEO_WATCH_MS = 1000

// The texts of the visitor screen for failures whose own words are not the display's.
export const MODEL_FAILED_TEXT = '文件无法读取或不是可显示的模型'
export const VIDEO_FAILED_TEXT = '文件无法读取或格式不受支持'
export const VIDEO_STALLED_TEXT = '视频没有播放进度'
const VIDEO_ERRORS = { 1: '加载被中止', 2: '网络错误', 3: '解码失败', 4: '格式不受支持或文件不存在' }
// A refused play() names its cause by the exception's name.
const PLAY_REFUSALS = { NotAllowedError: '播放被拒绝', NotSupportedError: VIDEO_ERRORS[4], AbortError: VIDEO_ERRORS[1] }

/**
 * A failure told in the display's own words, shown as it is. Plain texts are not trusted to be
 * that: the shell's commands reject with their own texts (a file that cannot be read comes back
 * as "failed to open file at path: …"), and those must not reach the visitor screen.
 */
export class OwnText {
  constructor(text) {
    this.text = text
  }

  toString() {
    return this.text
  }
}
const own = (text) => new OwnText(text)
const NO_VIDEO = '没有视频文件'
const NO_MODEL = '没有模型文件'

/** The display's words for a media element's error. */
function mediaErrorReason(mediaError) {
  if (!mediaError) return own('未知错误')
  return own(VIDEO_ERRORS[mediaError.code] || `错误代码 ${mediaError.code}`)
}

/** What a media element's error says in full, for the log. */
const mediaErrorDetail = (mediaError) => (mediaError ? { code: mediaError.code, message: mediaError.message || '' } : null)

/**
 * The reason a failure shows on the visitor screen: the display's own words (OwnText) as they
 * are, a model refused for a reason of its own, a refused play by its kind; anything else, a
 * plain text included, in the display's general words.
 */
export function failureText(kind, reason) {
  if (reason instanceof OwnText && reason.text) return reason.text
  if (reason instanceof ModelFileError) return reason.message
  if (kind === 'video' && PLAY_REFUSALS[reason?.name]) return PLAY_REFUSALS[reason.name]
  return kind === 'video' ? VIDEO_FAILED_TEXT : MODEL_FAILED_TEXT
}

export function createExhibitPlayback(deps) {
  const {
    state,
    getScene,
    overlays,
    video,
    editor = { active: false },
    getExhibitConfig,
    readFile,
    inShell = false,
    toAssetUrl,
    info = () => {},
    error = () => {},
    nextTick = vueNextTick,
    pageHidden = () => typeof document !== 'undefined' && document.visibilityState === 'hidden',
  } = deps

  let switchCounter = 0
  let preloadCounter = 0
  let loopTimer = null
  let disposed = false
  let lastTapAt = null
  // The switch whose exhibit video is on screen, and the switch that failed (each failure is
  // reported once, and loop playback then steps on by time, a video exhibit too).
  let videoTicket = 0
  let failedTicket = 0
  let videoWatch = null
  // Exhibits whose failure the screen has shown, each with the record it failed with.
  const reported = new Map()

  const stillCurrent = (ticket) => !disposed && ticket === switchCounter
  const exhibitKey = (exhibit) => (exhibit.id !== undefined && exhibit.id !== null ? `id:${exhibit.id}` : `name:${exhibit.projectName}`)
  const recordOf = (exhibit) => JSON.stringify(exhibit)

  /** The exhibit was shown as it should be: a later failure of it is news again. */
  function exhibitPlayed(exhibit) {
    reported.delete(exhibitKey(exhibit))
  }

  /**
   * The current exhibit cannot be shown: the operator is told which (once per record, see
   * above), it is logged with the full detail, whatever of it reached the screen is taken away,
   * and a running loop steps on after the loop time.
   */
  function exhibitFailed(ticket, exhibit, kind, reason, detail = reason) {
    if (!stillCurrent(ticket) || failedTicket === ticket) return
    failedTicket = ticket
    const name = exhibit.projectName || exhibit.displayName || ''
    const text = failureText(kind, reason)
    const key = exhibitKey(exhibit)
    const record = recordOf(exhibit)
    const news = reported.get(key) !== record
    reported.set(key, record)
    if (detail instanceof OwnText) detail = detail.text
    if (kind === 'video') {
      console.error('[gpu_mode] 展品视频播放失败:', name, detail)
      if (news) error(`展品「${name}」的视频无法播放: ${text}`)
      stopExhibitVideo()
    } else {
      console.error('[gpu_mode] 展品模型加载失败:', name, detail)
      if (news) error(`展品「${name}」的模型无法加载: ${text}`)
    }
    overlays.resetForExhibit({ title: '', description: '' })
    if (state.looping) scheduleNextStep()
  }

  function stopVideoWatch() {
    if (videoWatch) clearInterval(videoWatch)
    videoWatch = null
  }

  function stopExhibitVideo() {
    stopVideoWatch()
    videoTicket = 0
    video.stop()
  }

  /**
   * Watches the current exhibit video while its switch lasts: its clock must move while it
   * plays. One that stands still for VIDEO_STALL_MS (it never starts, stalls half-way, or pauses
   * right after its play() resolved, with no ended or error) has failed. A video at its end is
   * waiting for the loop, not stalled. Time out of sight does not count: the engine holds a
   * video without sound while the window is hidden and lets it go on when it is shown again,
   * so the watch starts afresh then. The time is counted in the watch's own ticks, not read
   * from the wall clock: a cabinet that sets its clock after it started (often years forward)
   * would otherwise fail the video that is still loading at that moment.
   */
  function watchExhibitVideo(el, ticket, exhibit) {
    stopVideoWatch()
    let lastTime = el.currentTime
    let stillFor = 0
    let played = false
    videoWatch = setInterval(() => {
      if (!stillCurrent(ticket) || videoTicket !== ticket) return stopVideoWatch()
      const t = el.currentTime
      if (pageHidden()) {
        stillFor = 0
        lastTime = t
        return
      }
      if (el.ended || (t !== lastTime && !el.paused)) {
        stillFor = 0
        if (!played && !el.ended) {
          played = true
          exhibitPlayed(exhibit)
        }
      } else if ((stillFor += VIDEO_WATCH_MS) >= VIDEO_STALL_MS) {
        stopVideoWatch()
        const detail = { currentTime: t, paused: el.paused, readyState: el.readyState, networkState: el.networkState, error: mediaErrorDetail(el.error) }
        exhibitFailed(ticket, exhibit, 'video', el.error ? mediaErrorReason(el.error) : own(VIDEO_STALLED_TEXT), detail)
      }
      lastTime = t
    }, VIDEO_WATCH_MS)
  }

  function lockedIndex() {
    return state.exhibits.findIndex((e) => e.id === editor.lockedId)
  }

  function resolveIndex(item, index) {
    if (Number.isInteger(index) && index >= 0) return index
    if (editor.active) return lockedIndex()
    return state.exhibits.findIndex((e) => e.projectName === item?.value)
  }

  async function readConfig(exhibit, ticket) {
    const draft = editor.active && editor.draft && editor.draft.state?.exhibitId === exhibit.id ? editor.draft : null
    if (draft) {
      await draft.ensureLoaded()
      const config = draft.getPlainConfig()
      return { config, fromDraft: true }
    }
    if (exhibit.id === undefined || exhibit.id === null) return { config: null }
    try {
      const config = await getExhibitConfig(exhibit.id)
      return { config: stillCurrent(ticket) ? config : null }
    } catch (e) {
      console.warn('[gpu_mode] 获取展品配置失败:', e)
      return { config: null }
    }
  }

  function applyTitleAndIntro(config, fromDraft) {
    if (!config) return
    if (fromDraft) {
      overlays.state.title.shown = config.title_name === true
      overlays.state.intro.config = config.intro || null
      return
    }
    if ('title_name' in config) overlays.state.title.shown = config.title_name === true
    if ('intro' in config) overlays.state.intro.config = config.intro
  }

  async function showExhibit(item, index, automated = false) {
    if (!automated) stopLoopPlayback()
    const ticket = ++switchCounter
    // Whatever this switch shows, a model still loading for an earlier one must not take the
    // screen when it arrives: not behind this exhibit's video, not in its place when it fails.
    getScene()?.endPendingShow?.()
    let idx = resolveIndex(item, index)
    const exhibit = idx === -1 ? state.exhibits.find((e) => e.projectName === item?.value) : state.exhibits[idx]
    if (idx === -1 && exhibit) idx = state.exhibits.indexOf(exhibit)
    overlays.hideIntro()
    if (overlays.state.focus.active) overlays.exitPointFocus()
    if (!exhibit) return
    if (editor.active && exhibit.id !== editor.lockedId) return

    state.currentIndex = idx
    state.currentType = exhibit.type
    overlays.resetForExhibit({ title: exhibit.displayName || exhibit.projectName, description: exhibit.description || '' })

    const { config, fromDraft } = await readConfig(exhibit, ticket)
    if (!stillCurrent(ticket)) return
    // A model exhibit's title waits for its model: until then another exhibit's is on screen.
    if (exhibit.type !== 'm3d') applyTitleAndIntro(config, fromDraft)
    const plus = config?.plus === true
    const animConfig = plus ? config.plus_anim || null : null
    const scene = getScene()

    if (config?.hdrmap && scene) {
      try {
        // A slower image of an overtaken switch must not light the exhibit shown now.
        await scene.loadEnvironmentMap(config.hdrmap, { isCurrent: () => stillCurrent(ticket) })
      } catch (e) {
        console.warn('[gpu_mode] HDR环境贴图加载失败:', e)
      }
      if (!stillCurrent(ticket)) return
    }

    stopExhibitVideo()

    if (exhibit.type === 'vd') {
      let url = ''
      let failure = exhibit.video ? null : own(NO_VIDEO)
      try {
        if (exhibit.video) url = await toAssetUrl(exhibit.video)
      } catch (e) {
        failure = e
      }
      if (!stillCurrent(ticket)) return
      if (!failure && !url) failure = own(NO_VIDEO)
      if (failure) exhibitFailed(ticket, exhibit, 'video', failure)
      else {
        video.setRepeat(!(state.looping))
        videoTicket = ticket
        video.show(url)
        await nextTick()
        if (!stillCurrent(ticket)) return
        playExhibitVideo(video.element?.(), ticket, exhibit)
      }
    } else if (exhibit.type === 'm3d') {
      if (!scene) return
      let model = null
      let failure = exhibit.model ? null : own(NO_MODEL)
      if (!failure) {
        try {
          model = await scene.loadModel(exhibit.model, { readFile, inShell, animConfig })
        } catch (e) {
          failure = e
        }
      }
      if (!stillCurrent(ticket)) return
      // Only a model that reached the screen gets its title and point labels.
      const shown = model && scene.currentModel?.value === model ? model : null
      if (failure) exhibitFailed(ticket, exhibit, 'model', failure)
      else if (shown) {
        exhibitPlayed(exhibit)
        applyTitleAndIntro(config, fromDraft)
      }
      if (failure) {
        /* nothing of this exhibit is set up */
      } else if (fromDraft) {
        const d = editor.draft
        const c = d.getPlainConfig()
        overlays.state.title.shown = c.title_name === true
        overlays.state.intro.config = c.intro || null
        if (c.plus === true && shown) overlays.buildPointLabels(d.state.tpointsList, shown, { useSourceRefs: true })
        else overlays.clearPointLabels()
        overlays.setPlusButtons(c.plus === true ? d.state.buttonsList : [], c.buttonsPosition)
        const items = await overlays.resolveMediaItems(d.state.config.im)
        if (!stillCurrent(ticket)) return overlays.releaseMediaItems?.(items)
        overlays.setMediaItems(items)
        // The editor screen may have started this very edit before coming here: starting it
        // again keeps its original position and lets the display collapse its panel.
        const editPoint = editor.editPoint?.()
        const running = editor.positionEditKey?.() || ''
        if (typeof editPoint === 'string' && editPoint && (!running || running === editPoint)) editor.startPointEdit?.(editPoint)
      } else if (config) {
        if (plus && config.plus_tpoints && shown) overlays.buildPointLabels(config.plus_tpoints, shown)
        if (plus && config.buttons) {
          overlays.setPlusButtons(buttonsFromConfig(config.buttons), config.buttonsPosition || { left: '20px', top: '30%' })
        }
        if (Array.isArray(config.im) && config.im.length) {
          let items = []
          try {
            items = await overlays.resolveMediaItems(config.im)
          } catch (e) {
            console.warn('[gpu_mode] 多媒体资料解析失败:', e)
          }
          if (!stillCurrent(ticket)) return overlays.releaseMediaItems?.(items)
          overlays.setMediaItems(items)
        }
      }
    }

    if (!editor.active && idx >= 0 && stillCurrent(ticket)) {
      preloadNeighbours(idx)
      if (stillCurrent(ticket)) scheduleNextStep()
    }
  }

  function playExhibitVideo(el, ticket, exhibit) {
    if (!el) return
    try {
      el.muted = false
      el.volume = 1
      el.currentTime = 0
    } catch {
      /* not loaded yet */
    }
    watchExhibitVideo(el, ticket, exhibit)
    Promise.resolve()
      .then(() => el.play())
      .catch((e) => {
        console.warn('[gpu_mode] 展品视频播放失败:', e)
        // A source that cannot load refuses the play too; its media error says more.
        if (el.error) exhibitFailed(ticket, exhibit, 'video', mediaErrorReason(el.error), { refused: e, error: mediaErrorDetail(el.error) })
        else exhibitFailed(ticket, exhibit, 'video', e)
      })
  }

  /** The exhibit video reported an error: the video exhibit on screen cannot be shown. */
  function onExhibitVideoError(el) {
    const ticket = videoTicket
    if (!ticket || !stillCurrent(ticket)) return
    const exhibit = state.exhibits[state.currentIndex]
    if (!exhibit || exhibit.type !== 'vd') return
    exhibitFailed(ticket, exhibit, 'video', mediaErrorReason(el?.error), mediaErrorDetail(el?.error))
  }

  async function preloadNeighbours(index) {
    if (editor.active) return
    const scene = getScene()
    if (!scene) return
    const currentPath = scene.currentModelPath?.value ?? null
    const seen = new Set()
    const candidates = []
    for (const i of [index + 1, index + 2, index - 1]) {
      const e = state.exhibits[i]
      if (!e || e.type !== 'm3d' || !e.model || e.model === currentPath || seen.has(e.model)) continue
      seen.add(e.model)
      candidates.push(e)
    }
    const ticket = ++preloadCounter
    // The whole chain is kept with the shown model: a later member's load must not evict an
    // earlier one (or the model just left, which is the chain's index − 1).
    scene.keepModels?.(candidates.map((e) => e.model))
    for (const e of candidates) {
      if (disposed || ticket !== preloadCounter) return
      try {
        await scene.preloadModel(e.model, { readFile, inShell })
      } catch (err) {
        console.warn('[gpu_mode] 模型预热失败:', e.projectName, err)
      }
    }
  }

  // ---- loop playback ----

  function clearLoopTimer() {
    if (loopTimer) clearTimeout(loopTimer)
    loopTimer = null
  }

  function startLoopPlayback(silent = false) {
    if (editor.active || state.looping) return
    if (state.exhibits.length < 2) {
      if (!silent) info('至少需要两个展品才能循环播放')
      return
    }
    state.looping = true
    video.setRepeat(!(state.currentType === 'vd'))
    scheduleNextStep()
  }

  function stopLoopPlayback() {
    state.looping = false
    clearLoopTimer()
    video.setRepeat(true)
  }

  function stopLoopOnInteraction() {
    if (state.looping) stopLoopPlayback()
  }

  function scheduleNextStep() {
    clearLoopTimer()
    if (!state.looping || editor.active || state.exhibits.length < 2 || disposed) return
    if (state.currentIndex < 0) {
      nextStep()
      return
    }
    const current = state.exhibits[state.currentIndex]
    // A playing video exhibit advances the loop when it ends; one that failed waits the loop time.
    if (current?.type === 'vd' && failedTicket !== switchCounter) return
    const ms = timerDelay(Math.max(MIN_LOOP_STEP_MS, Math.round(state.loopTime * 1000)))
    loopTimer = setTimeout(() => {
      loopTimer = null
      nextStep()
    }, ms)
  }

  function nextStep() {
    if (!state.looping || !state.exhibits.length) return
    const next = state.currentIndex >= 0 ? (state.currentIndex + 1) % state.exhibits.length : 0
    const e = state.exhibits[next]
    return showExhibit({ label: e.projectName, value: e.projectName, img: e.preview }, next, true).catch((err) => {
      // Whatever went wrong, the loop goes on.
      console.error('[gpu_mode] 循环播放切换失败:', e.projectName, err)
      if (state.looping) scheduleNextStep()
    })
  }

  /** The exhibit video ended: in loop playback the next exhibit follows. */
  function onExhibitVideoEnded() {
    if (state.looping && state.currentType === 'vd') nextStep()
  }

  // ---- double tap on the canvas ----

  /** The canvas click listener: two clicks within DOUBLE_TAP_MS assemble or disassemble. */
  function onCanvasClick() {
    if (editor.active && editor.draft && editor.draft.state?.config?.plus !== true) return
    const scene = getScene()
    if (!scene || !scene.isPlusMode() || scene.isAnimating() || overlays.state.focus.active) return
    const now = Date.now()
    if (lastTapAt !== null && now - lastTapAt < DOUBLE_TAP_MS) {
      if (scene.isDisassembled()) scene.playAssemble()
      else scene.playDisassemble()
    }
    lastTapAt = now
  }

  function dispose() {
    disposed = true
    switchCounter++
    preloadCounter++
    stopVideoWatch()
    stopLoopPlayback()
  }

  return {
    showExhibit,
    preloadNeighbours,
    startLoopPlayback,
    stopLoopPlayback,
    stopLoopOnInteraction,
    scheduleNextStep,
    onExhibitVideoEnded,
    onExhibitVideoError,
    onCanvasClick,
    dispose,
  }
}
