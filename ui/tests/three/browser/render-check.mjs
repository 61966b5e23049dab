// Renders the exhibit scene in headless Chromium (software WebGL) and checks the canvas stays
// transparent where nothing is drawn after all passes. Not part of `npm test`:
//   node tests/three/browser/render-check.mjs [out-dir]
// Writes render-transparent.png (page background omitted) and render-on-blue.png.
import { build } from 'vite'
import { createServer } from 'node:http'
import { readFileSync, existsSync, mkdirSync } from 'node:fs'
import { join, dirname, extname, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'
import { PNG } from './png.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const ui = resolve(here, '../../..')
const outDir = resolve(process.argv[2] || join(ui, 'tests/three/browser/out'))
const dist = join(outDir, 'site')
mkdirSync(outDir, { recursive: true })

await build({
  root: here,
  base: './',
  publicDir: join(ui, 'public'),
  logLevel: 'warn',
  build: { outDir: dist, emptyOutDir: true, assetsInlineLimit: 0 },
})

const types = { '.html': 'text/html', '.js': 'text/javascript', '.jpg': 'image/jpeg', '.png': 'image/png', '.css': 'text/css' }
const server = createServer((req, res) => {
  const path = join(dist, decodeURIComponent(new URL(req.url, 'http://x').pathname))
  if (!existsSync(path) || !path.startsWith(dist)) {
    res.writeHead(404).end()
    return
  }
  res.writeHead(200, { 'Content-Type': types[extname(path)] || 'application/octet-stream' })
  res.end(readFileSync(existsSync(join(path, 'index.html')) ? join(path, 'index.html') : path))
})
await new Promise((r) => server.listen(0, '127.0.0.1', r))
const port = server.address().port

const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox'] })
let failed = false
try {
  const page = await browser.newPage({ viewport: { width: 850, height: 1200 } })
  page.on('console', (m) => console.log('[page]', m.text()))
  await page.goto(`http://127.0.0.1:${port}/index.html`)
  await page.waitForFunction(() => window.__ready || window.__error, null, { timeout: 60000 })
  const error = await page.evaluate(() => window.__error)
  if (error) throw new Error(error)
  const t0 = Date.now()
  const f0 = await page.evaluate(() => window.__frames || 0)
  await page.waitForFunction(() => (window.__frames || 0) >= 30, null, { timeout: 120000 })
  const f1 = await page.evaluate(() => window.__frames)
  console.log(`frames: ${f1 - f0} in ${Date.now() - t0} ms (${(((f1 - f0) * 1000) / (Date.now() - t0)).toFixed(1)} fps)`)

  const shot = await page.screenshot({ omitBackground: true, path: join(outDir, 'render-transparent.png') })
  const png = PNG.decode(shot)
  const alphaAt = (x, y) => png.data[(y * png.width + x) * 4 + 3]
  const corners = [alphaAt(5, 5), alphaAt(png.width - 5, 5), alphaAt(5, png.height - 5), alphaAt(png.width - 5, png.height - 5)]
  let opaque = 0
  for (let i = 3; i < png.data.length; i += 4) if (png.data[i] > 200) opaque++
  console.log(`corner alpha: ${corners.join(', ')}; opaque pixels: ${opaque} of ${png.width * png.height}`)
  // Around the bright sphere: drawn at its centre, transparent just outside it where bloom glows.
  const probe = await page.evaluate(() => window.__probe)
  const px = (x, y) => [...png.data.subarray((Math.round(y) * png.width + Math.round(x)) * 4, (Math.round(y) * png.width + Math.round(x)) * 4 + 4)]
  const inside = px(probe.x, probe.y)
  const halo = [8, 16, 32].map((d) => px(probe.x + probe.r + d, probe.y))
  console.log(`sphere centre RGBA ${inside.join(',')}; just outside (8/16/32 px): ${halo.map((p) => p.join(',')).join(' | ')}`)
  if (inside[3] < 200 || halo.some((p) => p[3] !== 0)) {
    console.error('FAIL: bloom changed the transparency around the bright sphere')
    failed = true
  }
  if (corners.some((a) => a !== 0)) {
    console.error('FAIL: the canvas is not transparent where nothing is drawn')
    failed = true
  }
  if (opaque === 0) {
    console.error('FAIL: nothing was drawn')
    failed = true
  }
  await page.evaluate(() => (document.body.style.background = '#2f6db5'))
  await page.waitForFunction((n) => window.__frames >= n, f1 + 2)
  await page.screenshot({ path: join(outDir, 'render-on-blue.png') })
} finally {
  await browser.close()
  server.close()
}
process.exit(failed ? 1 : 0)
