// Soft contact shadow on an invisible floor under the model: each frame the scene is drawn
// from below into a small depth image (black, alpha growing with height above the floor),
// blurred twice and shown on a horizontal plane.
//
// useContactShadow(scene, renderer) → operations:
//   init()          builds the shadow group (y = -4.9) and its targets; returns { shadowGroup }
//   renderShadow()  draws and blurs the shadow image; call once per frame; no-op before init
//   clearBuffers()  clears both targets, so no shadow of the previous model lingers
//   dispose()       both render targets, the depth and blur materials, the plane
//   getters shadowGroup, shadowCamera
import {
  Group,
  WebGLRenderTarget,
  PlaneGeometry,
  MeshBasicMaterial,
  Mesh,
  OrthographicCamera,
  ShaderMaterial,
  UniformsUtils,
} from 'three'
import { HorizontalBlurShader } from 'three/examples/jsm/shaders/HorizontalBlurShader.js'
import { VerticalBlurShader } from 'three/examples/jsm/shaders/VerticalBlurShader.js'

const TARGET_SIZE = 512
const PLANE_WIDTH = 12
const PLANE_HEIGHT = 9
const CAMERA_HEIGHT = 10
const BLUR_AMOUNT = 3

export const ContactDepthShader = {
  uniforms: { darkness: { value: 1 } },
  vertexShader: /* glsl */ `
    varying float vDepth;
    void main() {
      vec4 viewPosition = modelViewMatrix * vec4(position, 1.0);
      vDepth = -viewPosition.z / ${CAMERA_HEIGHT.toFixed(1)};
      gl_Position = projectionMatrix * viewPosition;
    }`,
  fragmentShader: /* glsl */ `
    uniform float darkness;
    varying float vDepth;
    void main() {
      float alpha = vDepth * darkness;
      if (alpha < 0.01) alpha = 0.0;
      gl_FragColor = vec4(0.0, 0.0, 0.0, alpha);
    }`,
}

function shaderMaterial(shader, extra = {}) {
  return new ShaderMaterial({
    uniforms: UniformsUtils.clone(shader.uniforms),
    vertexShader: shader.vertexShader,
    fragmentShader: shader.fragmentShader,
    ...extra,
  })
}

export function useContactShadow(scene, renderer) {
  let shadowGroup = null
  let shadowTarget = null
  let blurTarget = null
  let planeGeometry = null
  let shadowPlane = null
  let blurPlane = null
  let shadowCamera = null
  let depthMaterial = null
  let horizontalBlur = null
  let verticalBlur = null

  function init() {
    shadowGroup = new Group()
    shadowGroup.position.y = -4.9
    scene.add(shadowGroup)

    shadowTarget = new WebGLRenderTarget(TARGET_SIZE, TARGET_SIZE)
    shadowTarget.texture.generateMipmaps = false
    blurTarget = new WebGLRenderTarget(TARGET_SIZE, TARGET_SIZE)
    blurTarget.texture.generateMipmaps = false

    planeGeometry = new PlaneGeometry(PLANE_WIDTH, PLANE_HEIGHT).rotateX(Math.PI / 2)
    shadowPlane = new Mesh(
      planeGeometry,
      new MeshBasicMaterial({ map: shadowTarget.texture, opacity: 0.5, transparent: true, depthWrite: false }),
    )
    shadowPlane.renderOrder = 1
    shadowPlane.scale.y = -1
    shadowGroup.add(shadowPlane)

    blurPlane = new Mesh(planeGeometry)
    blurPlane.visible = false
    shadowGroup.add(blurPlane)

    shadowCamera = new OrthographicCamera(-PLANE_WIDTH / 2, PLANE_WIDTH / 2, PLANE_HEIGHT / 2, -PLANE_HEIGHT / 2, 0, CAMERA_HEIGHT)
    shadowCamera.rotation.x = Math.PI / 2
    shadowGroup.add(shadowCamera)

    depthMaterial = shaderMaterial(ContactDepthShader, { depthTest: false, depthWrite: false, transparent: true })
    horizontalBlur = shaderMaterial(HorizontalBlurShader, { depthTest: false })
    verticalBlur = shaderMaterial(VerticalBlurShader, { depthTest: false })

    return { shadowGroup }
  }

  function blurShadow(amount) {
    blurPlane.visible = true

    blurPlane.material = horizontalBlur
    horizontalBlur.uniforms.tDiffuse.value = shadowTarget.texture
    horizontalBlur.uniforms.h.value = amount / 256
    renderer.setRenderTarget(blurTarget)
    renderer.clear()
    renderer.render(blurPlane, shadowCamera)

    blurPlane.material = verticalBlur
    verticalBlur.uniforms.tDiffuse.value = blurTarget.texture
    verticalBlur.uniforms.v.value = amount / 256
    renderer.setRenderTarget(shadowTarget)
    renderer.clear()
    renderer.render(blurPlane, shadowCamera)

    blurPlane.visible = false
  }

  function renderShadow() {
    if (!scene || !renderer || !shadowGroup) return
    scene.overrideMaterial = depthMaterial
    shadowGroup.visible = false
    renderer.setRenderTarget(shadowTarget)
    renderer.clear()
    renderer.render(scene, shadowCamera)
    shadowGroup.visible = true
    scene.overrideMaterial = null

    blurShadow(BLUR_AMOUNT)
    renderer.setRenderTarget(null)
  }

  function clearBuffers() {
    if (!renderer || !shadowTarget) return
    const previous = renderer.getRenderTarget()
    for (const target of [shadowTarget, blurTarget]) {
      renderer.setRenderTarget(target)
      renderer.clear(true, true, true)
    }
    renderer.setRenderTarget(previous)
  }

  function dispose() {
    shadowTarget?.dispose()
    blurTarget?.dispose()
    depthMaterial?.dispose()
    horizontalBlur?.dispose()
    verticalBlur?.dispose()
    shadowPlane?.material.dispose()
    planeGeometry?.dispose()
    shadowGroup?.parent?.remove(shadowGroup)
    shadowGroup = shadowTarget = blurTarget = planeGeometry = shadowPlane = blurPlane = null
    shadowCamera = depthMaterial = horizontalBlur = verticalBlur = null
  }

  return {
    init,
    renderShadow,
    clearBuffers,
    dispose,
    get shadowGroup() {
      return shadowGroup
    },
    get shadowCamera() {
      return shadowCamera
    },
  }
}
