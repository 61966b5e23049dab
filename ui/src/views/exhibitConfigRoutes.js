// Where the exhibit configuration editor leads back to and how it enters the display's visual
// editor.

/**
 * The way back: a `returnTo` text starting with "/", except a visual-editor location of the
 * display (which would lead in a circle), else the administration frame.
 */
export function resolveReturnTo(returnTo) {
  const r = Array.isArray(returnTo) ? returnTo[0] : returnTo
  if (typeof r !== 'string' || !r.startsWith('/')) return '/admin'
  if (r.startsWith('/main') && r.includes('editor=1')) return '/admin'
  return r
}

/** The display in visual-editor mode, locked on one exhibit, coming back to `returnTo`. */
export function visualEditorLocation(exhibitId, returnTo, editPoint) {
  const query = { editor: '1', lockExhibitId: String(exhibitId), returnTo }
  if (editPoint) query.editPoint = editPoint
  return { path: '/main', query }
}

/** The text of a failure: its message, else its text, else "未知错误". */
export function failureText(e) {
  if (e && typeof e === 'object' && e.message) return e.message
  if (typeof e === 'string' && e) return e
  return '未知错误'
}
