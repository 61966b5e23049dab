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
import { FileLoader, LoaderUtils } from 'three'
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

function isGlb(data) {
  return typeof data !== 'string' && data?.byteLength >= 4 && new DataView(data).getUint32(0, true) === GLB_MAGIC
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
 * GLTFLoader behind a check of the document: one that refers to files beside it is refused
 * with separateFilesMessage naming those files.
 */
export class SingleFileGltfLoader {
  constructor(manager) {
    this.files = new FileLoader(manager).setResponseType('arraybuffer')
    this.gltf = new GLTFLoader(manager)
  }

  async loadAsync(url) {
    const data = await this.files.loadAsync(url)
    return this.parseAsync(data, LoaderUtils.extractUrlBase(url))
  }

  parseAsync(data, path = '') {
    const json = gltfDocument(data)
    const external = json ? externalResources(json) : []
    if (external.length) return Promise.reject(new ModelFileError(separateFilesMessage(external)))
    return this.gltf.parseAsync(data, path)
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

const FACTORIES = {
  gltf: () => new SingleFileGltfLoader(),
  obj: () => new OBJLoader(),
  fbx: () => new FBXLoader(),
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
