// Small model fixtures built in code: a box mesh as GLB, .gltf (embedded or with a separate
// buffer file), OBJ and ASCII FBX; the glTF and FBX ones optionally with an animation whose x
// translation equals the frame number (so a cut clip shows which frames it kept).
import { BoxGeometry } from 'three'
import { GLTFLoader } from 'three/examples/jsm/loaders/GLTFLoader.js'
import { OBJLoader } from 'three/examples/jsm/loaders/OBJLoader.js'
import { FBXLoader } from 'three/examples/jsm/loaders/FBXLoader.js'
import { SingleFileGltfLoader } from '../../src/three/modelFormats.js'

const pad4 = (n) => (n + 3) & ~3

/**
 * The glTF document of a box and its one binary buffer. material: 'standard' | 'unlit' |
 * 'clearcoat' | 'none'; frames: number of animation frames at 30 fps (0 for no animation);
 * color: linear RGB 0..1; size: edge length of the box; image: URI of a base-colour picture.
 */
function boxGltf({ material = 'standard', frames = 0, color = [0.2, 0.4, 0.6], size = 1, image = null } = {}) {
  const box = new BoxGeometry(size, size, size).toNonIndexed()
  const positions = new Float32Array(box.attributes.position.array)
  const normals = new Float32Array(box.attributes.normal.array)
  const uvs = new Float32Array(box.attributes.uv.array)
  const chunks = [positions, normals, uvs]
  const accessors = [
    { bufferView: 0, componentType: 5126, count: positions.length / 3, type: 'VEC3', min: [-size / 2, -size / 2, -size / 2], max: [size / 2, size / 2, size / 2] },
    { bufferView: 1, componentType: 5126, count: normals.length / 3, type: 'VEC3' },
    { bufferView: 2, componentType: 5126, count: uvs.length / 2, type: 'VEC2' },
  ]
  const bufferViews = []
  const extensionsUsed = []
  const json = {
    asset: { version: '2.0' },
    scene: 0,
    scenes: [{ nodes: [0] }],
    nodes: [{ name: 'Part001', mesh: 0 }],
    meshes: [{ primitives: [{ attributes: { POSITION: 0, NORMAL: 1, TEXCOORD_0: 2 } }] }],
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
    if (image) {
      json.images = [{ uri: image }]
      json.textures = [{ source: 0 }]
      m.pbrMetallicRoughness.baseColorTexture = { index: 0 }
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
      { bufferView: 3, componentType: 5126, count: times.length, type: 'SCALAR', min: [0], max: [frames / 30] },
      { bufferView: 4, componentType: 5126, count: times.length, type: 'VEC3' },
    )
    json.animations = [
      { name: 'Take', samplers: [{ input: 3, output: 4 }], channels: [{ sampler: 0, target: { node: 0, path: 'translation' } }] },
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
  return { json, bin }
}

/** A GLB file of a box as bytes (options as for boxGltf). */
export function makeBoxGlb(options = {}) {
  const { json, bin } = boxGltf(options)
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

/**
 * A .gltf document of a box as bytes: its buffer embedded as a data: URI, or, with `bufferFile`,
 * named as a file beside it (returned as `bin`). Other options as for boxGltf.
 */
export function makeBoxGltf({ bufferFile = null, ...options } = {}) {
  const { json, bin } = boxGltf(options)
  json.buffers[0].uri = bufferFile ?? 'data:application/octet-stream;base64,' + Buffer.from(bin).toString('base64')
  const text = new TextEncoder().encode(JSON.stringify(json))
  return bufferFile ? { gltf: text, bin } : text
}

/** A Wavefront OBJ text of a box (positions, normals, triangles), as bytes. */
export function makeBoxObj({ size = 1 } = {}) {
  const box = new BoxGeometry(size, size, size).toNonIndexed()
  const p = box.attributes.position.array
  const n = box.attributes.normal.array
  const lines = ['# box', 'o Box']
  for (let i = 0; i < p.length; i += 3) lines.push(`v ${p[i]} ${p[i + 1]} ${p[i + 2]}`)
  for (let i = 0; i < n.length; i += 3) lines.push(`vn ${n[i]} ${n[i + 1]} ${n[i + 2]}`)
  for (let v = 1; v <= p.length / 3; v += 3) lines.push(`f ${v}//${v} ${v + 1}//${v + 1} ${v + 2}//${v + 2}`)
  return new TextEncoder().encode(lines.join('\n') + '\n')
}

/**
 * An ASCII FBX 7.4 file of a box as bytes: one mesh with normals, a Phong material of the
 * given colour, and the model that joins them. frames > 0 adds an animation of that many frames
 * at 30 fps moving the box along x.
 */
export function makeBoxFbx({ size = 1, color = [0.8, 0.2, 0.1], frames = 0 } = {}) {
  const box = new BoxGeometry(size, size, size).toNonIndexed()
  const p = Array.from(box.attributes.position.array)
  const n = Array.from(box.attributes.normal.array)
  const count = p.length / 3
  // A polygon's last index is stored as −(index + 1).
  const indices = []
  for (let v = 0; v < count; v += 3) indices.push(v, v + 1, -(v + 2) - 1)
  const list = (a) => a.map((x) => String(Math.round(x * 1e6) / 1e6)).join(',')
  const T = '\t'
  const lines = [
    '; FBX 7.4.0 project file',
    'FBXHeaderExtension:  {',
    `${T}FBXHeaderVersion: 1003`,
    `${T}FBXVersion: 7400`,
    '}',
    'GlobalSettings:  {',
    `${T}Version: 1000`,
    `${T}Properties70:  {`,
    `${T}${T}P: "UpAxis", "int", "Integer", "",1`,
    `${T}${T}P: "UpAxisSign", "int", "Integer", "",1`,
    `${T}${T}P: "FrontAxis", "int", "Integer", "",2`,
    `${T}${T}P: "FrontAxisSign", "int", "Integer", "",1`,
    `${T}${T}P: "CoordAxis", "int", "Integer", "",0`,
    `${T}${T}P: "CoordAxisSign", "int", "Integer", "",1`,
    `${T}${T}P: "UnitScaleFactor", "double", "Number", "",1`,
    `${T}${T}P: "TimeMode", "enum", "", "",6`,
    `${T}}`,
    '}',
    'Objects:  {',
    `${T}Geometry: 1000, "Geometry::Box", "Mesh" {`,
    `${T}${T}Vertices: *${p.length} {`,
    `${T}${T}${T}a: ${list(p)}`,
    `${T}${T}}`,
    `${T}${T}PolygonVertexIndex: *${indices.length} {`,
    `${T}${T}${T}a: ${indices.join(',')}`,
    `${T}${T}}`,
    `${T}${T}GeometryVersion: 124`,
    `${T}${T}LayerElementNormal: 0 {`,
    `${T}${T}${T}Version: 101`,
    `${T}${T}${T}Name: ""`,
    `${T}${T}${T}MappingInformationType: "ByPolygonVertex"`,
    `${T}${T}${T}ReferenceInformationType: "Direct"`,
    `${T}${T}${T}Normals: *${n.length} {`,
    `${T}${T}${T}${T}a: ${list(n)}`,
    `${T}${T}${T}}`,
    `${T}${T}}`,
    `${T}${T}Layer: 0 {`,
    `${T}${T}${T}Version: 100`,
    `${T}${T}${T}LayerElement:  {`,
    `${T}${T}${T}${T}Type: "LayerElementNormal"`,
    `${T}${T}${T}${T}TypedIndex: 0`,
    `${T}${T}${T}}`,
    `${T}${T}}`,
    `${T}}`,
    `${T}Model: 2000, "Model::Box", "Mesh" {`,
    `${T}${T}Version: 232`,
    `${T}${T}Properties70:  {`,
    `${T}${T}${T}P: "Lcl Translation", "Lcl Translation", "", "A",0,0,0`,
    `${T}${T}}`,
    `${T}${T}Shading: T`,
    `${T}}`,
    `${T}Material: 3000, "Material::Paint", "" {`,
    `${T}${T}Version: 102`,
    `${T}${T}ShadingModel: "phong"`,
    `${T}${T}Properties70:  {`,
    `${T}${T}${T}P: "DiffuseColor", "Color", "", "A",${list(color)}`,
    `${T}${T}}`,
    `${T}}`,
  ]
  const connections = ['C: "OO",2000,0', 'C: "OO",1000,2000', 'C: "OO",3000,2000']
  if (frames > 0) {
    // FBX time: 46186158000 ticks per second.
    const tick = 46186158000
    const times = []
    const xs = []
    for (let f = 0; f <= frames; f++) {
      times.push(Math.round((f / 30) * tick))
      xs.push(f)
    }
    lines.push(
      `${T}AnimationStack: 4000, "AnimStack::Take", "" {`,
      `${T}}`,
      `${T}AnimationLayer: 4001, "AnimLayer::Base", "" {`,
      `${T}}`,
      `${T}AnimationCurveNode: 4002, "AnimCurveNode::T", "" {`,
      `${T}${T}Properties70:  {`,
      `${T}${T}${T}P: "d|X", "Number", "", "A",0`,
      `${T}${T}${T}P: "d|Y", "Number", "", "A",0`,
      `${T}${T}${T}P: "d|Z", "Number", "", "A",0`,
      `${T}${T}}`,
      `${T}}`,
      `${T}AnimationCurve: 4003, "AnimCurve::", "" {`,
      `${T}${T}Default: 0`,
      `${T}${T}KeyVer: 4009`,
      `${T}${T}KeyTime: *${times.length} {`,
      `${T}${T}${T}a: ${times.join(',')}`,
      `${T}${T}}`,
      `${T}${T}KeyValueFloat: *${xs.length} {`,
      `${T}${T}${T}a: ${xs.join(',')}`,
      `${T}${T}}`,
      `${T}}`,
    )
    connections.push(
      'C: "OO",4001,4000',
      'C: "OO",4002,4001',
      'C: "OP",4002,2000, "Lcl Translation"',
      'C: "OP",4003,4002, "d|X"',
    )
  }
  lines.push('}', 'Connections:  {', ...connections.map((c) => T + c), '}')
  return new TextEncoder().encode(lines.join('\n') + '\n')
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

/**
 * Stand-ins for the three form loaders over one URL → bytes map (object URLs too): each reads
 * the bytes as the real loader would fetch them and parses them with the real parser. `used`
 * lists [form, url] per load.
 */
export function fakeModelLoaders(files = {}) {
  const blobs = new Map()
  const used = []
  let nextBlob = 0
  const bytesOf = async (url) => {
    if (blobs.has(url)) return new Uint8Array(await blobs.get(url).arrayBuffer())
    if (!(url in files)) throw new Error(`refused: ${url}`)
    return files[url]
  }
  // A copy in this realm's ArrayBuffer, as a fetch in the page would give.
  const buffer = (b) => {
    const out = new ArrayBuffer(b.byteLength)
    new Uint8Array(out).set(b)
    return out
  }
  const form = (name, parse) => ({
    async loadAsync(url) {
      used.push([name, url])
      return parse(await bytesOf(url))
    },
  })
  return {
    files,
    blobs,
    used,
    createObjectURL(blob) {
      const url = `blob:test/${++nextBlob}`
      blobs.set(url, blob)
      return url
    },
    loaders: {
      gltf: form('gltf', (b) => new SingleFileGltfLoader().parseAsync(buffer(b), '')),
      obj: form('obj', (b) => new OBJLoader().parse(new TextDecoder().decode(b))),
      fbx: form('fbx', (b) => new FBXLoader().parse(buffer(b), '')),
    },
  }
}
