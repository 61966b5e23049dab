// Delays that come from stored settings (loop time, camera resume and restore delays) go
// through here before they reach a timer. setTimeout holds at most 2^31 − 1 ms (about 24.8
// days); a larger delay wraps round to almost nothing, so a loop time stored far too large
// would flip exhibits as fast as they load. A day is longer than any display step needs.

export const MAX_TIMER_DELAY_MS = 24 * 60 * 60 * 1000

/** The delay in ms a timer can hold: limited to 0 … one day; not a number gives 0. */
export function timerDelay(ms) {
  const n = Number(ms)
  if (Number.isNaN(n)) return 0
  return Math.min(MAX_TIMER_DELAY_MS, Math.max(0, n))
}
