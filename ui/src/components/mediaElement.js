// Letting go of a <video> or <audio>. An element keeps its player (decoder, buffered frames, the
// connection to the media origin) for as long as it has a source, and one the page drops is
// collected by the engine only some time later: on a display that switches every few seconds
// those players pile up. Taking the source away and loading the element empty frees them now.

/** Stops `el` and frees its player; a later play needs a new source. Null is ignored. */
export function releaseMediaElement(el) {
  if (!el) return
  try {
    el.pause()
  } catch {
    /* nothing was playing */
  }
  if (!el.hasAttribute?.('src') && !el.currentSrc) return
  el.removeAttribute('src')
  try {
    el.load()
  } catch {
    /* an element that never loaded has nothing to free */
  }
}
