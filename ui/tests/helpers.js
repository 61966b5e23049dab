import { vi } from 'vitest'

/**
 * Fresh copies of the UI modules with a fake core behind the bridge. Module-level caches and
 * queues start empty for every test.
 */
export async function loadWithCore(handlers = {}, { shell = true } = {}) {
  vi.resetModules()
  if (shell) window.__LMV__ = { shell: true }
  else delete window.__LMV__
  const { createFakeCore } = await import('../src/bridge/fakeCore.js')
  const bridge = await import('../src/bridge/index.js')
  const core = createFakeCore(handlers)
  bridge.setTransport(core.fetch)
  const client = await import('../src/api/commandClient.js')
  const forwarder = await import('../src/api/frontendLogForwarder.js')
  return { core, bridge, client, forwarder }
}

/** Silences the modules' diagnostic console output in a test. */
export function quietConsole() {
  for (const m of ['log', 'info', 'warn', 'error', 'debug']) vi.spyOn(console, m).mockImplementation(() => {})
}
