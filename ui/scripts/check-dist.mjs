// Checks the built page against what the application window admits: one module script and one
// style sheet from "/assets/", no inline script, no eval-style code, every picture present.
// Run after `vite build`; exits non-zero with the reasons when the output would not load.
import { readFileSync, readdirSync, statSync, existsSync } from 'node:fs'
import { join, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { HDRI_COUNT, hdriName } from './gen-images.mjs'

const dist = process.argv[2] || join(dirname(fileURLToPath(import.meta.url)), '..', 'dist')
const problems = []
const fail = (msg) => problems.push(msg)

const html = readFileSync(join(dist, 'index.html'), 'utf8')
if (!/<html lang="zh-CN">/.test(html)) fail('index.html: html lang is not zh-CN')
if (!/<meta charset="UTF-8"\s*\/?>/.test(html)) fail('index.html: charset meta missing')
if ((html.match(/<meta name="viewport"/g) || []).length !== 2) fail('index.html: expected two viewport metas')
if (!/<link rel="icon" type="image\/svg\+xml" href="\/vite.svg"\s*\/?>/.test(html)) fail('index.html: icon link missing')
if (!/<title>产品展示<\/title>/.test(html)) fail('index.html: title missing')
if (!/<body>\s*<div id="app"><\/div>\s*<\/body>/.test(html)) fail('index.html: body must hold only the empty div#app')
if (/https?:\/\//.test(html)) fail('index.html: refers to an http(s) address')

const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)]
if (scripts.length !== 1) fail(`index.html: expected one script element, found ${scripts.length}`)
for (const [, attrs, body] of scripts) {
  if (body.trim() !== '') fail('index.html: inline script')
  if (!/type="module"/.test(attrs) || !/\bcrossorigin\b/.test(attrs) || !/src="\/assets\/[^"]+\.js"/.test(attrs))
    fail(`index.html: script is not a cross-origin module from /assets/: ${attrs}`)
}
if (!/<link rel="stylesheet" crossorigin href="\/assets\/[^"]+\.css">/.test(html)) fail('index.html: style sheet link missing')
if (/<style\b/.test(html)) fail('index.html: inline style element')

const assets = readdirSync(join(dist, 'assets'))
const js = assets.filter((f) => f.endsWith('.js'))
const css = assets.filter((f) => f.endsWith('.css'))
if (js.length !== 1) fail(`assets: expected one script file, found ${js.length}`)
if (css.length !== 1) fail(`assets: expected one style sheet, found ${css.length}`)
for (const f of js) {
  if (!html.includes(`/assets/${f}`)) fail(`assets: ${f} is not the page's script`)
  const code = readFileSync(join(dist, 'assets', f), 'utf8')
  if (/\bnew Function\s*\(/.test(code)) fail(`${f}: contains new Function (template compiler in the bundle?)`)
  if (/(^|[^.\w$])eval\s*\(/.test(code)) fail(`${f}: contains eval(`)
  // lodash's global lookup `Function("return this")()` is reached only where neither `global`
  // nor `self` exists, which is never the case in a page; any other use of the constructor is not allowed.
  const ctorUses = code.match(/(^|[^.\w$])Function\s*\(/g) || []
  const idiom = code.match(/(^|[^.\w$])Function\("return this"\)\(\)/g) || []
  if (ctorUses.length !== idiom.length) fail(`${f}: calls the Function constructor`)
}

const pictures = ['vite.svg', 'whitebg.png', 'code.png', '播放.svg']
for (let i = 1; i <= HDRI_COUNT; i++) pictures.push(join('HDRIs', hdriName(i)))
for (const p of pictures) if (!existsSync(join(dist, p))) fail(`picture missing: /${p}`)

function countFiles(dir) {
  return readdirSync(dir).reduce((n, f) => n + (statSync(join(dir, f)).isDirectory() ? countFiles(join(dir, f)) : 1), 0)
}

if (problems.length) {
  console.error('check-dist: the built page would not load as intended:\n  ' + problems.join('\n  '))
  process.exit(1)
}
console.log(`check-dist: ok (${countFiles(dist)} files; script ${js[0]}, style ${css[0]})`)
