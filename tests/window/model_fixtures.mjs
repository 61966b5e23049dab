// Writes the model files the window suite shows, made here from the UI's own fixtures: a box
// in every accepted form (FBX as ASCII and as binary), a textured self-contained .gltf, a .gltf
// with its buffer in a file beside it, and two broken files.
// usage: node tests/window/model_fixtures.mjs <directory>
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { deflateSync } from 'node:zlib'
import { makeBoxGlb, makeBoxGltf, makeBoxObj, makeBoxFbx } from '../../ui/tests/three/fixtures.js'

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c >>> 0
})
const crc32 = (buf) => {
  let c = 0xffffffff
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}
function chunk(type, body) {
  const out = Buffer.alloc(12 + body.length)
  out.writeUInt32BE(body.length, 0)
  out.write(type, 4, 'ascii')
  body.copy(out, 8)
  out.writeUInt32BE(crc32(out.subarray(4, 8 + body.length)), 8 + body.length)
  return out
}

/** An RGB PNG of a two-colour checkerboard, `cells` × `cells` squares of 4 px. */
function checkerPng(cells, a, b) {
  const size = cells * 4
  const rows = []
  for (let y = 0; y < size; y++) {
    const row = Buffer.alloc(1 + size * 3)
    for (let x = 0; x < size; x++) row.set(((x >> 2) + (y >> 2)) % 2 ? a : b, 1 + x * 3)
    rows.push(row)
  }
  const header = Buffer.alloc(13)
  header.writeUInt32BE(size, 0)
  header.writeUInt32BE(size, 4)
  header[8] = 8
  header[9] = 2
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 13, 10, 26, 10]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ])
}

const dir = process.argv[2]
mkdirSync(dir, { recursive: true })
const png = 'data:image/png;base64,' + checkerPng(4, [20, 120, 220], [250, 200, 40]).toString('base64')
const split = makeBoxGltf({ bufferFile: 'split.bin', size: 2.5 })
const glb = makeBoxGlb({ size: 2.5, color: [0.8, 0.25, 0.05] })
const files = {
  'box.glb': glb,
  'box.gltf': makeBoxGltf({ size: 2.5, color: [1, 1, 1], image: png }),
  'split.gltf': split.gltf,
  'split.bin': split.bin,
  'box.obj': makeBoxObj({ size: 2.5 }),
  'box.fbx': makeBoxFbx({ size: 2.5, color: [0.1, 0.6, 0.2] }),
  'box-binary.fbx': makeBoxFbx({ size: 2.5, color: [0.15, 0.3, 0.8], binary: true }),
  'cut.glb': glb.slice(0, Math.floor(glb.length / 2)),
  'note.glb': new TextEncoder().encode('这不是模型文件\n'),
}
for (const [name, bytes] of Object.entries(files)) writeFileSync(join(dir, name), bytes)
console.log(Object.keys(files).join(' '))
