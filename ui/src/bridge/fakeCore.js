// A stand-in for the native core behind the ipc: carrier, for tests and UI-only browser runs.
// Each handler takes the decoded argument object and returns the result (or a promise of it);
// throwing a string (or an Error) answers the call as a failed command with that text.

// One parameter of a content type ("name=value"), undefined when it is absent.
const typeParam = (type, name) => (type.match(new RegExp(`${name}=([^;]*)`)) || [])[1]

// The argument object of a body with bytes beside its JSON text, each byte value a Uint8Array.
function binaryArgs(type, all, staged) {
  const param = (name) => typeParam(type, name) || ''
  const jsonLength = Number(param('json'))
  const json = all.subarray(0, jsonLength)
  const args = JSON.parse(new TextDecoder().decode(json))
  let from = jsonLength
  for (const place of param('binary').split(',').filter(Boolean)) {
    const [at, length, id] = place.split(':')
    const before = new TextDecoder().decode(json.subarray(0, Number(at)))
    const key = JSON.parse(before.match(/("(?:[^"\\]|\\.)*")\s*:\s*$/)[1])
    if (id) {
      args[key] = staged.get(id)
      staged.delete(id)
    } else {
      args[key] = all.slice(from, from + Number(length))
      from += Number(length)
    }
  }
  return args
}

export function createFakeCore(handlers = {}) {
  const calls = []
  const staged = new Map()  // byte values sent ahead in pieces

  async function fakeFetch(url, init = {}) {
    const cmd = decodeURIComponent(String(url).replace(/^ipc:\/\/localhost\//, ''))
    const type = String(init.headers?.['Content-Type'] || '')
    if (type.startsWith('application/x-lmv-piece')) {
      const param = (name) => typeParam(type, name)
      const id = param('id')
      if (!staged.has(id)) staged.set(id, new Uint8Array(Number(param('total'))))
      staged.get(id).set(init.body, Number(param('offset')))
      return reply(200, null)
    }
    let args
    if (typeof init.body === 'string') args = init.body === '' ? {} : JSON.parse(init.body)
    else if (type.startsWith('application/x-lmv-args'))
      args = binaryArgs(type, init.body, staged)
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
