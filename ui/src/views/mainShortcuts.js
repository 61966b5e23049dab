// Keyboard shortcuts of the main display.

const ADMIN = '/admin'
const HASH_FALLBACK_DELAY_MS = 80

/** True when the display was opened as the configuration editor's live preview. */
export function isVisualEditorMode(route) {
  return route?.query?.editor === '1'
}

/**
 * F4 leaves for the administration screen. The router is asked first; as a fallback the
 * fragment is set by hand shortly after, because a hash-history router reads its location
 * from the fragment anyway.
 */
export function handleMainKeydown(event, { router, route, win = window }) {
  if (event.key !== 'F4') return false
  if (isVisualEditorMode(route)) return false
  event.preventDefault()
  Promise.resolve()
    .then(() => router.push(ADMIN))
    .then((failure) => {
      if (failure) console.warn('[gpu_mode] router.push(/admin) 失败，尝试 hash 跳转:', failure)
    })
    .catch((e) => console.warn('[gpu_mode] router.push(/admin) 失败，尝试 hash 跳转:', e))
  setTimeout(() => {
    if (win.location.hash !== '#' + ADMIN) win.location.hash = '#' + ADMIN
  }, HASH_FALLBACK_DELAY_MS)
  return true
}
