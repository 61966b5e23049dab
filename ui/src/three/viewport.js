// Size of the drawing area of a canvas: its parent element's client size (the canvas itself
// when it has no parent), else the window's inner size, else 1 — never below 1, so an aspect
// ratio or a render target size can always be computed from it.

function measure(client, inner) {
  const fromElement = Math.round(Number(client) || 0)
  if (fromElement > 0) return fromElement
  const fromWindow = Math.round(Number(inner) || 0)
  if (fromWindow > 0) return fromWindow
  return 1
}

/** { width, height } in CSS pixels for the given canvas (or null). */
export function getViewportSize(canvas) {
  const el = canvas ? canvas.parentElement || canvas : null
  const win = typeof window !== 'undefined' ? window : {}
  return {
    width: Math.max(1, measure(el?.clientWidth, win.innerWidth)),
    height: Math.max(1, measure(el?.clientHeight, win.innerHeight)),
  }
}

/** Resolves a canvas given either directly or as a Vue ref. */
export function unrefCanvas(canvasRef) {
  if (!canvasRef) return null
  if (typeof canvasRef === 'object' && 'value' in canvasRef && !(canvasRef instanceof EventTarget)) {
    return canvasRef.value || null
  }
  return canvasRef
}
