// Full-screen pass chain of the exhibit display. Bloom and ambient occlusion change colours
// only: the frame is saved right after the scene is drawn and its alpha is put back before
// output, so the canvas stays transparent wherever the scene drew nothing.
//
// usePostProcessing(scene, camera, renderer) → operations:
//   init()                 composer with RenderPass, SavePass, UnrealBloomPass, SAOPass,
//                          alpha restore, OutputPass; returns { composer, bloomPass, saoPass }
//   onResize()             composer and alpha cache to device pixels, bloom and SAO to CSS
//                          pixels; no-op before init
//   render()               one composer frame
//   setSAOEnabled(flag)    switches the ambient-occlusion pass
//   setSAOIntensity(value) sets its saoIntensity
//   dispose()              alpha cache target, passes and composer
//   getters composer, bloomPass, saoPass
import { WebGLRenderTarget, LinearFilter, RGBAFormat, HalfFloatType, Vector2 } from 'three'
import { EffectComposer } from 'three/examples/jsm/postprocessing/EffectComposer.js'
import { RenderPass } from 'three/examples/jsm/postprocessing/RenderPass.js'
import { SavePass } from 'three/examples/jsm/postprocessing/SavePass.js'
import { ShaderPass } from 'three/examples/jsm/postprocessing/ShaderPass.js'
import { UnrealBloomPass } from 'three/examples/jsm/postprocessing/UnrealBloomPass.js'
import { SAOPass } from 'three/examples/jsm/postprocessing/SAOPass.js'
import { OutputPass } from 'three/examples/jsm/postprocessing/OutputPass.js'
import { getViewportSize } from './viewport.js'

/** RGB of the frame coming down the chain, alpha of the frame saved after the scene pass. */
export const AlphaRestoreShader = {
  name: 'AlphaRestoreShader',
  uniforms: {
    tDiffuse: { value: null },
    tAlphaCache: { value: null },
  },
  vertexShader: /* glsl */ `
    varying vec2 vUv;
    void main() {
      vUv = uv;
      gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0);
    }`,
  fragmentShader: /* glsl */ `
    uniform sampler2D tDiffuse;
    uniform sampler2D tAlphaCache;
    varying vec2 vUv;
    void main() {
      vec4 color = texture2D(tDiffuse, vUv);
      float alpha = texture2D(tAlphaCache, vUv).a;
      gl_FragColor = vec4(color.rgb, alpha);
    }`,
}

export const BLOOM = { strength: 0.4, radius: 0.9, threshold: 2 }
export const SAO_PARAMS = {
  saoBias: 0.04,
  saoIntensity: 0.3,
  saoScale: 18,
  saoKernelRadius: 22,
  saoBlur: true,
  saoBlurRadius: 2,
  saoBlurStdDev: 2,
  saoBlurDepthCutoff: 0.02,
}

const TARGET_OPTIONS = { minFilter: LinearFilter, magFilter: LinearFilter, format: RGBAFormat, type: HalfFloatType }

export function usePostProcessing(scene, camera, renderer) {
  let composer = null
  let alphaCache = null
  let bloomPass = null
  let saoPass = null
  let passes = []

  const viewport = () => getViewportSize(renderer.domElement)

  function init() {
    const { width, height } = viewport()
    const ratio = renderer.getPixelRatio()
    const target = new WebGLRenderTarget(width * ratio, height * ratio, { ...TARGET_OPTIONS, samples: 4 })
    composer = new EffectComposer(renderer, target)
    // Handed a target, the composer takes its device-pixel width as its CSS width; sizing it
    // again by the viewport keeps every buffer at viewport × pixel ratio from the first frame.
    composer.setPixelRatio(ratio)
    composer.setSize(width, height)
    alphaCache = new WebGLRenderTarget(width * ratio, height * ratio, TARGET_OPTIONS)
    renderer.autoClear = false

    const renderPass = new RenderPass(scene, camera, null, 0x000000, 0)
    const savePass = new SavePass(alphaCache)
    bloomPass = new UnrealBloomPass(new Vector2(width, height), BLOOM.strength, BLOOM.radius, BLOOM.threshold)
    saoPass = new SAOPass(scene, camera)
    Object.assign(saoPass.params, SAO_PARAMS)
    saoPass.enabled = true
    const alphaPass = new ShaderPass(AlphaRestoreShader)
    alphaPass.uniforms.tAlphaCache.value = alphaCache.texture
    const outputPass = new OutputPass()

    passes = [renderPass, savePass, bloomPass, saoPass, alphaPass, outputPass]
    for (const pass of passes) composer.addPass(pass)
    return { composer, bloomPass, saoPass }
  }

  function onResize() {
    if (!composer) return
    const { width, height } = viewport()
    const ratio = renderer.getPixelRatio()
    composer.setPixelRatio(ratio)
    composer.setSize(width, height)
    alphaCache.setSize(width * ratio, height * ratio)
    bloomPass.setSize(width, height)
    saoPass.setSize(width, height)
  }

  function render() {
    composer?.render()
  }

  function setSAOEnabled(flag) {
    if (saoPass) saoPass.enabled = !!flag
  }

  function setSAOIntensity(value) {
    if (saoPass) saoPass.params.saoIntensity = value
  }

  function dispose() {
    alphaCache?.dispose()
    for (const pass of passes) pass.dispose?.()
    composer?.dispose()
    passes = []
    composer = alphaCache = bloomPass = saoPass = null
  }

  return {
    init,
    onResize,
    render,
    setSAOEnabled,
    setSAOIntensity,
    dispose,
    get composer() {
      return composer
    },
    get bloomPass() {
      return bloomPass
    },
    get saoPass() {
      return saoPass
    },
  }
}
