// UI-only smoke run of the built page in headless Chromium, served from a local origin with
// the application's content security policy, so a build that needs inline script, eval,
// data: pictures or another origin shows up here before it reaches the window.
// Usage: node scripts/smoke.mjs [screenshot-dir]   (needs /usr/bin/chromium and a built dist/)
import { createServer } from 'node:http'
import { readFile } from 'node:fs/promises'
import { existsSync } from 'node:fs'
import { join, extname, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const here = dirname(fileURLToPath(import.meta.url))
const dist = join(here, '..', 'dist')
const shots = process.argv[2] || null
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium'

const CSP =
  "default-src 'self' ipc: http://ipc.localhost; img-src 'self' asset: http://asset.localhost https://asset.localhost blob:; " +
  "media-src 'self' asset: http://asset.localhost https://asset.localhost blob:; " +
  "connect-src 'self' ipc: http://ipc.localhost http://asset.localhost https://asset.localhost blob:; " +
  "script-src 'self'; style-src 'self' 'unsafe-inline'"

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png', '.jpg': 'image/jpeg' }

if (!existsSync(join(dist, 'index.html'))) {
  console.error('smoke: build first (npm run build)')
  process.exit(2)
}
if (!existsSync(CHROMIUM)) {
  console.log(`smoke: skipped, no browser at ${CHROMIUM}`)
  process.exit(0)
}

const server = createServer(async (req, res) => {
  let path = decodeURIComponent(new URL(req.url, 'http://x').pathname)
  if (path === '/' || path === '') path = '/index.html'
  try {
    const body = await readFile(join(dist, path))
    const headers = { 'Content-Type': TYPES[extname(path)] || 'application/octet-stream' }
    if (path.endsWith('.html')) headers['Content-Security-Policy'] = CSP
    res.writeHead(200, headers).end(body)
  } catch {
    res.writeHead(404).end()
  }
})
await new Promise((r) => server.listen(0, '127.0.0.1', r))
const origin = `http://127.0.0.1:${server.address().port}`

const results = []
const check = (name, ok, detail = '') => {
  results.push(ok)
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${detail ? ' — ' + detail : ''}`)
}

const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] })
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } })
  const violations = []
  const pageErrors = []
  page.on('console', (m) => {
    if (/Content Security Policy|Refused to/i.test(m.text())) violations.push(m.text())
  })
  page.on('pageerror', (e) => pageErrors.push(String(e)))
  await page.exposeFunction('__smokeViolation', (v) => violations.push(v))
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__smokeViolation(`${e.violatedDirective} ${e.blockedURI}`),
    )
  })

  await page.goto(origin + '/', { waitUntil: 'networkidle' })
  check('"/" redirects to the main display', (await page.evaluate(() => location.hash)) === '#/main')
  check('the app mounted', (await page.locator('.screen-main').count()) === 1)
  check('page title', (await page.title()) === '产品展示')

  await page.keyboard.press('F4')
  await page.waitForSelector('.admin-menu', { timeout: 5000 })
  check('F4 opens the administration screen', (await page.evaluate(() => location.hash)) === '#/admin')
  const labels = await page.locator('.el-menu-item').allInnerTexts()
  check('six sections in order', labels.join(',') === '展品管理,资产库,背景管理,系统设置,系统日志,数据管理', labels.join(','))
  if (shots) await page.screenshot({ path: join(shots, 'admin.png') })

  await page.locator('.admin-collapse-btn').click()
  await page.waitForTimeout(400)
  const width = await page.locator('.admin-sidebar').evaluate((e) => e.getBoundingClientRect().width)
  check('collapsed sidebar is 64 px', Math.round(width) === 64, `${width}`)
  if (shots) await page.screenshot({ path: join(shots, 'admin-collapsed.png') })

  await page.locator('.admin-back-btn').click()
  await page.waitForSelector('.screen-main', { state: 'attached' })
  check('返回展示 leads to /main', (await page.evaluate(() => location.hash)) === '#/main')

  for (const pic of ['/vite.svg', '/whitebg.png', '/code.png', '/%E6%92%AD%E6%94%BE.svg', '/HDRIs/GSG_PRO_STUDIOS_METAL_039.jpg']) {
    const ok = await page.evaluate(
      (src) => new Promise((r) => { const i = new Image(); i.onload = () => r(i.naturalWidth > 0); i.onerror = () => r(false); i.src = src }),
      pic,
    )
    check(`picture ${pic} loads`, ok)
  }

  check('no security policy violation', violations.length === 0, violations.join(' | '))
  check('no uncaught page error', pageErrors.length === 0, pageErrors.join(' | '))
} finally {
  await browser.close()
  server.close()
}

const failed = results.filter((r) => !r).length
console.log(`smoke: ${results.length - failed} passed, ${failed} failed`)
process.exit(failed ? 1 : 0)
