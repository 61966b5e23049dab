// Mirrors the page's console output into the native application log. Errors are sent at
// once (they are the lines an operator looks for after a crash); the rest is batched.

import { queueFrontendLog, formatConsoleArgs, consoleSourceTag, isShellPresent } from './frontendLogForwarder.js'

const LEVELS = {
  error: { level: 'ERROR', immediate: true },
  warn: { level: 'WARN', immediate: false },
  info: { level: 'INFO', immediate: false },
  log: { level: 'INFO', immediate: false },
  debug: { level: 'DEBUG', immediate: false },
}

let installed = false

export function installConsoleForwarding(target = console) {
  if (installed || !isShellPresent()) return false
  installed = true
  for (const [method, { level, immediate }] of Object.entries(LEVELS)) {
    const original = target[method]?.bind(target)
    if (!original) continue
    target[method] = (...args) => {
      original(...args)
      try {
        queueFrontendLog(level, formatConsoleArgs(args), consoleSourceTag(args), { immediate })
      } catch {
        // Forwarding must never break the caller's console call.
      }
    }
  }
  return true
}
