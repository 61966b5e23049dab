// The page's only road to the native core. The window carries commands over the custom
// ipc: scheme (one POST per call, the argument object as JSON body) and serves local files
// over the asset: scheme; video and audio come from the window's loopback media origin
// instead, since the engine's players cannot read a custom scheme. Everything the UI needs
// from the shell goes through this module, so tests and the browser smoke run swap the
// transport for a fake core.

const IPC_BASE = 'ipc://localhost/'

let transport = null

/** Replaces the fetch used for commands (tests, fake core); null restores the page's fetch. */
export function setTransport(fetchLike) {
  transport = fetchLike || null
}

function currentFetch() {
  if (transport) return transport
  return (...a) => globalThis.fetch(...a)
}

/** True when the page runs inside the application window rather than a plain browser. */
export function isShellPresent() {
  if (typeof window === 'undefined') return false
  const marker = window.__LMV__
  if (marker && marker.shell === true) return true
  return window.location?.protocol === 'app:'
}

function isBytes(v) {
  return v instanceof ArrayBuffer || ArrayBuffer.isView(v)
}

async function readErrorText(response) {
  const text = await response.text()
  // The core answers a failure with the error as a JSON string; keep anything else as it came.
  try {
    const parsed = JSON.parse(text)
    if (typeof parsed === 'string') return parsed
  } catch {
    /* not JSON: the raw body is the message */
  }
  return text || `${response.status} ${response.statusText || ''}`.trim()
}

async function readResult(response) {
  const type = (response.headers?.get?.('Content-Type') || '').toLowerCase()
  if (type.startsWith('application/octet-stream')) {
    return new Uint8Array(await response.arrayBuffer())
  }
  const text = await response.text()
  if (text === '') return null
  return JSON.parse(text)
}

const BINARY_ARGS = 'application/x-lmv-args'

const isBlob = (v) => typeof Blob !== 'undefined' && v instanceof Blob

const isBinary = (v) => isBytes(v) || isBlob(v)

const byteLength = (v) => (isBlob(v) ? v.size : v.byteLength)

// The bytes of an ArrayBuffer or a typed array as a Uint8Array over the same memory.
const byteView = (v) => (v instanceof ArrayBuffer ? new Uint8Array(v) : new Uint8Array(v.buffer, v.byteOffset, v.byteLength))

// Copies a Blob's bytes into `into` at `at` piece by piece, so no second whole copy is made.
async function copyBlob(blob, into, at) {
  if (typeof blob.stream !== 'function') {
    const all = new Uint8Array(await blob.arrayBuffer())
    into.set(all, at)
    return at + all.length
  }
  const reader = blob.stream().getReader()
  for (;;) {
    const { done, value } = await reader.read()
    if (done) return at
    into.set(value, at)
    at += value.length
  }
}

/**
 * An argument object whose top-level values include bytes (a typed array, an ArrayBuffer or a
 * Blob such as a File) travels as its JSON text followed by those bytes as they are: the text
 * holds "[]" where each stands, and the content type says where and how long each is. The core
 * reads it as the same object with the bytes as lists of numbers, without the 3.6 bytes of text
 * per byte (and the memory of building them) that the list form costs. The body is one byte
 * buffer (the window's engine cannot send a Blob to the ipc: scheme), filled once. Values named
 * in `sentBefore` (key -> id) went ahead in pieces and are only named. Resolves to null when
 * `args` holds no bytes.
 */
export async function binaryArgsBody(args, sentBefore = {}) {
  if (!args || typeof args !== 'object' || Array.isArray(args) || isBinary(args)) return null
  const keys = Object.keys(args).filter((k) => isBinary(args[k]))
  if (!keys.length) return null
  const rest = {}
  for (const k of Object.keys(args)) if (!keys.includes(k)) rest[k] = args[k]
  const restText = JSON.stringify(rest)
  const enc = new TextEncoder()
  let text = '{'
  const places = []
  keys.forEach((k, i) => {
    if (i) text += ','
    text += JSON.stringify(k) + ':'
    const id = sentBefore[k] ? `:${sentBefore[k]}` : ''
    places.push(`${enc.encode(text).length}:${byteLength(args[k])}${id}`)
    text += '[]'
  })
  text += restText === '{}' ? '}' : ',' + restText.slice(1)
  const json = enc.encode(text)
  const inline = keys.filter((k) => !sentBefore[k])
  const total = inline.reduce((n, k) => n + byteLength(args[k]), json.length)
  const body = new Uint8Array(total)
  body.set(json, 0)
  let at = json.length
  for (const k of inline) {
    const v = args[k]
    const end = at + byteLength(v)
    if (isBlob(v)) at = await copyBlob(v, body, at)
    else {
      body.set(byteView(v), at)
      at = end
    }
    if (at !== end) throw new Error(`${k}: the file could not be read whole`)
  }
  return { type: `${BINARY_ARGS}; json=${json.length}; binary=${places.join(',')}`, body }
}

// The window's engine keeps several copies of a request body on its way to the core, so a large
// byte value goes ahead in pieces of this size and the call only names it.
export const PIECE_BYTES = 4 * 1024 * 1024

async function pieceOf(value, from, to) {
  if (isBlob(value)) return new Uint8Array(await value.slice(from, to).arrayBuffer())
  return byteView(value).subarray(from, to)
}

async function sendInPieces(url, value) {
  const id = Array.from(crypto.getRandomValues(new Uint8Array(12)), (b) => b.toString(16).padStart(2, '0')).join('')
  const total = byteLength(value)
  for (let offset = 0; offset < total; offset += PIECE_BYTES) {
    const piece = await pieceOf(value, offset, Math.min(total, offset + PIECE_BYTES))
    if (piece.length !== Math.min(PIECE_BYTES, total - offset)) throw new Error('the file could not be read whole')
    const response = await currentFetch()(url, {
      method: 'POST',
      body: piece,
      headers: { 'Content-Type': `application/x-lmv-piece; id=${id}; offset=${offset}; total=${total}` },
    })
    if (response.status < 200 || response.status >= 300) throw await readErrorText(response)
  }
  return id
}

/**
 * Calls a command by name. Resolves with the command's JSON result; rejects with the
 * command's error text (a plain string), unchanged.
 * A byte buffer as `args` travels as a raw body instead of JSON; bytes as top-level values of
 * `args` travel beside its JSON text (binaryArgsBody).
 */
export async function invoke(cmd, args, options = {}) {
  const raw = isBytes(args)
  const url = IPC_BASE + encodeURIComponent(cmd)
  const sentBefore = {}
  if (!raw && args && typeof args === 'object' && !Array.isArray(args)) {
    for (const [k, v] of Object.entries(args))
      if (isBinary(v) && byteLength(v) > PIECE_BYTES) sentBefore[k] = await sendInPieces(url, v)
  }
  const binary = raw ? null : await binaryArgsBody(args, sentBefore)
  const headers = {
    'Content-Type': raw ? 'application/octet-stream' : binary ? binary.type : 'application/json',
    ...(options.headers || {}),
  }
  const response = await currentFetch()(url, {
    method: 'POST',
    body: raw ? args : binary ? binary.body : JSON.stringify(args ?? {}),
    headers,
  })
  if (response.status < 200 || response.status >= 300) {
    throw await readErrorText(response)
  }
  return readResult(response)
}

// What <video> and <audio> play: these go to the media origin.
const MEDIA_EXTENSIONS = new Set([
  'mp4', 'm4v', 'mov', 'webm', 'mkv', 'ogv', 'avi',
  'mp3', 'wav', 'ogg', 'oga', 'opus', 'm4a', 'aac', 'flac',
])

/** True for a path or URL whose file name ends in a video or audio extension (any letter case). */
export function isMediaPath(path) {
  const name = String(path ?? '').split(/[?#]/)[0].split(/[\\/]/).pop()
  const dot = name.lastIndexOf('.')
  return dot > 0 && MEDIA_EXTENSIONS.has(name.slice(dot + 1).toLowerCase())
}

/**
 * The window's media origin with this start's token ("http://127.0.0.1:<port>/<token>"), or
 * null outside the window (or when the window could not open one).
 */
export function mediaBase() {
  if (typeof window === 'undefined') return null
  const base = window.__LMV__?.media
  return typeof base === 'string' && /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]+$/.test(base) ? base : null
}

/**
 * The URL under which the shell serves a local file. The URL's path is the file's absolute
 * path with each component percent-encoded, so "/home/a b.png" becomes
 * "asset://localhost/home/a%20b.png" and "C:/x.png" becomes "asset://localhost/C%3A/x.png".
 * A video or audio file asked for under "asset" comes from the media origin when the window
 * has one: "/home/a b.mp4" becomes "http://127.0.0.1:<port>/<token>/home/a%20b.mp4".
 */
export function convertFileSrc(filePath, protocol = 'asset') {
  const path = String(filePath).replace(/^\/+/, '')
  const encoded = path.split('/').map(encodeURIComponent).join('/')
  const media = protocol === 'asset' && isMediaPath(path) ? mediaBase() : null
  if (media) return `${media}/${encoded}`
  return `${protocol}://localhost/${encoded}`
}

// ---- built-in command groups of the shell ----

/** File dialog, open: one path, a list of paths, or null when cancelled. */
export function open(options = {}) {
  return invoke('plugin:dialog|open', options)
}

/** File dialog, save: the chosen path or null when cancelled. */
export function save(options = {}) {
  return invoke('plugin:dialog|save', options)
}

/** The whole file as bytes. Rejects when the file is unreadable or outside the permitted scope. */
export async function readFile(path) {
  const result = await invoke('plugin:fs|read_file', { path })
  if (result instanceof Uint8Array) return result
  if (Array.isArray(result)) return Uint8Array.from(result)
  if (result instanceof ArrayBuffer) return new Uint8Array(result)
  throw new Error('read_file: unexpected result')
}

/** Writes the whole file; `data` is a byte buffer or a list of byte values. */
export function writeFile(path, data) {
  const bytes = data instanceof Uint8Array ? data : Uint8Array.from(data ?? [])
  return invoke('plugin:fs|write_file', { path, data: Array.from(bytes) })
}

/** The application data directory of this application's identifier. */
export function appDataDir() {
  return invoke('plugin:path|resolve_directory', { directory: 'AppData' })
}
