// The main display as the configuration editor's live preview: the way back, and the watches
// that carry changes of the shared draft onto the display while the screen lives.
import { watch } from 'vue'

/** Where "返回" leads: the given path, unless it would reopen this preview. */
export function visualEditorReturnTarget(returnTo, lockedId) {
  if (typeof returnTo === 'string' && returnTo.startsWith('/') && !(returnTo.startsWith('/main') && returnTo.includes('editor=1'))) {
    return returnTo
  }
  return lockedId !== null && lockedId !== undefined ? '/exhibit-config/' + lockedId : '/admin'
}

/** The error text of a failed action. */
export function errorText(e) {
  if (e && typeof e === 'object' && e.message) return e.message
  const s = e === undefined || e === null ? '' : String(e)
  return s || '未知错误'
}

// What a label is built from, but for its screen position: a dragged label moves on its own
// (see below) instead of rebuilding every label at each step of the drag.
const pointFingerprint = (list) =>
  (list || []).map((p) => [
    p.key, p.name, p.labelFontSize, p.info, p.damping, p.focusScale,
    p.video, p.audio, p.audioMode, p.videoPos?.x, p.videoPos?.y, p.text,
  ])

const buttonFingerprint = (list) => (list || []).map((b) => [b.label, b.video, b.mode])

/**
 * Watches of the draft for the life of the screen (Vue stops them with the component).
 * `display` holds the operations they drive.
 */
export function watchDraftOnDisplay(draft, display) {
  const config = () => draft.state.config
  const stops = []
  const rebuildLabels = () => {
    const model = display.currentModel()
    if (config().plus === true && model) display.overlays.buildPointLabels(draft.state.tpointsList, model, { useSourceRefs: true })
  }
  const setButtons = () =>
    display.overlays.setPlusButtons(config().plus === true ? draft.state.buttonsList : [], config().buttonsPosition)

  stops.push(watch(() => config().title_name, (v) => (display.overlays.state.title.shown = v === true)))
  stops.push(watch(() => config().intro, (v) => (display.overlays.state.intro.config = v || null), { deep: true }))
  stops.push(
    watch(
      () => config().hdrmap,
      async (v) => {
        const scene = display.scene()
        if (!v || !scene) return
        try {
          await scene.loadEnvironmentMap(v)
        } catch (e) {
          console.warn('[gpu_mode] 编辑态 HDR 环境贴图加载失败:', e)
        }
      },
    ),
  )
  // Only the latest resolution reaches the viewer; an overtaken one releases what it made.
  let mediaTicket = 0
  stops.push(
    watch(
      () => config().im,
      async (im) => {
        const ticket = ++mediaTicket
        const items = await display.overlays.resolveMediaItems(im)
        if (ticket !== mediaTicket) display.overlays.releaseMediaItems(items)
        else display.overlays.setMediaItems(items)
      },
      { deep: true },
    ),
  )
  stops.push(
    watch(
      () => config().plus,
      (plus) => {
        if (plus !== true) {
          display.overlays.clearPointLabels()
          display.overlays.setPlusButtons([], null)
          if (draft.state.positionEditor.active) {
            display.endLabelDrag()
            draft.cancelPointPositionEdit()
          }
          return
        }
        rebuildLabels()
        setButtons()
      },
    ),
  )
  stops.push(
    watch(
      () => [JSON.stringify(buttonFingerprint(draft.state.buttonsList)), JSON.stringify(config().buttonsPosition ?? null)],
      () => setButtons(),
    ),
  )
  // The labels hold the draft's point objects: a list whose points were replaced (applied JSON
  // text, a reload) needs new labels even when every value reads the same.
  const list = () => draft.state.tpointsList
  const readBuild = () => ({ fingerprint: JSON.stringify(pointFingerprint(list())), points: [...list()] })
  const samePoints = (a, b) => a.length === b.length && a.every((p, i) => p === b[i])
  // A moved point (a drag step, the sliders, 取消) moves its own label only.
  const readPositions = () => list().map((p) => ({ point: p, pos: p.screenPos, x: p.screenPos?.x, y: p.screenPos?.y }))
  let built = readBuild()
  let positions = readPositions()
  stops.push(
    watch(readBuild, (now) => {
      if (now.fingerprint === built.fingerprint && samePoints(now.points, built.points)) return
      built = now
      positions = readPositions()
      rebuildLabels()
    }),
  )
  stops.push(
    watch(readPositions, (now) => {
      const before = new Map(positions.map((e) => [e.point, e]))
      positions = now
      for (const e of now) {
        const was = before.get(e.point)
        if (!was || (was.pos === e.pos && was.x === e.x && was.y === e.y)) continue
        display.overlays.refreshPointLabel(e.point, e.pos)
      }
    }),
  )
  return () => stops.forEach((s) => s())
}
