// Stacking of the main display's layers. The browser paints positioned elements of one stacking
// context by z-index, then by document order; jsdom paints nothing, so the order is worked out
// here from the components' own style sheets and the order of the layers in the screen's
// template.
import { describe, it, expect } from 'vitest'
import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { parse } from '@vue/compiler-sfc'

const src = (p) => fileURLToPath(new URL('../src/' + p, import.meta.url))

function sfc(path) {
  const { descriptor } = parse(readFileSync(src(path), 'utf8'))
  return { template: descriptor.template.content, css: descriptor.styles.map((s) => s.content).join('\n') }
}

/** The z-index a class gets from a style sheet, or null for "auto". */
function zIndexOf(css, cls) {
  let z = null
  for (const [, selectors, body] of css.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    if (!selectors.split(',').some((s) => s.trim() === cls)) continue
    const m = body.match(/z-index:\s*(-?\d+)/)
    if (m) z = Number(m[1])
  }
  return z
}

const screen = sfc('views/gpu_mode.vue')

// layer → [component file, root class, where it sits in the screen's template, inside the 3D area]
const LAYERS = {
  'plus buttons': ['overlays/PlusButtons.vue', '.plus-buttons', '<PlusButtons', true],
  'focus panel': ['overlays/FocusPanel.vue', '.focus-panel', '<FocusPanel', true],
  'exhibit video': ['views/gpu_mode.vue', '.exhibit-video', 'class="exhibit-video"', false],
  introduction: ['overlays/IntroBox.vue', '.intro-box', '<IntroBox', false],
  'header picture': ['views/gpu_mode.vue', '.header-image', 'class="header-image"', false],
  'contact picture': ['views/gpu_mode.vue', '.contact-layer', 'class="contact-layer"', false],
  'visual-editor panel': ['views/VisualEditorPanel.vue', '.ve-panel', '<VisualEditorPanel', false],
  'side menu': ['components/SideFab.vue', '.side-fab', '<SideFab', false],
  'media viewer': ['overlays/MediaViewer.vue', '.media-viewer', '<MediaViewer', false],
  'plus-video overlay': ['overlays/PlusVideoOverlay.vue', '.plus-video', '<PlusVideoOverlay', false],
}

/** [z-index in the page's stacking context, place in the document] of a layer. */
function paintKey(name) {
  const [file, cls, anchor, in3dArea] = LAYERS[name]
  const own = zIndexOf(sfc(file).css, cls)
  // The 3D area is a stacking context only when it has a z-index of its own.
  const area = zIndexOf(screen.css, '.scene-area')
  const z = in3dArea && area !== null ? area : own
  const at = screen.template.indexOf(anchor)
  expect(at, anchor).toBeGreaterThanOrEqual(0)
  return [z ?? 0, in3dArea && area !== null ? screen.template.indexOf('ref="sceneArea"') : at]
}

const below = (a, b) => a[0] < b[0] || (a[0] === b[0] && a[1] < b[1])

describe('layers of the main display', () => {
  it.each([
    ['plus buttons', 'exhibit video'],
    ['focus panel', 'introduction'],
    ['plus buttons', 'header picture'],
    ['plus buttons', 'contact picture'],
    ['focus panel', 'contact picture'],
    ['focus panel', 'visual-editor panel'],
    ['contact picture', 'visual-editor panel'],
    ['visual-editor panel', 'side menu'],
    ['plus buttons', 'side menu'],
    ['side menu', 'media viewer'],
    ['media viewer', 'plus-video overlay'],
    ['side menu', 'plus-video overlay'],
  ])('%s lies below %s', (lower, upper) => {
    expect(below(paintKey(lower), paintKey(upper))).toBe(true)
  })
})
