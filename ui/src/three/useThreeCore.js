// Scene core of the exhibit display: renderer on a transparent canvas, scene, camera, the
// default image-based lighting (a prefiltered room environment until an environment image
// replaces it) and one spot light.
//
// useThreeCore(canvasRef, { createRenderer?, createTextureLoader?, createPmremGenerator? }) → operations:
//   init()                       builds everything; returns { scene, camera, renderer }
//   loadEnvironmentMap(path, { isCurrent })  loads HDRIs/<file name of path> as the scene
//                                environment; promise of the texture, rejected (environment
//                                kept) on failure; null when a later request or a false
//                                isCurrent() overtook it (nothing installed then)
//   updateSpotLight({x, y, z})   moves the spot light; ignored without light or position
//   onResize()                   camera aspect + renderer size from the viewport; no-op before init
//   getViewportSize()            { width, height } in CSS pixels, each at least 1
//   dispose()                    PMREM generator, loaded environment texture, spot light, renderer
//   getters scene, camera, renderer, spotLight
// The second argument exists for tests (no WebGL context there).
import {
  WebGLRenderer,
  Scene,
  PerspectiveCamera,
  SpotLight,
  PMREMGenerator,
  PCFSoftShadowMap,
  TextureLoader,
  EquirectangularReflectionMapping,
} from 'three'
import { RoomEnvironment } from 'three/examples/jsm/environments/RoomEnvironment.js'
import { getViewportSize as measureViewport, unrefCanvas } from './viewport.js'

export const DEFAULT_ENVIRONMENT = 'HDRIs/GSG_PRO_STUDIOS_METAL_039.jpg'
export const ENVIRONMENT_BASE = 'HDRIs/'

/** The file name of an environment path: the text after its last "/". */
export function environmentFileName(path) {
  const text = String(path ?? '')
  return text.slice(text.lastIndexOf('/') + 1)
}

const defaultRenderer = (canvas) => new WebGLRenderer({ canvas, antialias: true, alpha: true })

export function useThreeCore(canvasRef, deps = {}) {
  const createRenderer = deps.createRenderer || defaultRenderer
  const createTextureLoader = deps.createTextureLoader || (() => new TextureLoader())
  const createPmremGenerator = deps.createPmremGenerator || ((r) => new PMREMGenerator(r))

  let renderer = null
  let scene = null
  let camera = null
  let pmremGenerator = null
  let roomTarget = null
  let envTexture = null
  let spotLight = null
  let disposed = false
  let envRequest = 0

  const canvas = () => unrefCanvas(canvasRef)
  const getViewportSize = () => measureViewport(canvas())

  function init() {
    const { width, height } = getViewportSize()

    renderer = createRenderer(canvas())
    renderer.setClearColor(0xff0000, 0)
    renderer.setPixelRatio(typeof window !== 'undefined' ? window.devicePixelRatio || 1 : 1)
    renderer.setSize(width, height)
    renderer.shadowMap.enabled = true
    renderer.shadowMap.type = PCFSoftShadowMap

    scene = new Scene()
    scene.background = null

    pmremGenerator = createPmremGenerator(renderer)
    roomTarget = pmremGenerator.fromScene(new RoomEnvironment(), 0.04)
    scene.environment = roomTarget.texture

    camera = new PerspectiveCamera(50, width / height, 0.1, 100)
    camera.position.set(7, 1, 9)
    scene.add(camera)

    spotLight = new SpotLight(0xffffff, 8)
    spotLight.position.set(0, 5, 0)
    spotLight.angle = Math.PI / 4.7
    spotLight.penumbra = 0.3
    spotLight.decay = 1.6
    spotLight.distance = 12
    spotLight.castShadow = false
    spotLight.shadow.mapSize.set(1024, 1024)
    spotLight.shadow.camera.near = 0.5
    spotLight.shadow.camera.far = 50
    scene.add(spotLight)

    return { scene, camera, renderer }
  }

  function loadEnvironmentMap(path = DEFAULT_ENVIRONMENT, { isCurrent } = {}) {
    // Environment images come from the page's own HDRIs folder whatever folder the path names.
    // The last request wins: an image that arrives after a later request began, or after the
    // caller's own switch was overtaken (isCurrent() false), is released, not installed.
    const request = ++envRequest
    const stillWanted = () => request === envRequest && (typeof isCurrent !== 'function' || isCurrent())
    const loader = createTextureLoader()
    loader.setPath(ENVIRONMENT_BASE)
    return new Promise((resolve, reject) => {
      loader.load(
        environmentFileName(path),
        (texture) => {
          if (disposed || !scene) {
            texture.dispose()
            resolve(texture)
            return
          }
          if (!stillWanted()) {
            texture.dispose()
            resolve(null)
            return
          }
          texture.mapping = EquirectangularReflectionMapping
          const previous = envTexture
          scene.environment = texture
          envTexture = texture
          if (previous && previous !== texture) previous.dispose()
          console.log('[useThreeCore] HDR 环境贴图加载成功:', path)
          resolve(texture)
        },
        undefined,
        (error) => {
          console.warn('[useThreeCore] HDR 环境贴图加载失败:', path, error)
          reject(error)
        },
      )
    })
  }

  function updateSpotLight(position) {
    if (!spotLight || !position) return
    spotLight.position.set(position.x, position.y, position.z)
  }

  function onResize() {
    if (!renderer || !camera) return
    const { width, height } = getViewportSize()
    camera.aspect = width / height
    camera.updateProjectionMatrix()
    renderer.setSize(width, height)
  }

  function dispose() {
    disposed = true
    pmremGenerator?.dispose()
    roomTarget?.dispose()
    envTexture?.dispose()
    if (spotLight) {
      spotLight.parent?.remove(spotLight)
      spotLight.dispose()
    }
    renderer?.dispose()
    pmremGenerator = null
    roomTarget = null
    envTexture = null
    spotLight = null
  }

  return {
    init,
    loadEnvironmentMap,
    updateSpotLight,
    onResize,
    dispose,
    getViewportSize,
    get scene() {
      return scene
    },
    get camera() {
      return camera
    },
    get renderer() {
      return renderer
    },
    get spotLight() {
      return spotLight
    },
  }
}
