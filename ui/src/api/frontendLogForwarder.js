// Collects the page's log entries and hands them to the native application log in batches,
// so a burst of console output costs one `write_logs_batch` call.

import { invoke, isShellPresent } from '../bridge/index.js'

export { isShellPresent }

const DEFAULT_DELAY_MS = 200

let queue = []
let timer = null

export function queueFrontendLog(level, message, source, options = {}) {
  if (!isShellPresent()) return
  queue.push({ level, message, source: source || null })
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
