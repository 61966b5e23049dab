// Minimal PNG reader for screenshots: 8-bit RGBA or RGB, not interlaced, every row filter.
import { inflateSync } from 'node:zlib'

function paeth(a, b, c) {
  const p = a + b - c
  const pa = Math.abs(p - a)
  const pb = Math.abs(p - b)
  const pc = Math.abs(p - c)
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c
}

export const PNG = {
  /** → { width, height, data } with data as RGBA bytes. */
  decode(buffer) {
    const buf = Buffer.from(buffer)
    let pos = 8
    let width = 0
    let height = 0
    let colourType = 0
    const idat = []
    while (pos < buf.length) {
      const length = buf.readUInt32BE(pos)
      const type = buf.toString('ascii', pos + 4, pos + 8)
      const body = buf.subarray(pos + 8, pos + 8 + length)
      if (type === 'IHDR') {
        width = body.readUInt32BE(0)
        height = body.readUInt32BE(4)
        if (body[8] !== 8 || body[12] !== 0) throw new Error('PNG: only 8-bit, non-interlaced')
        colourType = body[9]
      } else if (type === 'IDAT') idat.push(body)
      pos += 12 + length
    }
    const channels = colourType === 6 ? 4 : colourType === 2 ? 3 : 0
    if (!channels) throw new Error(`PNG: colour type ${colourType}`)
    const raw = inflateSync(Buffer.concat(idat))
    const stride = width * channels
    const rows = Buffer.alloc(stride * height)
    for (let y = 0; y < height; y++) {
      const filter = raw[y * (stride + 1)]
      const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1))
      for (let x = 0; x < stride; x++) {
        const a = x >= channels ? rows[y * stride + x - channels] : 0
        const b = y > 0 ? rows[(y - 1) * stride + x] : 0
        const c = x >= channels && y > 0 ? rows[(y - 1) * stride + x - channels] : 0
        const v = line[x]
        rows[y * stride + x] = (filter === 0 ? v : filter === 1 ? v + a : filter === 2 ? v + b : filter === 3 ? v + ((a + b) >> 1) : v + paeth(a, b, c)) & 0xff
      }
    }
    if (channels === 4) return { width, height, data: rows }
    const data = Buffer.alloc(width * height * 4)
    for (let i = 0; i < width * height; i++) {
      data[i * 4] = rows[i * 3]
      data[i * 4 + 1] = rows[i * 3 + 1]
      data[i * 4 + 2] = rows[i * 3 + 2]
      data[i * 4 + 3] = 255
    }
    return { width, height, data }
  },
}
