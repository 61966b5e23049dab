// Loads the exhibits' models (.glb, .gltf, .obj, .fbx: the loader is chosen by the file's
// extension, see modelFormats.js), prepares each once for the display's lighting and keeps the
// three most recently used ones, so stepping between neighbouring exhibits does not load them
// again. Concurrent requests for one path share one load.
//
// useModelLoader(parent, { capacity = 3, loader?, loaders?, protect?, upload? }) → operations
// (`loader` stands for the glTF loader, `loaders` maps a form — 'gltf', 'obj', 'fbx' — to its
// loader; `upload(model)` is called with each newly prepared model, see uploadTextures):
//   load(path, { readFile, inShell, protectedModels, onLoad })  promise of the prepared model
//                         (attached to parent, hidden), null for an empty path; rejected with
//                         the loader's or the file reader's error, nothing cached then
//   preload(path, options) the same, to warm the cache
//   trimCache({ protectedModels })  evicts least recently used models beyond capacity, never a
//                         protected one, the active path's or one that protect() lists at
//                         the moment of the trim (also for loads that finish late)
//   setActivePath(path)   the path on screen (null for none); its entry becomes most recent
//   dispose()             forgets pending loads, releases every cached model
//   getters cache (Map path → { model }), pendingLoads (Map path → promise), activePath
// Each model carries userData.cachePath, userData.clips (its animation clips) and
// userData.restScale (the scale it was prepared at, which zoom returns to).
import { MeshStandardMaterial } from 'three'
import { createModelLoaders, modelFormat, modelBlobType, asLoadedModel, releaseBytes } from './modelFormats.js'

export const CACHE_CAPACITY = 3
export const MODEL_REST_SCALE = 0.9

// The three forms under which the asset protocol serves local files.
export const ASSET_URL_PREFIXES = ['http://asset.localhost/', 'https://asset.localhost/', 'asset://localhost/']

export function isAssetUrl(path) {
  const text = String(path ?? '')
  return ASSET_URL_PREFIXES.some((prefix) => text.startsWith(prefix))
}

/** A drive letter, a colon and a slash or backslash, or two leading backslashes. */
export function isWindowsAbsolutePath(path) {
  return /^[A-Za-z]:[\\/]/.test(String(path ?? '')) || String(path ?? '').startsWith('\\\\')
}

const backslashed = (p) => p.replace(/\//g, '\\')

/**
 * The file path behind an asset-protocol URL or a Windows absolute path, for reading it through
 * the shell. Windows paths get backslashes; the URL path of any other local file is its
 * absolute path, so it keeps (or regains) its leading "/".
 */
export function modelFilePath(path) {
  const text = String(path ?? '')
  if (!isAssetUrl(text)) return isWindowsAbsolutePath(text) ? backslashed(text) : text
  const prefix = ASSET_URL_PREFIXES.find((p) => text.startsWith(p))
  let rest = decodeURIComponent(text.slice(prefix.length))
  if (/^\/[A-Za-z]:/.test(rest)) rest = rest.slice(1)
  if (isWindowsAbsolutePath(rest) || /^[A-Za-z]:\//.test(rest)) return backslashed(rest)
  if (/^[A-Za-z]:/.test(rest)) return rest
  return rest.startsWith('/') ? rest : '/' + rest
}

// What a material that is not a standard one hands on to the standard material replacing it:
// its picture, transparency, sides and glow, so a textured or see-through scan keeps its look.
const CARRIED_MATERIAL_PROPERTIES = ['map', 'transparent', 'opacity', 'alphaTest', 'side', 'emissiveMap', 'emissiveIntensity']

/** A standard material standing in for an unlit, Lambert or Phong one. */
export function standardMaterialFrom(material) {
  const replacement = new MeshStandardMaterial({ color: material.color ? material.color.clone() : 0xcccccc })
  for (const key of CARRIED_MATERIAL_PROPERTIES) {
    if (material[key] !== undefined && material[key] !== null) replacement[key] = material[key]
  }
  if (material.emissive?.isColor) replacement.emissive.copy(material.emissive)
  replacement.depthWrite = true
  return replacement
}

const materialsOf = (mesh) => (Array.isArray(mesh.material) ? mesh.material : mesh.material ? [mesh.material] : [])

/** The textures among a material's property values. */
function texturesOf(material) {
  return Object.values(material || {}).filter((value) => value && value.isTexture)
}

const isImageBitmap = (data) => typeof ImageBitmap !== 'undefined' && data instanceof ImageBitmap

/**
 * Disposes each texture once and closes the decoded pictures behind them. glTF pictures arrive
 * as ImageBitmaps, which keep their pixels (64 MiB for a 4096 × 4096 map) until closed, however
 * long the engine takes to collect them; textures cloned from one picture share its source, so
 * a source is closed once, and not while a texture in `keep` still shows it.
 */
export function releaseTextures(textures, keep = []) {
  const keptSources = new Set()
  for (const t of keep) if (t?.source) keptSources.add(t.source)
  const sources = new Set()
  for (const texture of textures) {
    texture.dispose()
    if (texture.source && !keptSources.has(texture.source)) sources.add(texture.source)
  }
  for (const source of sources) {
    if (isImageBitmap(source.data)) source.data.close()
    source.data = null
  }
}

/**
 * Hands every picture of a model to the GPU now and closes the decoded copies: once uploaded
 * the GPU's copy is the one drawn, and the decoded one would double each cached model's
 * picture memory. The upload happens while the model loads (a preload warms it completely),
 * not in the first frame that shows it. Without a renderer nothing happens.
 */
export function uploadTextures(renderer, model) {
  if (typeof renderer?.initTexture !== 'function' || !model) return
  const textures = new Set()
  model.traverse((object) => {
    if (object.isMesh) for (const material of materialsOf(object)) for (const t of texturesOf(material)) textures.add(t)
  })
  const sources = new Set()
  for (const texture of textures) {
    if (!isImageBitmap(texture.source?.data)) continue
    renderer.initTexture(texture)
    sources.add(texture.source)
  }
  for (const source of sources) {
    source.data.close()
    source.data = null
  }
}

/** Positions, scales and re-materials a loaded glTF scene for the display. */
export function prepareModel(gltf, path) {
  const root = gltf.scene
  root.position.set(0, 0.5, 0)
  root.scale.setScalar(MODEL_REST_SCALE)
  const dropped = []
  root.traverse((object) => {
    if (!object.isMesh || !object.material) return
    const material = object.material
    if (Array.isArray(material)) {
      // A list has no colour of its own: one plain standard material stands in for it.
      dropped.push(...material)
      object.material = new MeshStandardMaterial({ color: 0xcccccc })
      return
    }
    material.depthWrite = true
    if (!material.isMeshStandardMaterial) {
      // The textures it hands on move to the replacement; the rest go with the old material.
      object.material = standardMaterialFrom(material)
      dropped.push(material)
    }
  })
  if (dropped.length) {
    // The pictures of a dropped material are decoded already and hold their memory until they
    // are closed; a picture that a kept material shows (here or on another mesh) stays.
    const kept = new Set()
    root.traverse((object) => {
      if (object.isMesh) for (const material of materialsOf(object)) for (const t of texturesOf(material)) kept.add(t)
    })
    const unused = new Set()
    for (const material of dropped) {
      for (const t of texturesOf(material)) if (!kept.has(t)) unused.add(t)
      material.dispose?.()
    }
    releaseTextures(unused, kept)
  }
  root.userData.cachePath = path
  root.userData.restScale = MODEL_REST_SCALE
  root.userData.clips = Array.isArray(gltf.animations) ? gltf.animations : []
  return root
}

/** The buffers behind a geometry's vertex data: attributes, morph targets and the index. */
function geometryBuffers(geometry, out) {
  const add = (attribute) => {
    const array = attribute?.isInterleavedBufferAttribute ? attribute.data?.array : attribute?.array
    if (array?.buffer) out.add(array.buffer)
  }
  add(geometry.index)
  for (const attribute of Object.values(geometry.attributes || {})) add(attribute)
  for (const list of Object.values(geometry.morphAttributes || {})) for (const attribute of list || []) add(attribute)
}

/**
 * Detaches a model and releases its geometries, materials and their textures (each once). The
 * vertex data goes back at once: a model leaves the cache long after it was loaded, so its
 * arrays would wait for a full collection, however many models came and went meanwhile.
 */
export function releaseModel(model) {
  if (!model) return
  model.parent?.remove(model)
  const textures = new Set()
  const materials = new Set()
  const buffers = new Set()
  model.traverse((object) => {
    if (!object.isMesh) return
    if (object.geometry) {
      object.geometry.dispose()
      geometryBuffers(object.geometry, buffers)
    }
    for (const material of materialsOf(object)) materials.add(material)
  })
  for (const buffer of buffers) releaseBytes(buffer)
  for (const material of materials) {
    for (const texture of texturesOf(material)) textures.add(texture)
    material.dispose()
  }
  releaseTextures(textures)
}

export function useModelLoader(parent, deps = {}) {
  const loaderFor = createModelLoaders(deps)
  const capacity = Number.isInteger(deps.capacity) && deps.capacity > 0 ? deps.capacity : CACHE_CAPACITY
  const protect = typeof deps.protect === 'function' ? deps.protect : () => []
  const upload = typeof deps.upload === 'function' ? deps.upload : () => {}
  const cache = new Map()
  const pendingLoads = new Map()
  let activePath = null
  let generation = 0

  // The form comes from the model's own path: an object URL made for its bytes has no extension.
  async function loadUrl(url, path) {
    const format = modelFormat(path)
    return asLoadedModel(format, await loaderFor(format).loadAsync(url))
  }

  async function loadThroughMemory(path, readFile) {
    const bytes = await readFile(modelFilePath(path))
    const url = URL.createObjectURL(new Blob([bytes], { type: modelBlobType(path) }))
    try {
      return await loadUrl(url, path)
    } finally {
      URL.revokeObjectURL(url)
    }
  }

  async function fetchModel(path, options) {
    const canRead = options.inShell === true && typeof options.readFile === 'function'
    if (isAssetUrl(path)) {
      try {
        return await loadUrl(path, path)
      } catch (error) {
        if (!canRead) throw error
        console.warn('[useModelLoader] 直连加载失败，回退 Blob:', error)
        return loadThroughMemory(path, options.readFile)
      }
    }
    if (isWindowsAbsolutePath(path) && canRead) return loadThroughMemory(path, options.readFile)
    return loadUrl(path, path)
  }

  function touch(path) {
    const entry = cache.get(path)
    if (!entry) return null
    cache.delete(path)
    cache.set(path, entry)
    return entry
  }

  async function startLoad(path, options) {
    const started = generation
    const gltf = await fetchModel(path, options)
    const model = prepareModel(gltf, path)
    if (started !== generation) {
      // The loader was disposed meanwhile: nothing may reach the scene any more.
      releaseModel(model)
      return null
    }
    upload(model)
    parent.add(model)
    model.visible = false
    cache.set(path, { model })
    // The model just loaded is what the caller asked for: it is never the one evicted.
    trimCache({ protectedModels: [...(options.protectedModels || []), model] })
    if (typeof options.onLoad === 'function') options.onLoad(model)
    return model
  }

  function load(path, options = {}) {
    if (!path) return Promise.resolve(null)
    const key = String(path)
    const entry = touch(key)
    if (entry) {
      if (entry.model.parent !== parent) parent.add(entry.model)
      return Promise.resolve(entry.model)
    }
    if (pendingLoads.has(key)) return pendingLoads.get(key)
    const promise = startLoad(key, options).finally(() => {
      if (pendingLoads.get(key) === promise) pendingLoads.delete(key)
    })
    pendingLoads.set(key, promise)
    return promise
  }

  const preload = (path, options = {}) => load(path, options)

  function trimCache(options = {}) {
    const protectedSet = new Set([...(options.protectedModels || []), ...(protect() || [])])
    for (const { model } of cache.values()) {
      if (activePath !== null && model.userData.cachePath === activePath) protectedSet.add(model)
    }
    while (cache.size > capacity) {
      let victim = null
      for (const [key, { model }] of cache) {
        if (!protectedSet.has(model)) {
          victim = key
          break
        }
      }
      if (victim === null) break
      const { model } = cache.get(victim)
      cache.delete(victim)
      releaseModel(model)
    }
  }

  function setActivePath(path) {
    activePath = path ? String(path) : null
    if (activePath !== null) touch(activePath)
  }

  function dispose() {
    generation += 1
    pendingLoads.clear()
    for (const { model } of cache.values()) releaseModel(model)
    cache.clear()
    activePath = null
  }

  return {
    load,
    preload,
    trimCache,
    setActivePath,
    dispose,
    get cache() {
      return cache
    },
    get pendingLoads() {
      return pendingLoads
    },
    get activePath() {
      return activePath
    },
  }
}
