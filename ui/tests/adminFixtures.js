// Stand-ins for the management screens' notices and confirmations, and small asset records.

/**
 * Records every notice and confirmation. `answers` are the confirmations' outcomes in order:
 * 'confirm' resolves, anything else ('cancel', 'close') rejects with that text; when the list
 * runs out every confirmation is accepted.
 */
export function fakeFeedback(answers = []) {
  const shown = []
  const note = (kind) => (text) => shown.push([kind, text])
  const box = (kind) => async (text, title, options) => {
    shown.push([kind, title, text, options])
    const a = answers.length ? answers.shift() : 'confirm'
    if (a !== 'confirm') throw a
    return 'confirm'
  }
  return {
    shown,
    notices: () => shown.filter((s) => ['success', 'error', 'warning', 'info'].includes(s[0])),
    success: note('success'),
    error: note('error'),
    warning: note('warning'),
    info: note('info'),
    confirm: box('confirm'),
    alert: box('alert'),
  }
}

export const asset = (id, over = {}) => ({
  id,
  asset_type: 'image',
  name: `a${id}`,
  original_name: `a${id}.png`,
  file_path: `/sitepack/.assets/a${id}.png`,
  preview_path: null,
  file_size: 100,
  created_at: '2026-01-02T03:04:05',
  ...over,
})

/** A thumbnail builder that finds nothing, so tests need no video elements. */
export const noThumbnails = async () => new Map()
