// Annotation labels: one per annotation point, tied by a leader line to the model node of the
// same name. Each frame the node is projected with the camera; the line's start eases towards
// it and the box glides to the side of its anchor that faces away from the node.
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

export function makePointLabel(key, point, model, { useSourceRefs = false, width = 1, height = 1 } = {}) {
  const source = useSourceRefs ? point : JSON.parse(JSON.stringify(point))
  let screenPos
  if (useSourceRefs && point.screenPos && typeof point.screenPos === 'object') screenPos = point.screenPos
  else {
    const sp = point.screenPos || {}
    screenPos = { x: sp.x ?? 0.5, y: sp.y ?? 0.5 }
  }
  const x = Number(screenPos.x) * width
  const y = Number(screenPos.y) * height
  return {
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
    startX: x,
    startY: y,
    endX: x + 120,
    endY: y - 30,
    attachRight: false,
    sideProgress: 0,
    projectedReady: false,
    visible: true,
  }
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
    l.endX = Number(l.screenPos?.x) * width
    l.endY = Number(l.screenPos?.y) * height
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

/** Position and look of a label's box. */
export function labelBoxStyle(l) {
  return {
    left: l.endX + 'px',
    top: l.endY + 'px',
    transform: `translate(${-l.sideProgress * 100}%, -50%)`,
    fontSize: labelFontPx(l.labelFontSize) + 'px',
  }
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
