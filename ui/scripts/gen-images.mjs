// Makes the pictures the page ships with into public/, from which the build copies them to
// dist/: the page icon, the white background, the contact QR picture, the play indicator and
// the 45 studio environment maps. Everything is drawn here; nothing is copied in.
import { mkdirSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import jpeg from 'jpeg-js'
import { encodePng } from './lib/png.mjs'
import { renderStudio, mulberry32 } from './lib/studio.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const outDir = process.argv[2] ? process.argv[2] : join(here, '..', 'public')

export const HDRI_COUNT = 45
export const hdriName = (i) => `GSG_PRO_STUDIOS_METAL_${String(i).padStart(3, '0')}.jpg`

const ICON_SVG = `<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32">
  <defs>
    <linearGradient id="g" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="#5fb8ff"/>
      <stop offset="1" stop-color="#3a5bd9"/>
    </linearGradient>
  </defs>
  <rect x="1" y="1" width="30" height="30" rx="7" fill="url(#g)"/>
  <path d="M9 7v18h14" fill="none" stroke="#fff" stroke-width="3.2" stroke-linecap="round" stroke-linejoin="round"/>
  <path d="M14 19l9-12" fill="none" stroke="#ffffff" stroke-opacity="0.75" stroke-width="2.4" stroke-linecap="round"/>
</svg>
`

const PLAY_SVG = `<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">
  <circle cx="32" cy="32" r="29" fill="#000000" fill-opacity="0.35" stroke="#ffffff" stroke-width="3"/>
  <path d="M26 20.5v23a1.5 1.5 0 0 0 2.3 1.27l18.4-11.5a1.5 1.5 0 0 0 0-2.54L28.3 19.23A1.5 1.5 0 0 0 26 20.5z" fill="#ffffff"/>
</svg>
`

function whiteBackground() {
  const size = 128
  return encodePng(size, size, 3, new Uint8Array(size * size * 3).fill(255))
}

/** A version-1 sized (21×21) QR-style picture: three finder squares, timing lines, seeded data. */
function qrPicture() {
  const n = 21
  const cell = 12
  const margin = 24
  const size = n * cell + 2 * margin // 300
  const dark = Array.from({ length: n }, () => new Array(n).fill(false))
  const reserved = Array.from({ length: n }, () => new Array(n).fill(false))
  const finder = (r0, c0) => {
    for (let r = -1; r <= 7; r++)
      for (let c = -1; c <= 7; c++) {
        const rr = r0 + r
        const cc = c0 + c
        if (rr < 0 || cc < 0 || rr >= n || cc >= n) continue
        reserved[rr][cc] = true
        const ring = Math.max(Math.abs(r - 3), Math.abs(c - 3))
        dark[rr][cc] = r >= 0 && r <= 6 && c >= 0 && c <= 6 && ring !== 2
      }
  }
  finder(0, 0)
  finder(0, n - 7)
  finder(n - 7, 0)
  for (let i = 8; i < n - 8; i++) {
    dark[6][i] = dark[i][6] = i % 2 === 0
    reserved[6][i] = reserved[i][6] = true
  }
  const rnd = mulberry32(20240611)
  for (let r = 0; r < n; r++)
    for (let c = 0; c < n; c++) if (!reserved[r][c]) dark[r][c] = rnd() < 0.5
  dark[n - 8][8] = true

  const px = new Uint8Array(size * size * 4)
  for (let y = 0; y < size; y++)
    for (let x = 0; x < size; x++) {
      const r = Math.floor((y - margin) / cell)
      const c = Math.floor((x - margin) / cell)
      const on = r >= 0 && c >= 0 && r < n && c < n && dark[r][c]
      const o = (y * size + x) * 4
      const v = on ? 0 : 255
      px[o] = px[o + 1] = px[o + 2] = v
      px[o + 3] = 255
    }
  return encodePng(size, size, 4, px)
}

function studioJpeg(index) {
  const width = 400
  const height = 200
  const data = renderStudio(index, width, height)
  return jpeg.encode({ data, width, height }, 90).data
}

export function generate(dir = outDir) {
  mkdirSync(join(dir, 'HDRIs'), { recursive: true })
  writeFileSync(join(dir, 'vite.svg'), ICON_SVG)
  writeFileSync(join(dir, '播放.svg'), PLAY_SVG)
  writeFileSync(join(dir, 'whitebg.png'), whiteBackground())
  writeFileSync(join(dir, 'code.png'), qrPicture())
  for (let i = 1; i <= HDRI_COUNT; i++) writeFileSync(join(dir, 'HDRIs', hdriName(i)), studioJpeg(i))
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const t0 = Date.now()
  generate()
  console.log(`gen-images: ${4 + HDRI_COUNT} pictures in ${outDir} (${Date.now() - t0} ms)`)
}
