import { describe, test, expect, vi } from 'vitest'
import { Scene, PerspectiveCamera, Mesh, BoxGeometry, MeshStandardMaterial, HalfFloatType, LinearFilter } from 'three'
import { RenderPass } from 'three/examples/jsm/postprocessing/RenderPass.js'
import { SavePass } from 'three/examples/jsm/postprocessing/SavePass.js'
import { ShaderPass } from 'three/examples/jsm/postprocessing/ShaderPass.js'
import { UnrealBloomPass } from 'three/examples/jsm/postprocessing/UnrealBloomPass.js'
import { SAOPass } from 'three/examples/jsm/postprocessing/SAOPass.js'
import { OutputPass } from 'three/examples/jsm/postprocessing/OutputPass.js'
import { usePostProcessing } from '../../src/three/usePostProcessing.js'
import { useContactShadow } from '../../src/three/useContactShadow.js'

// Enough of a renderer for building passes and recording what a frame asks of it; nothing is drawn.
function fakeRenderer({ width = 400, height = 300, ratio = 2 } = {}) {
  const parent = document.createElement('div')
  Object.defineProperty(parent, 'clientWidth', { value: width, configurable: true })
  Object.defineProperty(parent, 'clientHeight', { value: height, configurable: true })
  const canvas = document.createElement('canvas')
  parent.appendChild(canvas)
  const calls = []
  let target = null
  return {
    calls,
    parent,
    domElement: canvas,
    autoClear: true,
    pixelRatio: ratio,
    getPixelRatio() {
      return this.pixelRatio
    },
    getSize: (v) => v.set(width, height),
    getRenderTarget: () => target,
    setRenderTarget(t) {
      target = t
      calls.push(['target', t])
    },
    clear: (...a) => calls.push(['clear', target, ...a]),
    render: (scene, camera) => calls.push(['render', scene, camera, scene.overrideMaterial, target, scene.material]),
  }
}

describe('post-processing chain', () => {
  function built(options) {
    const renderer = fakeRenderer(options)
    const scene = new Scene()
    const camera = new PerspectiveCamera()
    const post = usePostProcessing(scene, camera, renderer)
    const result = post.init()
    return { renderer, scene, camera, post, result }
  }

  test('six passes in order with the fixed bloom and ambient-occlusion values, every buffer at viewport × pixel ratio', () => {
    const { post, renderer, result } = built()
    const passes = post.composer.passes
    expect(passes.map((p) => p.constructor)).toEqual([RenderPass, SavePass, UnrealBloomPass, SAOPass, ShaderPass, OutputPass])
    const [renderPass, savePass, bloom, sao, alpha] = passes
    expect([renderPass.clearColor, renderPass.clearAlpha]).toEqual([0x000000, 0])
    expect([bloom.strength, bloom.radius, bloom.threshold]).toEqual([0.4, 0.9, 2])
    expect(sao.params).toMatchObject({
      saoBias: 0.04,
      saoIntensity: 0.3,
      saoScale: 18,
      saoKernelRadius: 22,
      saoBlur: true,
      saoBlurRadius: 2,
      saoBlurStdDev: 2,
      saoBlurDepthCutoff: 0.02,
    })
    expect(sao.enabled).toBe(true)
    // The alpha restore reads the very target the save pass writes.
    expect(alpha.uniforms.tAlphaCache.value).toBe(savePass.renderTarget.texture)
    const cache = savePass.renderTarget
    expect([cache.width, cache.height, cache.samples, cache.texture.type, cache.texture.minFilter]).toEqual([
      800,
      600,
      0,
      HalfFloatType,
      LinearFilter,
    ])
    const main = post.composer.renderTarget1
    expect([main.width, main.height, main.samples, main.texture.type]).toEqual([800, 600, 4, HalfFloatType])
    expect(renderer.autoClear).toBe(false)
    expect(result).toEqual({ composer: post.composer, bloomPass: bloom, saoPass: sao })
  })

  test('resize: composer and alpha cache in device pixels, bloom and SAO in CSS pixels', () => {
    const { post, renderer } = built({ width: 400, height: 300, ratio: 2 })
    Object.defineProperty(renderer.parent, 'clientWidth', { value: 500 })
    Object.defineProperty(renderer.parent, 'clientHeight', { value: 250 })
    const bloomSize = vi.spyOn(post.bloomPass, 'setSize')
    const saoSize = vi.spyOn(post.saoPass, 'setSize')
    post.onResize()
    const [, savePass] = post.composer.passes
    expect([post.composer.renderTarget1.width, post.composer.renderTarget1.height]).toEqual([1000, 500])
    expect([savePass.renderTarget.width, savePass.renderTarget.height]).toEqual([1000, 500])
    expect(bloomSize).toHaveBeenLastCalledWith(500, 250)
    expect(saoSize).toHaveBeenLastCalledWith(500, 250)
  })

  test('SAO switch and intensity; resize before init is ignored; dispose releases the cache', () => {
    const renderer = fakeRenderer()
    const early = usePostProcessing(new Scene(), new PerspectiveCamera(), renderer)
    expect(() => early.onResize()).not.toThrow()
    const { post } = built()
    post.setSAOEnabled(false)
    expect(post.saoPass.enabled).toBe(false)
    post.setSAOIntensity(0.1)
    expect(post.saoPass.params.saoIntensity).toBe(0.1)
    const cache = post.composer.passes[1].renderTarget
    const dispose = vi.spyOn(cache, 'dispose')
    post.dispose()
    expect(dispose).toHaveBeenCalled()
    expect(post.composer).toBeNull()
  })
})

describe('contact shadow', () => {
  function built() {
    const renderer = fakeRenderer()
    const scene = new Scene()
    const model = new Mesh(new BoxGeometry(), new MeshStandardMaterial())
    scene.add(model)
    const shadow = useContactShadow(scene, renderer)
    const { shadowGroup } = shadow.init()
    return { renderer, scene, shadow, shadowGroup }
  }

  test('a group at y -4.9 with the shadow plane, the hidden blur plane and the upward camera', () => {
    const { shadowGroup, shadow, scene } = built()
    expect(shadowGroup.parent).toBe(scene)
    expect(shadowGroup.position.y).toBe(-4.9)
    const [plane, blurPlane, camera] = shadowGroup.children
    expect([plane.material.opacity, plane.material.transparent, plane.material.depthWrite, plane.renderOrder, plane.scale.y]).toEqual([
      0.5,
      true,
      false,
      1,
      -1,
    ])
    expect(blurPlane.visible).toBe(false)
    expect(camera).toBe(shadow.shadowCamera)
    expect([camera.left, camera.right, camera.top, camera.bottom, camera.near, camera.far]).toEqual([-6, 6, 4.5, -4.5, 0, 10])
    expect(camera.rotation.x).toBeCloseTo(Math.PI / 2)
  })

  test('one shadow frame: depth pass with the override, then horizontal and vertical blur, back to the screen', () => {
    const { renderer, scene, shadow, shadowGroup } = built()
    const shadowTarget = shadowGroup.children[0].material.map
    shadow.renderShadow()
    const renders = renderer.calls.filter(([c]) => c === 'render')
    expect(renders).toHaveLength(3)
    const [depth, horizontal, vertical] = renders
    expect(depth[1]).toBe(scene)
    expect(depth[3]).toBeTruthy()
    expect(depth[4].texture).toBe(shadowTarget)
    const [hMaterial, vMaterial] = [horizontal[5], vertical[5]]
    expect(hMaterial.uniforms.h.value).toBeCloseTo(3 / 256)
    expect(hMaterial.uniforms.tDiffuse.value).toBe(shadowTarget)
    expect(vMaterial.uniforms.v.value).toBeCloseTo(3 / 256)
    expect(vMaterial.uniforms.tDiffuse.value).toBe(horizontal[4].texture)
    expect(horizontal[4].texture).not.toBe(shadowTarget)
    expect(vertical[4].texture).toBe(shadowTarget)
    expect(renderer.calls.at(-1)).toEqual(['target', null])
    expect(scene.overrideMaterial).toBeNull()
    expect(shadowGroup.visible).toBe(true)
    expect(shadowGroup.children[1].visible).toBe(false)
  })

  test('clearBuffers clears colour, depth and stencil of both targets; nothing before init', () => {
    const renderer = fakeRenderer()
    const early = useContactShadow(new Scene(), renderer)
    early.renderShadow()
    early.clearBuffers()
    expect(renderer.calls).toEqual([])
    const { renderer: r, shadow } = built()
    shadow.clearBuffers()
    const clears = r.calls.filter(([c]) => c === 'clear')
    expect(clears).toHaveLength(2)
    expect(new Set(clears.map((c) => c[1])).size).toBe(2)
    for (const c of clears) expect(c.slice(2)).toEqual([true, true, true])
  })
})
