// The model forms the exhibit forms accept (.glb, .gltf, .obj, .fbx) and the three.js loader
// that reads each. The form is told by the file's extension; a path without a known one (an
// object URL, for instance) is read as glTF, which takes both the binary and the JSON form.
//
// Every loader yields the same shape, { scene, animations }, so the model loader prepares,
// caches and releases all forms alike.
//
// An upload stores one file. A glTF whose buffers or images are separate files (a .gltf beside
// its .bin, now and then a .glb naming a picture) can therefore never be shown as made; it is
// refused before anything else is fetched, with a message that names those files.
import { LoaderUtils } from 'three'
import { GLTFLoader } from 'three/examples/jsm/loaders/GLTFLoader.js'
import { OBJLoader } from 'three/examples/jsm/loaders/OBJLoader.js'
import { FBXLoader } from 'three/examples/jsm/loaders/FBXLoader.js'

/** The lower-case extension of the file a path or URL names ('' when it has none). */
export function modelExtension(path) {
  let text = String(path ?? '')
  if (/^(blob|data):/i.test(text)) return ''
  text = text.replace(/[?#].*$/, '')
  try {
    // Asset URLs may carry the path's own slashes percent-encoded.
    text = decodeURIComponent(text)
  } catch {
    /* a stray "%" stays as it is */
  }
  const name = text.split(/[\\/]/).pop() || ''
  const dot = name.lastIndexOf('.')
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : ''
}

/** 'obj', 'fbx' or 'gltf' (everything else, .glb included). */
export function modelFormat(path) {
  const ext = modelExtension(path)
  return ext === 'obj' || ext === 'fbx' ? ext : 'gltf'
}

const BLOB_TYPES = { glb: 'model/gltf-binary', gltf: 'model/gltf+json', obj: 'model/obj', fbx: 'application/octet-stream' }

/** The type of the blob that carries a model's bytes when it is read through the shell. */
export function modelBlobType(path) {
  return BLOB_TYPES[modelExtension(path)] || 'model/gltf-binary'
}

/** The URIs of a glTF document's buffers and images that are not embedded as data: URIs. */
export function externalResources(json) {
  const out = []
  for (const list of [json?.buffers, json?.images]) {
    if (!Array.isArray(list)) continue
    for (const entry of list) {
      const uri = entry?.uri
      if (typeof uri === 'string' && uri !== '' && !/^data:/i.test(uri)) out.push(uri)
    }
  }
  return out
}

/**
 * A model refused for a reason of the display's own. Its message is written for the screen; any
 * other load failure carries the loader's or the browser's words, which are for the log only.
 */
export class ModelFileError extends Error {
  constructor(message) {
    super(message)
    this.name = 'ModelFileError'
  }
}

/** Why a glTF that refers to the files `names` cannot be shown. */
export const separateFilesMessage = (names) =>
  `模型引用了单独的文件（${names.join(', ')}），单个模型文件无法显示，请改用数据全部内嵌的 .glb 或 .gltf`

const GLB_MAGIC = 0x46546c67 // "glTF"

const GLB_JSON_CHUNK = 0x4e4f534a // "JSON"

const GLB_BIN_CHUNK = 0x004e4942 // "BIN\0"

function isGlb(data) {
  return typeof data !== 'string' && data?.byteLength >= 4 && new DataView(data).getUint32(0, true) === GLB_MAGIC
}

/**
 * Where a well-formed GLB keeps its binary chunk: { offset, length } in `data`, or null (no such
 * chunk, or a container the glTF loader should judge in its own words).
 */
export function glbBinaryChunk(data) {
  if (!isGlb(data) || data.byteLength < 20) return null
  const view = new DataView(data)
  if (view.getUint32(4, true) !== 2) return null
  const end = Math.min(view.getUint32(8, true), data.byteLength)
  let at = 12
  let seenJson = false
  while (at + 8 <= end) {
    const length = view.getUint32(at, true)
    const type = view.getUint32(at + 4, true)
    at += 8
    if (at + length > end) return null
    if (type === GLB_JSON_CHUNK) seenJson = true
    else if (type === GLB_BIN_CHUNK && seenJson) return { offset: at, length }
    at += length
  }
  return null
}

/** The glTF document of a .gltf text or of a GLB's JSON chunk; null when there is none to read. */
function gltfDocument(data) {
  try {
    if (typeof data === 'string') return JSON.parse(data)
    if (!isGlb(data)) return JSON.parse(new TextDecoder().decode(data))
    const view = new DataView(data)
    if (data.byteLength < 20 || view.getUint32(16, true) !== GLB_JSON_CHUNK) return null
    const length = view.getUint32(12, true)
    if (20 + length > data.byteLength) return null
    return JSON.parse(new TextDecoder().decode(new Uint8Array(data, 20, length)))
  } catch {
    // Not JSON: the glTF loader reports it in its own words.
    return null
  }
}

/**
 * A URL's bytes in one buffer. The file loader of three.js reads the body piece by piece to
 * report progress and then joins the pieces, so every model left its bytes behind two more
 * times for the collector; nobody watches a model's progress here.
 */
export async function fetchBytes(url) {
  const response = await fetch(url)
  // Some engines answer 0 for local files that they did read.
  if (!response.ok && response.status !== 0) {
    throw new Error(`fetch for "${response.url || url}" responded with ${response.status}: ${response.statusText}`)
  }
  return response.arrayBuffer()
}

/**
 * Hands a buffer's memory back at once, for bytes nothing reads any more (a model's file once
 * parsed: the parse copied out what the model keeps). Left to the collector, a model's bytes
 * outlived the young-generation collections that ran while it loaded and waited for a full
 * one, which on a machine with much memory comes only every few dozen loads: the display's
 * memory rose and fell by hundreds of MiB. Where the engine cannot detach a buffer
 * (ArrayBuffer.prototype.transfer) it stays the collector's, as before.
 */
export function releaseBytes(buffer) {
  if (buffer instanceof ArrayBuffer && buffer.byteLength > 0 && typeof buffer.transfer === 'function') buffer.transfer(0)
}

/** Every buffer view that a part of a glTF document names (accessors, sparse data, extensions). */
function bufferViewsNamed(node, out = new Set()) {
  if (Array.isArray(node)) for (const v of node) bufferViewsNamed(v, out)
  else if (node && typeof node === 'object') {
    for (const [key, v] of Object.entries(node)) {
      if (key === 'bufferView' && Number.isInteger(v)) out.add(v)
      else bufferViewsNamed(v, out)
    }
  }
  return out
}

/**
 * The buffer views of a GLB's binary chunk, cut straight from the file's bytes. The glTF
 * loader would first copy the whole chunk and then each view out of that copy; a picture's
 * view is only wrapped (the picture's blob copies it anyway). Whatever else asks for the
 * chunk itself still gets a copy of it, as before. Registered once; `take()` hands over the
 * chunk of the parse being set up (the loader makes its plugins synchronously in parse).
 */
function glbChunkPlugin(take) {
  return (parser) => {
    const chunk = take()
    const json = parser.json
    const name = 'LMV_glb_chunk_views'
    if (!chunk || json.buffers?.[0] === undefined || json.buffers[0].uri !== undefined) return { name }
    const { data, offset, length } = chunk
    // Offsets within the chunk, limited to it as slicing a copy of it would be.
    const range = (def) => {
      const begin = Math.min(def.byteOffset || 0, length)
      return [offset + begin, offset + Math.max(begin, Math.min((def.byteOffset || 0) + (def.byteLength || 0), length))]
    }
    const loadBuffer = parser.loadBuffer.bind(parser)
    parser.loadBuffer = (index) => (index === 0 ? Promise.resolve(data.slice(offset, offset + length)) : loadBuffer(index))
    const byImage = new Set((json.images || []).map((i) => i.bufferView))
    const byOthers = bufferViewsNamed({ ...json, images: undefined })
    return {
      name,
      loadBufferView(index) {
        const def = json.bufferViews?.[index]
        if (!def || (def.buffer ?? 0) !== 0) return null
        const [start, end] = range(def)
        if (byImage.has(index) && !byOthers.has(index)) return Promise.resolve(new Uint8Array(data, start, end - start))
        return Promise.resolve(data.slice(start, end))
      },
    }
  }
}

/**
 * GLTFLoader behind a check of the document: one that refers to files beside it is refused
 * with separateFilesMessage naming those files.
 */
export class SingleFileGltfLoader {
  constructor(manager) {
    this.gltf = new GLTFLoader(manager)
    this.nextChunk = null
    this.gltf.register(
      glbChunkPlugin(() => {
        const chunk = this.nextChunk
        this.nextChunk = null
        return chunk
      }),
    )
  }

  async loadAsync(url) {
    const data = await fetchBytes(url)
    const gltf = await this.parseAsync(data, LoaderUtils.extractUrlBase(url))
    // Only after a whole parse: a failed one may still have parts reading the file.
    releaseBytes(data)
    return gltf
  }

  parseAsync(data, path = '') {
    const json = gltfDocument(data)
    const external = json ? externalResources(json) : []
    if (external.length) return Promise.reject(new ModelFileError(separateFilesMessage(external)))
    const chunk = json && glbBinaryChunk(data)
    if (!chunk) return this.gltf.parseAsync(data, path)
    // The document as read above, and the chunk's views served from `data` itself.
    this.nextChunk = { data, ...chunk }
    try {
      return this.gltf.parseAsync(json, path)
    } finally {
      this.nextChunk = null
    }
  }
}

export const NOTHING_TO_SHOW_MESSAGE = '模型文件中没有可显示的内容'

const drawable = (root) => {
  let found = false
  root?.traverse?.((o) => {
    if (o.isMesh || o.isLine || o.isPoints) found = true
  })
  return found
}

/**
 * The loader's result in the shape every form shares. A file that parses to nothing drawable
 * fails: OBJ has no signature, so any text (or a picture renamed .obj) parses to an empty root.
 */
export function asLoadedModel(format, result) {
  // OBJLoader and FBXLoader return the scene root itself; FBX keeps its clips on it.
  const loaded = format === 'gltf' ? result : { scene: result, animations: Array.isArray(result?.animations) ? result.animations : [] }
  if (!drawable(loaded?.scene)) throw new ModelFileError(NOTHING_TO_SHOW_MESSAGE)
  return loaded
}

/** A three.js loader whose file is fetched whole (fetchBytes) and handed to its own parse. */
function wholeFileLoader(loader, asText = false) {
  return {
    async loadAsync(url) {
      const bytes = await fetchBytes(url)
      const result = loader.parse(asText ? new TextDecoder().decode(bytes) : bytes, LoaderUtils.extractUrlBase(url))
      // The parse is synchronous and copies what the model keeps (FBX pictures go into blobs).
      releaseBytes(bytes)
      return result
    },
  }
}

const FACTORIES = {
  gltf: () => new SingleFileGltfLoader(),
  obj: () => wholeFileLoader(new OBJLoader(), true),
  fbx: () => wholeFileLoader(new FBXLoader()),
}

/**
 * One loader per form, made when first needed. `given` may supply any of them (tests); a
 * `loader` alone stands for the glTF one.
 */
export function createModelLoaders(given = {}) {
  const made = { ...(given.loaders || {}) }
  if (given.loader && !made.gltf) made.gltf = given.loader
  return (format) => {
    if (!made[format]) made[format] = FACTORIES[format]()
    return made[format]
  }
}
