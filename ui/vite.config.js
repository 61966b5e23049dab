import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The page is served by the application from app://localhost/ under a policy that admits
// only its own script file: no inline script, no eval, no data: pictures. So: absolute
// "/assets/..." URLs, templates compiled here (the runtime-only Vue build), one script
// module and one style sheet, nothing inlined as a data: URL.
export default defineConfig({
  base: '/',
  plugins: [vue()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 4096,
    rollupOptions: {
      output: { inlineDynamicImports: true },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.js'],
    setupFiles: ['tests/setup.js'],
    restoreMocks: true,
    // One limit for every test and hook, far above what any of them needs: the first test of a
    // file pays for compiling its screens, which on a machine shared by many builds has taken
    // more than 20 s. A limit only has to catch a test that hangs.
    testTimeout: 300_000,
    hookTimeout: 300_000,
    // Element Plus goes through Vite's resolver so that its form validator is the ES build, as
    // in the page; loaded by Node, the validator's default export is not a constructor and
    // form rules never fail.
    server: { deps: { inline: ['element-plus'] } },
  },
})
