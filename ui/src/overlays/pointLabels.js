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

const round = (v) => Math.round(v * 10) / 10
const px = (v) => round(v).toString()

/**
 * What the annotation layer draws for a list of labels: the leader lines as one list of numbers
 * (start x, start y, end x, end y of each shown label), and per label whether it is shown and
 * where its box goes. Positions are rounded to 0.1 px, so a label at rest gives the same numbers
 * frame after frame and nothing needs drawing again.
 */
export function labelDrawing(labels) {
  const lines = []
  const boxes = []
  for (const l of labels) {
    if (!l.visible) {
      boxes.push(null)
      continue
    }
    lines.push(round(l.startX), round(l.startY), round(l.endX), round(l.endY))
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
  return { lines, boxes }
}

export const sameLines = (a, b) => !!a && !!b && a.length === b.length && a.every((v, i) => v === b[i])

const LINE_DARK = 'rgba(80,80,80,0.8)'

/**
 * Paints the leader lines of `labelDrawing` on a 2D context whose canvas has `ratio` pixels per
 * CSS pixel: every line 4 px dark, then 2 px white over it, with round caps; at each start a dark
 * dot of radius 5 with a white one of radius 3 on it. All lines go in one path per pass, as all
 * dots do, so that overlapping lines darken no more than one does.
 */
export function paintLeaderLines(ctx, lines, ratio = 1) {
  ctx.setTransform(1, 0, 0, 1, 0, 0)
  ctx.clearRect(0, 0, ctx.canvas.width, ctx.canvas.height)
  if (!lines.length) return
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0)
  ctx.lineCap = 'round'
  ctx.beginPath()
  for (let i = 0; i < lines.length; i += 4) {
    ctx.moveTo(lines[i], lines[i + 1])
    ctx.lineTo(lines[i + 2], lines[i + 3])
  }
  ctx.strokeStyle = LINE_DARK
  ctx.lineWidth = 4
  ctx.stroke()
  ctx.strokeStyle = '#fff'
  ctx.lineWidth = 2
  ctx.stroke()
  for (const [r, fill] of [[5, LINE_DARK], [3, '#fff']]) {
    ctx.beginPath()
    for (let i = 0; i < lines.length; i += 4) {
      ctx.moveTo(lines[i] + r, lines[i + 1])
      ctx.arc(lines[i], lines[i + 1], r, 0, 2 * Math.PI)
    }
    ctx.fillStyle = fill
    ctx.fill()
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
