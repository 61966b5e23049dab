// When a video's frame can be drawn into a canvas. WebKitGTK's player reports a finished seek
// ("seeked") while it may still hold only the metadata-level state (HAVE_CURRENT_DATA); a frame
// drawn then comes out black. Once it has data beyond the current position (HAVE_FUTURE_DATA,
// "canplay") the seeked frame is there.

const HAVE_FUTURE_DATA = 3

/**
 * Resolves once `video` holds enough data for its current frame to be drawn: at once when it
 * already does, else at its next "canplay". The caller's own time limit covers a player that
 * never gets there.
 */
export function frameDrawable(video) {
  if (Number(video.readyState) >= HAVE_FUTURE_DATA) return Promise.resolve()
  return new Promise((resolve) => video.addEventListener('canplay', () => resolve(), { once: true }))
}
