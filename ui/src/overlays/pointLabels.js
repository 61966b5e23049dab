// Annotation labels: one per annotation point, tied by a leader line to the model node of the
// same name. Each frame the node is projected with the camera; the line's start eases towards
// it and the box glides to the side of its anchor that faces away from the node.
import { markRaw } from 'vue'
import { Vector3 } from 'three'

export const DEFAULT_LABEL_FONT_SIZE = 13
export const DEFAULT_FOCUS_SCALE = 2
export const DEFAULT_DAMPING = 0.3
const START_EASE = 0.18
const SIDE_EASE = 0.11

/** `info` with every "/n" turned into a line break; the name when there is no info. */
export function labelText(point) {
  const info = point?.info
  if (info) return String(info).split('/n').join('\n')
  return point?.name ?? ''
}

/** The box's font size in px: rounded, limited to 10 … 48; 13 for anything that is not a number. */
export function labelFontPx(size) {
  if (size === null || size === undefined || size === '' || typeof size === 'boolean') return DEFAULT_LABEL_FONT_SIZE
  const n = Number(size)
  if (!Number.isFinite(n)) return DEFAULT_LABEL_FONT_SIZE
  return Math.min(48, Math.max(10, Math.round(n)))
}

/**
 * A screen position as the display places it: a fraction within 0 … 1 of the area, 0.5 for
 * anything that is not a number. Stored values outside the editor's range (a hand-edited or
 * restored library) would put the label off the screen.
 */
export function screenFraction(value) {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN
  if (!Number.isFinite(n)) return 0.5
  return Math.min(1, Math.max(0, n))
}

/**
 * The focus zoom the camera uses: within 0.5 … 5, 2 when it is 0 or not a number. A tiny value
 * would fly the camera beyond the far plane, a negative one through the point.
 */
export function focusScaleOf(value) {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN
  if (!Number.isFinite(n) || n === 0) return DEFAULT_FOCUS_SCALE
  return Math.min(5, Math.max(0.5, n))
}

/** Distance the node must pass the anchor by before the box changes side. */
export function sideSwitchMargin(width) {
  return Math.min(72, Math.max(24, 0.03 * width))
}

/** The last node of the model whose name equals the key, or null. */
export function findNode(model, key) {
  if (!model || !key) return null
  let found = null
  model.traverse?.((o) => {
    if (o.name === key) found = o
  })
  return found
}

/** The point entries to label: a key → point map, or a list whose entries carry `key`. */
export function pointEntries(points) {
  if (!points) return []
  if (Array.isArray(points)) return points.filter((p) => p && p.key).map((p) => [p.key, p])
  return Object.entries(points).filter(([, p]) => p && typeof p === 'object')
}

/**
 * Where a label sits before it is projected (and for good when it has no node): the line starts
 * at its screen position and the box hangs 120 px to the right and 30 px higher.
 */
export function placeUnprojected(label, width, height) {
  const x = screenFraction(label.screenPos?.x) * width
  const y = screenFraction(label.screenPos?.y) * height
  label.startX = x
  label.startY = y
  label.endX = x + 120
  label.endY = y - 30
}

// A label is display state written every frame: it is kept out of the page's reactivity, and
// the annotation layer draws it itself.
export function makePointLabel(key, point, model, { useSourceRefs = false, width = 1, height = 1 } = {}) {
  const source = useSourceRefs ? point : JSON.parse(JSON.stringify(point))
  let screenPos
  if (useSourceRefs && point.screenPos && typeof point.screenPos === 'object') screenPos = point.screenPos
  else {
    const sp = point.screenPos || {}
    screenPos = { x: sp.x ?? 0.5, y: sp.y ?? 0.5 }
  }
  const label = markRaw({
    id: key,
    label: labelText(point),
    name: point.name,
    info: point.info,
    text: point.text,
    video: point.video,
    audio: point.audio,
    audioMode: point.audioMode || 'once',
    labelFontSize: point.labelFontSize ?? DEFAULT_LABEL_FONT_SIZE,
    focusScale: point.focusScale ?? DEFAULT_FOCUS_SCALE,
    damping: point.damping ?? DEFAULT_DAMPING,
    videoPos: point.videoPos ?? null,
    source,
    object: findNode(model, key),
    anchorOffset: new Vector3(0, 0, 0),
    screenPos,
    startX: 0,
    startY: 0,
    endX: 0,
    endY: 0,
    attachRight: false,
    sideProgress: 0,
    projectedReady: false,
    visible: true,
  })
  placeUnprojected(label, width, height)
  return label
}

const scratch = new Vector3()

/** One frame of label projection for a canvas of width × height px. */
export function projectLabels(labels, camera, width, height) {
  if (!camera) return
  const margin = sideSwitchMargin(width)
  for (const l of labels) {
    if (!l.object) continue
    l.object.getWorldPosition(scratch)
    scratch.add(l.anchorOffset)
    scratch.project(camera)
    if (!(scratch.z < 1)) {
      l.visible = false
      l.projectedReady = false
      continue
    }
    l.visible = true
    const px = ((scratch.x + 1) / 2) * width
    const py = ((1 - scratch.y) / 2) * height
    l.endX = screenFraction(l.screenPos?.x) * width
    l.endY = screenFraction(l.screenPos?.y) * height
    if (l.projectedReady) {
      l.startX += (px - l.startX) * START_EASE
      l.startY += (py - l.startY) * START_EASE
      if (l.attachRight && l.startX < l.endX - margin) l.attachRight = false
      else if (!l.attachRight && l.startX > l.endX + margin) l.attachRight = true
      const target = l.attachRight ? 1 : 0
      l.sideProgress += (target - l.sideProgress) * SIDE_EASE
    } else {
      l.startX = px
      l.startY = py
      l.attachRight = l.startX > l.endX
      l.sideProgress = l.attachRight ? 1 : 0
    }
    l.projectedReady = true
  }
}

const px = (v) => (Math.round(v * 10) / 10).toString()

/**
 * What the annotation layer draws for a list of labels: the path data of the leader lines and of
 * the dots at their starts (all labels in one path each, so that a frame writes four attributes
 * however many labels there are), and per label whether it is shown and where its box goes.
 * Positions are rounded to 0.1 px, so a label at rest gives the same text frame after frame.
 */
export function labelDrawing(labels) {
  let lines = ''
  let outer = ''
  let inner = ''
  const boxes = []
  for (const l of labels) {
    if (!l.visible) {
      boxes.push(null)
      continue
    }
    const sx = px(l.startX)
    const sy = px(l.startY)
    lines += `M${sx} ${sy}L${px(l.endX)} ${px(l.endY)}`
    // Each dot as two half-circle arcs: a closed circle of radius r centred on the start.
    outer += `M${px(l.startX - 5)} ${sy}a5 5 0 1 0 10 0a5 5 0 1 0 -10 0`
    inner += `M${px(l.startX - 3)} ${sy}a3 3 0 1 0 6 0a3 3 0 1 0 -6 0`
    // The box is scaled (while edited or dragged) about its visible centre, not about where it
    // would sit without the shift, so that it grows in place.
    boxes.push({
      left: px(l.endX) + 'px',
      top: px(l.endY) + 'px',
      transform: `translate(${px(-l.sideProgress * 100)}%, -50%)`,
      origin: `${px((0.5 - l.sideProgress) * 100)}% 0%`,
      side: l.sideProgress >= 0.5 ? 'right' : 'left',
    })
  }
  return { lines, outer, inner, boxes }
}

export function labelBoxText(l) {
  return l.label || l.source?.name || l.name || ''
}

/** Pointer position as a screen fraction of the container, limited to 0.05 … 0.95. */
export function pointerFraction(clientX, clientY, rect) {
  const clamp = (v) => Math.min(0.95, Math.max(0.05, v))
  const x = rect && rect.width > 0 ? (clientX - rect.left) / rect.width : 0.5
  const y = rect && rect.height > 0 ? (clientY - rect.top) / rect.height : 0.5
  return { x: clamp(x), y: clamp(y) }
}
