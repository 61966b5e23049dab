// Filtering, counting and copying of the application log entries the log page shows.

/** How the native core is named on the log page. */
export const CORE_NAME = '后端'

export const LEVEL_OPTIONS = [
  { label: '全部', value: '' },
  { label: '错误', value: 'ERROR' },
  { label: '警告', value: 'WARN' },
  { label: '信息', value: 'INFO' },
  { label: '调试', value: 'DEBUG' },
]

export const SOURCE_OPTIONS = [
  { label: '全部来源', value: '' },
  { label: '前端 (fe:)', value: 'fe' },
  { label: `${CORE_NAME} (rs:)`, value: 'rs' },
]

export function filterLogs(entries, { level = '', source = '', search = '' } = {}) {
  let out = entries || []
  if (level) out = out.filter((e) => e.level === level)
  if (source) out = out.filter((e) => String(e.source ?? '').startsWith(source + ':'))
  if (search) {
    const q = String(search).toLowerCase()
    out = out.filter(
      (e) => String(e.message ?? '').toLowerCase().includes(q) || String(e.source ?? '').toLowerCase().includes(q),
    )
  }
  return out
}

/** The badge text of a source: the last "::" part without the "fe:"/"rs:" prefix. */
export function shortSource(source) {
  if (!source) return '?'
  const rest = String(source).replace(/^(fe|rs):/, '')
  const last = rest.split('::').pop()
  return last || rest
}

const LEVEL_CLASSES = { ERROR: 'lvl-error', WARN: 'lvl-warn', INFO: 'lvl-info', DEBUG: 'lvl-debug' }
export const levelClass = (level) => LEVEL_CLASSES[level] || 'lvl-info'

export function sourceClass(source) {
  const s = String(source ?? '')
  if (s.startsWith('fe:')) return 'src-fe'
  if (s.startsWith('rs:')) return 'src-rs'
  return 'src-unknown'
}

export function countLogs(entries) {
  const c = { ERROR: 0, WARN: 0, INFO: 0, DEBUG: 0, fe: 0, rs: 0 }
  for (const e of entries || []) {
    if (e.level in LEVEL_CLASSES) c[e.level]++
    const s = String(e.source ?? '')
    if (s.startsWith('fe:')) c.fe++
    else if (s.startsWith('rs:')) c.rs++
  }
  return c
}

export function copyText(entries) {
  return (entries || []).map((e) => `[${e.timestamp}] [${e.level}] [${e.source || '?'}] ${e.message}`).join('\n')
}
