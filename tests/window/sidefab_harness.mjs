// Compiles the app's own SideFab component, with Vue, into one classic script that the window
// suite injects into the running page. The main display does not place the menu yet, so the
// suite mounts it itself to drive it with real clicks in the real engine.
// Usage: node tests/window/sidefab_harness.mjs <out dir>   (needs ui/node_modules)
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { createRequire } from 'node:module'

const here = dirname(fileURLToPath(import.meta.url))
const ui = resolve(here, '../../ui')
const out = resolve(process.argv[2] || join(here, '../../build/window-artifacts/harness'))
const require = createRequire(join(ui, 'package.json'))
const { build } = await import(require.resolve('vite'))
const vue = (await import(require.resolve('@vitejs/plugin-vue'))).default

await build({
  root: ui,
  configFile: false,
  logLevel: 'warn',
  publicDir: false,
  plugins: [vue()],
  define: { 'process.env.NODE_ENV': '"production"' },
  build: {
    outDir: out,
    emptyOutDir: true,
    minify: true,
    lib: {
      entry: join(here, 'sidefab_entry.js'),
      name: 'LmvSideFabHarness',
      formats: ['iife'],
      fileName: () => 'sidefab.js',
      cssFileName: 'sidefab',
    },
  },
})
console.log(`sidefab harness: ${out}`)
