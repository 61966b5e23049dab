// Small model fixtures built in code: a box mesh as GLB, .gltf (embedded or with a separate
// buffer file), OBJ and FBX (ASCII or binary); the glTF and FBX ones optionally with an
// animation whose x translation equals the frame number (so a cut clip shows which frames it
// kept).
import { BoxGeometry } from 'three'
import { GLTFLoader } from 'three/examples/jsm/loaders/GLTFLoader.js'
import { OBJLoader } from 'three/examples/jsm/loaders/OBJLoader.js'
import { FBXLoader } from 'three/examples/jsm/loaders/FBXLoader.js'
import { SingleFileGltfLoader } from '../../src/three/modelFormats.js'

const pad4 = (n) => (n + 3) & ~3

/**
 * The glTF document of a box and its one binary buffer. material: 'standard' | 'unlit' |
 * 'clearcoat' | 'none'; frames: number of animation frames at 30 fps (0 for no animation);
 * color: linear RGB 0..1; size: edge length of the box; image: URI of a base-colour picture;
 * markers: number of empty child nodes "Mark000", "Mark001", … spread over a sphere around the
 * box, for annotation points to hang on.
 */
function boxGltf({ material = 'standard', frames = 0, color = [0.2, 0.4, 0.6], size = 1, image = null, markers = 0 } = {}) {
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
  if (markers > 0) {
    json.nodes[0].children = []
    for (let i = 0; i < markers; i++) {
      // A Fibonacci sphere: evenly spread, so every side of the box carries some.
      const y = 1 - (2 * (i + 0.5)) / markers
      const r = Math.sqrt(1 - y * y)
      const a = i * 2.399963
      json.nodes[0].children.push(json.nodes.length)
      json.nodes.push({ name: 'Mark' + String(i).padStart(3, '0'), translation: [r * Math.cos(a) * size * 0.6, y * size * 0.6, r * Math.sin(a) * size * 0.6] })
    }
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

// ---- FBX: one node tree, written as ASCII or binary FBX 7.4 ----
// A node is [name, properties, children or null]; a property is [type, value] with the binary
// format's type codes: I int32, L int64, D double, S string, C bool, and arrays i, l, d, f. A
// node without nested nodes (null) is a property line in ASCII; one with a list of them, even
// an empty one, is a block.
const leaf = (name, ...props) => [name, props, null]
const I = (v) => ['I', v]
const L = (v) => ['L', v]
const D = (v) => ['D', v]
const S = (v) => ['S', v]
const P = (name, type, label, flags, ...values) => leaf('P', S(name), S(type), S(label), S(flags), ...values)

function boxFbxTree({ size, color, frames }) {
  const box = new BoxGeometry(size, size, size).toNonIndexed()
  const positions = Array.from(box.attributes.position.array)
  const normals = Array.from(box.attributes.normal.array)
  // A polygon's last index is stored as −(index + 1).
  const indices = []
  for (let v = 0; v < positions.length / 3; v += 3) indices.push(v, v + 1, -(v + 2) - 1)
  const objects = [
    ['Geometry', [L(1000), S('Geometry::Box'), S('Mesh')], [
      leaf('Vertices', ['d', positions]),
      leaf('PolygonVertexIndex', ['i', indices]),
      leaf('GeometryVersion', I(124)),
      ['LayerElementNormal', [I(0)], [
        leaf('Version', I(101)),
        leaf('Name', S('')),
        leaf('MappingInformationType', S('ByPolygonVertex')),
        leaf('ReferenceInformationType', S('Direct')),
        leaf('Normals', ['d', normals]),
      ]],
      ['Layer', [I(0)], [
        leaf('Version', I(100)),
        ['LayerElement', [], [leaf('Type', S('LayerElementNormal')), leaf('TypedIndex', I(0))]],
      ]],
    ]],
    ['Model', [L(2000), S('Model::Box'), S('Mesh')], [
      leaf('Version', I(232)),
      ['Properties70', [], [P('Lcl Translation', 'Lcl Translation', '', 'A', D(0), D(0), D(0))]],
      leaf('Shading', ['C', true]),
    ]],
    ['Material', [L(3000), S('Material::Paint'), S('')], [
      leaf('Version', I(102)),
      leaf('ShadingModel', S('phong')),
      ['Properties70', [], [P('DiffuseColor', 'Color', '', 'A', ...color.map(D))]],
    ]],
  ]
  const connections = [['OO', 2000, 0], ['OO', 1000, 2000], ['OO', 3000, 2000]]
  if (frames > 0) {
    // FBX time: 46186158000 ticks per second.
    const times = []
    const xs = []
    for (let f = 0; f <= frames; f++) {
      times.push(Math.round((f / 30) * 46186158000))
      xs.push(f)
    }
    objects.push(
      ['AnimationStack', [L(4000), S('AnimStack::Take'), S('')], []],
      ['AnimationLayer', [L(4001), S('AnimLayer::Base'), S('')], []],
      ['AnimationCurveNode', [L(4002), S('AnimCurveNode::T'), S('')], [
        ['Properties70', [], [P('d|X', 'Number', '', 'A', D(0)), P('d|Y', 'Number', '', 'A', D(0)), P('d|Z', 'Number', '', 'A', D(0))]],
      ]],
      ['AnimationCurve', [L(4003), S('AnimCurve::'), S('')], [
        leaf('Default', D(0)),
        leaf('KeyVer', I(4009)),
        leaf('KeyTime', ['l', times]),
        leaf('KeyValueFloat', ['f', xs]),
      ]],
    )
    connections.push(['OO', 4001, 4000], ['OO', 4002, 4001], ['OP', 4002, 2000, 'Lcl Translation'], ['OP', 4003, 4002, 'd|X'])
  }
  const settings = [['UpAxis', 1], ['UpAxisSign', 1], ['FrontAxis', 2], ['FrontAxisSign', 1], ['CoordAxis', 0], ['CoordAxisSign', 1]]
  return [
    ['FBXHeaderExtension', [], [leaf('FBXHeaderVersion', I(1003)), leaf('FBXVersion', I(7400))]],
    ['GlobalSettings', [], [
      leaf('Version', I(1000)),
      ['Properties70', [], [
        ...settings.map(([n, v]) => P(n, 'int', 'Integer', '', I(v))),
        P('UnitScaleFactor', 'double', 'Number', '', D(1)),
        P('TimeMode', 'enum', '', '', I(6)),
      ]],
    ]],
    ['Objects', [], objects],
    ['Connections', [], connections.map(([kind, a, b, prop]) => leaf('C', S(kind), L(a), L(b), ...(prop ? [S(prop)] : [])))],
  ]
}

const fbxNumber = (x) => String(Math.round(x * 1e6) / 1e6)

function asciiFbx(nodes) {
  const out = ['; FBX 7.4.0 project file']
  const value = ([type, v]) => (type === 'S' ? `"${v}"` : type === 'C' ? (v ? 'T' : 'F') : fbxNumber(v))
  const write = (node, depth) => {
    const [name, props, children] = node
    const tabs = '\t'.repeat(depth)
    if (props.length === 1 && Array.isArray(props[0][1])) {
      const list = props[0][1]
      out.push(`${tabs}${name}: *${list.length} {`, `${tabs}\ta: ${list.map(fbxNumber).join(',')}`, `${tabs}}`)
      return
    }
    // Quoted texts are set apart by ", ", numbers follow with a bare "," (as FBX writers do, and
    // as the reader splits a P line).
    const list = props.map((p, k) => (k && p[0] === 'S' && props[k - 1][0] === 'S' ? ' ' : '') + value(p)).join(',')
    const head = `${tabs}${name}: ${list}`
    if (children === null) {
      out.push(head)
      return
    }
    out.push(`${head} {`)
    for (const c of children) write(c, depth + 1)
    out.push(`${tabs}}`)
  }
  for (const n of nodes) write(n, 0)
  return new TextEncoder().encode(out.join('\n') + '\n')
}

function binaryFbx(nodes) {
  const parts = []
  let size = 0
  const push = (bytes) => {
    parts.push(bytes)
    size += bytes.length
  }
  const scalar = (n, set) => {
    const b = new Uint8Array(n)
    set(new DataView(b.buffer))
    return b
  }
  const u32 = (v) => scalar(4, (d) => d.setUint32(0, v, true))
  const property = ([type, v]) => {
    const code = new TextEncoder().encode(type)
    if (type === 'I') return [code, scalar(4, (d) => d.setInt32(0, v, true))]
    if (type === 'L') return [code, scalar(8, (d) => d.setBigInt64(0, BigInt(v), true))]
    if (type === 'D') return [code, scalar(8, (d) => d.setFloat64(0, v, true))]
    if (type === 'C') return [code, new Uint8Array([v ? 1 : 0])]
    if (type === 'S') {
      // Binary files name an object "Name\0\x01Class" where ASCII ones write "Class::Name".
      const text = new TextEncoder().encode(v.replace(/^(\w+)::(.*)$/s, '$2\u0000\u0001$1'))
      return [code, u32(text.length), text]
    }
    const width = { i: 4, l: 8, d: 8, f: 4 }[type]
    const data = scalar(v.length * width, (d) =>
      v.forEach((x, k) => {
        if (type === 'i') d.setInt32(k * width, x, true)
        else if (type === 'l') d.setBigInt64(k * width, BigInt(x), true)
        else if (type === 'd') d.setFloat64(k * width, x, true)
        else d.setFloat32(k * width, x, true)
      }),
    )
    return [code, u32(v.length), u32(0), u32(data.length), data]
  }
  const NULL_RECORD = new Uint8Array(13)
  // A record: end offset, property count, property bytes, name, properties, nested records.
  const write = ([name, props, nested]) => {
    const children = nested || []
    const nameBytes = new TextEncoder().encode(name)
    const propBytes = props.flatMap(property)
    const propLength = propBytes.reduce((n, b) => n + b.length, 0)
    const header = new Uint8Array(13 + nameBytes.length)
    const at = size
    push(header)
    propBytes.forEach(push)
    for (const c of children) write(c)
    if (children.length) push(NULL_RECORD)
    const view = new DataView(header.buffer)
    view.setUint32(0, size, true)
    view.setUint32(4, props.length, true)
    view.setUint32(8, propLength, true)
    header[12] = nameBytes.length
    header.set(nameBytes, 13)
    return at
  }
  const magic = new TextEncoder().encode('Kaydara FBX Binary  \0')
  push(magic)
  push(new Uint8Array([0x1a, 0x00]))
  push(u32(7400))
  for (const n of nodes) write(n)
  push(NULL_RECORD)
  // The footer: readers stop 160 bytes (plus alignment) before the end.
  push(new Uint8Array(176))
  const out = new Uint8Array(size)
  let offset = 0
  for (const p of parts) {
    out.set(p, offset)
    offset += p.length
  }
  return out
}

/**
 * An FBX 7.4 file of a box as bytes, ASCII or (with `binary`) binary: one mesh with normals, a
 * Phong material of the given colour and the model that joins them; frames > 0 adds an
 * animation of that many frames at 30 fps moving the box along x.
 */
export function makeBoxFbx({ size = 1, color = [0.8, 0.2, 0.1], frames = 0, binary = false } = {}) {
  const tree = boxFbxTree({ size, color, frames })
  return binary ? binaryFbx(tree) : asciiFbx(tree)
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
