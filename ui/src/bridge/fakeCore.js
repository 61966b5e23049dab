// A stand-in for the native core behind the ipc: carrier, for tests and UI-only browser runs.
// Each handler takes the decoded argument object and returns the result (or a promise of it);
// throwing a string (or an Error) answers the call as a failed command with that text.

export function createFakeCore(handlers = {}) {
  const calls = []

  async function fakeFetch(url, init = {}) {
    const cmd = decodeURIComponent(String(url).replace(/^ipc:\/\/localhost\//, ''))
    let args
    if (typeof init.body === 'string') args = init.body === '' ? {} : JSON.parse(init.body)
    else args = init.body
    calls.push({ cmd, args })
    const handler = handlers[cmd]
    if (!handler) return reply(500, `unknown command ${cmd}`)
    try {
      const value = await handler(args)
      if (value instanceof Uint8Array) {
        return new Response(value, { status: 200, headers: { 'Content-Type': 'application/octet-stream' } })
      }
      return reply(200, value === undefined ? null : value)
    } catch (e) {
      return reply(400, typeof e === 'string' ? e : String(e?.message ?? e))
    }
  }

  function reply(status, value) {
    return new Response(JSON.stringify(value), {
      status,
      headers: { 'Content-Type': 'application/json' },
    })
  }

  return {
    fetch: fakeFetch,
    calls,
    handlers,
    /** Names of the commands called so far, in order. */
    names: () => calls.map((c) => c.cmd),
  }
}
