// Small glTF fixtures built in code: a box mesh, optionally with an animation whose x
// translation equals the frame number (so a cut clip shows which frames it kept).
import { BoxGeometry } from 'three'
import { GLTFLoader } from 'three/examples/jsm/loaders/GLTFLoader.js'

const pad4 = (n) => (n + 3) & ~3

/**
 * A GLB file as bytes. material: 'standard' | 'unlit' | 'clearcoat' | 'none';
 * frames: number of animation frames at 30 fps (0 for no animation); color: linear RGB 0..1;
 * size: edge length of the box.
 */
export function makeBoxGlb({ material = 'standard', frames = 0, color = [0.2, 0.4, 0.6], size = 1 } = {}) {
  const box = new BoxGeometry(size, size, size).toNonIndexed()
  const positions = new Float32Array(box.attributes.position.array)
  const normals = new Float32Array(box.attributes.normal.array)
  const chunks = [positions, normals]
  const accessors = [
    { bufferView: 0, componentType: 5126, count: positions.length / 3, type: 'VEC3', min: [-size / 2, -size / 2, -size / 2], max: [size / 2, size / 2, size / 2] },
    { bufferView: 1, componentType: 5126, count: normals.length / 3, type: 'VEC3' },
  ]
  const bufferViews = []
  const extensionsUsed = []
  const json = {
    asset: { version: '2.0' },
    scene: 0,
    scenes: [{ nodes: [0] }],
    nodes: [{ name: 'Part001', mesh: 0 }],
    meshes: [{ primitives: [{ attributes: { POSITION: 0, NORMAL: 1 } }] }],
    accessors,
    bufferViews,
    buffers: [],
  }
  if (material !== 'none') {
    const m = { pbrMetallicRoughness: { baseColorFactor: [...color, 1], metallicFactor: 0.2, roughnessFactor: 0.4 } }
    if (material === 'unlit') {
      m.extensions = { KHR_materials_unlit: {} }
      extensionsUsed.push('KHR_materials_unlit')
    }
    if (material === 'clearcoat') {
      m.extensions = { KHR_materials_clearcoat: { clearcoatFactor: 1 } }
      extensionsUsed.push('KHR_materials_clearcoat')
    }
    json.materials = [m]
    json.meshes[0].primitives[0].material = 0
  }
  if (frames > 0) {
    const times = new Float32Array(frames + 1)
    const values = new Float32Array((frames + 1) * 3)
    for (let f = 0; f <= frames; f++) {
      times[f] = f / 30
      values[f * 3] = f
    }
    chunks.push(times, values)
    accessors.push(
      { bufferView: 2, componentType: 5126, count: times.length, type: 'SCALAR', min: [0], max: [frames / 30] },
      { bufferView: 3, componentType: 5126, count: times.length, type: 'VEC3' },
    )
    json.animations = [
      { name: 'Take', samplers: [{ input: 2, output: 3 }], channels: [{ sampler: 0, target: { node: 0, path: 'translation' } }] },
    ]
  }
  if (extensionsUsed.length) json.extensionsUsed = extensionsUsed

  let offset = 0
  for (const c of chunks) {
    bufferViews.push({ buffer: 0, byteOffset: offset, byteLength: c.byteLength })
    offset += pad4(c.byteLength)
  }
  json.buffers.push({ byteLength: offset })
  const bin = new Uint8Array(offset)
  let at = 0
  for (const c of chunks) {
    bin.set(new Uint8Array(c.buffer, c.byteOffset, c.byteLength), at)
    at += pad4(c.byteLength)
  }
  const jsonBytes = new TextEncoder().encode(JSON.stringify(json))
  const jsonLength = pad4(jsonBytes.length)
  const total = 12 + 8 + jsonLength + 8 + bin.length
  const out = new Uint8Array(total)
  const view = new DataView(out.buffer)
  view.setUint32(0, 0x46546c67, true)
  view.setUint32(4, 2, true)
  view.setUint32(8, total, true)
  view.setUint32(12, jsonLength, true)
  view.setUint32(16, 0x4e4f534a, true)
  out.fill(0x20, 20, 20 + jsonLength)
  out.set(jsonBytes, 20)
  view.setUint32(20 + jsonLength, bin.length, true)
  view.setUint32(24 + jsonLength, 0x004e4942, true)
  out.set(bin, 28 + jsonLength)
  return out
}

/** Parses GLB bytes with the real loader. */
export function parseGlb(bytes) {
  const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength)
  return new Promise((resolve, reject) => new GLTFLoader().parse(buffer, '', resolve, reject))
}

/**
 * A stand-in for GLTFLoader.loadAsync: serves the files of a URL → bytes map (object URLs too,
 * from the blobs handed to URL.createObjectURL), counts fetches per URL, refuses the rest.
 */
export function fakeGltfLoader(files = {}) {
  const fetches = new Map()
  const blobs = new Map()
  let nextBlob = 0
  const gates = new Map()
  return {
    fetches,
    blobs,
    files,
    /** Holds loads of a URL until the returned function is called. */
    hold(url) {
      let release
      const gate = new Promise((r) => (release = r))
      gates.set(url, gate)
      return () => {
        gates.delete(url)
        release()
      }
    },
    createObjectURL(blob) {
      const url = `blob:test/${++nextBlob}`
      blobs.set(url, blob)
      return url
    },
    async loadAsync(url) {
      fetches.set(url, (fetches.get(url) || 0) + 1)
      if (gates.has(url)) await gates.get(url)
      if (blobs.has(url)) return parseGlb(new Uint8Array(await blobs.get(url).arrayBuffer()))
      if (!(url in files)) throw new Error(`refused: ${url}`)
      return parseGlb(files[url])
    },
  }
}
