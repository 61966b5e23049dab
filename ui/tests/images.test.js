import { describe, it, expect, beforeAll } from 'vitest'
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { inflateSync } from 'node:zlib'
import jpeg from 'jpeg-js'
import { generate, hdriName, HDRI_COUNT } from '../scripts/gen-images.mjs'
import { crc32 } from '../scripts/lib/png.mjs'

/** Reads a PNG back chunk by chunk, checking every CRC, and undoes filter type 0. */
function readPng(buf) {
  expect([...buf.subarray(0, 8)]).toEqual([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])
  let off = 8
  const chunks = {}
  while (off < buf.length) {
    const len = buf.readUInt32BE(off)
    const type = buf.toString('ascii', off + 4, off + 8)
    const data = buf.subarray(off + 8, off + 8 + len)
    expect(buf.readUInt32BE(off + 8 + len)).toBe(crc32(buf.subarray(off + 4, off + 8 + len)))
    chunks[type] = data
    off += 12 + len
  }
  const ihdr = chunks.IHDR
  const width = ihdr.readUInt32BE(0)
  const height = ihdr.readUInt32BE(4)
  const channels = { 2: 3, 6: 4 }[ihdr[9]]
  const raw = inflateSync(chunks.IDAT)
  const stride = width * channels
  const pixels = Buffer.alloc(stride * height)
  for (let y = 0; y < height; y++) {
    expect(raw[y * (stride + 1)]).toBe(0)
    raw.copy(pixels, y * stride, y * (stride + 1) + 1, (y + 1) * (stride + 1))
  }
  return { width, height, channels, bitDepth: ihdr[8], pixels, hasIend: 'IEND' in chunks }
}

/** Frame type and size from the start-of-frame marker. */
function jpegFrame(buf) {
  let off = 2
  while (off < buf.length) {
    const marker = buf.readUInt16BE(off)
    const len = buf.readUInt16BE(off + 2)
    if (marker >= 0xffc0 && marker <= 0xffcf && ![0xffc4, 0xffc8, 0xffcc].includes(marker)) {
      return { marker, height: buf.readUInt16BE(off + 5), width: buf.readUInt16BE(off + 7), components: buf[off + 9] }
    }
    off += 2 + len
  }
  return null
}

let dir
beforeAll(() => {
  dir = mkdtempSync(join(tmpdir(), 'lmv-images-'))
  generate(dir)
  return () => rmSync(dir, { recursive: true, force: true })
})

describe('generated pictures', () => {
  it('whitebg.png is a plain white 128×128 RGB PNG', () => {
    const png = readPng(readFileSync(join(dir, 'whitebg.png')))
    expect([png.width, png.height, png.channels, png.bitDepth, png.hasIend]).toEqual([128, 128, 3, 8, true])
    expect(png.pixels.every((b) => b === 255)).toBe(true)
  })

  it('code.png is a 300×300 RGBA PNG with dark finder squares in three corners', () => {
    const png = readPng(readFileSync(join(dir, 'code.png')))
    expect([png.width, png.height, png.channels]).toEqual([300, 300, 4])
    const at = (x, y) => png.pixels[(y * 300 + x) * 4]
    expect(at(5, 5)).toBe(255) // quiet zone
    expect([at(30, 30), at(269, 30), at(30, 269)]).toEqual([0, 0, 0]) // finder rings
  })

  it('the two SVG pictures are SVG documents', () => {
    for (const f of ['vite.svg', '播放.svg']) {
      expect(readFileSync(join(dir, f), 'utf8')).toMatch(/^<svg xmlns="http:\/\/www.w3.org\/2000\/svg"[\s\S]*<\/svg>\s*$/)
    }
  })

  it(`makes exactly ${HDRI_COUNT} environment maps, numbered without gaps`, () => {
    const names = readdirSync(join(dir, 'HDRIs')).sort()
    expect(names).toEqual(Array.from({ length: HDRI_COUNT }, (_, i) => hdriName(i + 1)))
    expect(names[0]).toBe('GSG_PRO_STUDIOS_METAL_001.jpg')
    expect(names[44]).toBe('GSG_PRO_STUDIOS_METAL_045.jpg')
  })

  it('every map is a 400×200 baseline colour JPEG: dark floor, brighter walls, visible lights, all different', () => {
    const seen = new Set()
    for (let i = 1; i <= HDRI_COUNT; i++) {
      const buf = readFileSync(join(dir, 'HDRIs', hdriName(i)))
      expect(jpegFrame(buf)).toEqual({ marker: 0xffc0, width: 400, height: 200, components: 3 })
      const img = jpeg.decode(buf, { useTArray: true })
      const luma = (x, y) => {
        const o = (y * 400 + x) * 4
        return 0.2126 * img.data[o] + 0.7152 * img.data[o + 1] + 0.0722 * img.data[o + 2]
      }
      let floor = 0
      let wall = 0
      let bright = 0
      for (let x = 0; x < 400; x++) {
        floor += luma(x, 190)
        wall += luma(x, 90)
        for (let y = 0; y < 100; y++) if (luma(x, y) > 240) bright++
      }
      expect(floor / 400).toBeLessThan(wall / 400)
      expect(bright).toBeGreaterThan(100)
      // Coarse fingerprint: where the bright pixels are.
      let sig = ''
      for (let gx = 0; gx < 20; gx++)
        for (let gy = 0; gy < 5; gy++) sig += luma(gx * 20 + 10, gy * 20 + 10) > 200 ? '1' : '0'
      seen.add(sig)
    }
    expect(seen.size).toBe(HDRI_COUNT)
  })
})
