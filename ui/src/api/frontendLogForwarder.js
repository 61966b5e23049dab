// Collects the page's log entries and hands them to the native application log in batches,
// so a burst of console output costs one `write_logs_batch` call.

import { invoke, isShellPresent, mediaBase } from '../bridge/index.js'

export { isShellPresent }

const DEFAULT_DELAY_MS = 200

// A media URL carries the token that opens the window's media origin; a log file is read by
// more people than the page, so the token is written as this instead (the core does the same).
const TOKEN_STAND_IN = '[token]'
// The token of any media-origin URL, also of one that does not come from this start.
const MEDIA_URL_TOKEN = /(http:\/\/127\.0\.0\.1:\d+\/)[0-9a-f]{16,}(?=[/?#\s"']|$)/gi

/** `text` with the media origin's token cut out wherever it stands. */
export function withoutMediaToken(text) {
  if (typeof text !== 'string') return text
  const base = mediaBase()
  const token = base ? base.slice(base.lastIndexOf('/') + 1) : ''
  const out = token ? text.split(token).join(TOKEN_STAND_IN) : text
  return out.replace(MEDIA_URL_TOKEN, `$1${TOKEN_STAND_IN}`)
}

let queue = []
let timer = null

export function queueFrontendLog(level, message, source, options = {}) {
  if (!isShellPresent()) return
  queue.push({ level, message: withoutMediaToken(message), source: withoutMediaToken(source) || null })
  if (options.immediate) {
    if (timer !== null) {
      clearTimeout(timer)
      timer = null
    }
    flushFrontendLogs()
    return
  }
  if (timer === null) {
    timer = setTimeout(() => {
      timer = null
      flushFrontendLogs()
    }, options.delay ?? DEFAULT_DELAY_MS)
  }
}

export async function flushFrontendLogs() {
  if (queue.length === 0) return
  const entries = queue
  queue = []
  try {
    await invoke('write_logs_batch', { entries })
  } catch {
    // The log is best effort: a lost batch must never disturb the page or log about itself.
  }
}

function argToText(arg) {
  if (arg instanceof Error) return `${arg.name}: ${arg.message}\n${arg.stack ?? ''}`
  if (arg === null) return 'null'
  if (arg === undefined) return 'undefined'
  if (typeof arg === 'object') {
    try {
      const json = JSON.stringify(arg)
      if (json !== undefined) return json
    } catch {
      /* cyclic or otherwise unserialisable: fall back to the plain form */
    }
    return String(arg)
  }
  return String(arg)
}

export function formatConsoleArgs(args) {
  return Array.from(args ?? [], argToText).join(' ')
}

export function consoleSourceTag(args) {
  const first = args && args.length > 0 ? String(args[0]) : ''
  const m = /^\[([^\]]{1,30})\]/.exec(first)
  return m ? m[1] : 'js'
}
