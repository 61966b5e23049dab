// The exhibit scene: builds the scene core, contact shadow, post-processing, camera controls,
// model loader, animation manager and render loop in that order, switches the model on screen
// and hands out the operations the main display needs.
//
// useThreeScene(canvasRef, { cameraSettings }) → operations:
//   init(envPath = "HDRIs/GSG_PRO_STUDIOS_METAL_039.jpg")  async; builds everything, starts the
//                               render loop; returns { scene, camera, renderer, controls }
//   loadModel(path, { readFile, inShell, animConfig })  loads and shows a model (the last call
//                               wins: an overtaken load is returned but stays hidden in the cache);
//                               the outgoing model goes back to its resting scale and the zoom
//                               timers are cancelled
//   endPendingShow()            a switch that shows no model of its own (a video exhibit, an
//                               exhibit without a model): a load still running for an earlier
//                               switch stays hidden in the cache when it arrives
//   preloadModel(path, { readFile, inShell })  warms the cache, the shown model protected
//   keepModels(paths)           the model URLs of the current preload chain: until the next call
//                               no load, however late, evicts the shown model or a cached one
//                               of these
//   loadEnvironmentMap(path, { isCurrent })  scene core (installed only while isCurrent() holds)
//   setSAOEnabled(flag), setSAOIntensity(value)  post-processing
//   playDisassemble(onDone), playAssemble(onDone), playIdle()  animation manager
//   isPlusMode(), isDisassembled(), isAnimating()  false before init
//   addFrameCallback(fn), removeFrameCallback(fn)  render loop
//   setZoomEnabled(flag), holdAutoRotate(flag)  camera controls
//   resize()                    scene core, then post-processing
// Models' pictures are uploaded while they load and their decoded copies closed; when the GPU
// context comes back after a loss, the cache is let go and the model on screen loaded again.
//   dispose()                   resize listener, render loop, zoom timers, camera controls,
//                               contact shadow, post-processing, animation manager, model loader,
//                               scene core — in this order
//   getters scene, camera, renderer, controls, composer, bloomPass, saoPass, currentModel and
//   currentModelPath (Vue refs), modelCache, pendingLoads, animationManager
// A third argument may replace the module factories (tests).
import { shallowRef } from 'vue'
import { useThreeCore, DEFAULT_ENVIRONMENT } from './useThreeCore.js'
import { useContactShadow } from './useContactShadow.js'
import { usePostProcessing } from './usePostProcessing.js'
import { useCameraControls } from './useCameraControls.js'
import { useRenderLoop } from './useRenderLoop.js'
import { useModelLoader, uploadTextures } from './useModelLoader.js'
import { useAnimationManager } from './useAnimationManager.js'

export const SCENE_CACHE_CAPACITY = 4

const defaultModules = {
  useThreeCore,
  useContactShadow,
  usePostProcessing,
  useCameraControls,
  useRenderLoop,
  useModelLoader,
  useAnimationManager,
}

export function useThreeScene(canvasRef, options = {}, overrides = {}) {
  const modules = { ...defaultModules, ...overrides }
  const currentModel = shallowRef(null)
  const currentModelPath = shallowRef(null)
  const zoomHooks = { clearResetTimer: () => {}, clearShrinkBounceTimer: () => {}, restModel: () => {} }
  // The URLs of the current preload chain; their cached models are kept with the shown one.
  let chainPaths = new Set()

  let core = null
  let contactShadow = null
  let postProcessing = null
  let cameraControls = null
  let modelLoader = null
  let animationManager = null
  let renderLoop = null
  let controls = null
  let loadCounter = 0
  let disposed = false
  let resizeListening = false
  // The canvas whose GPU context the scene listens to, and the last model shown with its options.
  let contextCanvas = null
  let shown = null

  function resize() {
    core?.onResize()
    postProcessing?.onResize()
  }

  async function init(envPath = DEFAULT_ENVIRONMENT) {
    core = modules.useThreeCore(canvasRef)
    const { scene, camera, renderer } = core.init()

    try {
      await core.loadEnvironmentMap(envPath)
    } catch (error) {
      console.warn('[useThreeScene] 环境贴图加载失败，使用默认灯光:', error)
    }
    if (disposed) return { scene, camera, renderer, controls: null }

    contactShadow = modules.useContactShadow(scene, renderer)
    contactShadow.init()

    postProcessing = modules.usePostProcessing(scene, camera, renderer)
    postProcessing.init()

    cameraControls = modules.useCameraControls(camera, renderer, options.cameraSettings)
    controls = cameraControls.init()
    cameraControls.initZoomControl(currentModel, zoomHooks)

    // The model on screen plus the three neighbours preloaded after each switch, so stepping
    // forward finds the next model cached.
    modelLoader = modules.useModelLoader(scene, {
      capacity: SCENE_CACHE_CAPACITY,
      protect: keptModels,
      upload: (model) => uploadTextures(renderer, model),
    })
    animationManager = modules.useAnimationManager()

    renderLoop = modules.useRenderLoop({
      renderer,
      onUpdate: (delta) => animationManager?.update(delta),
      onControlsUpdate: (delta) => cameraControls?.update(delta),
      onShadowRender: () => contactShadow?.renderShadow(),
      onRender: () => postProcessing?.render(),
    })
    renderLoop.start()

    if (typeof window !== 'undefined') {
      window.addEventListener('resize', resize)
      resizeListening = true
    }
    contextCanvas = renderer.domElement ?? null
    contextCanvas?.addEventListener?.('webglcontextrestored', onContextRestored)
    return { scene, camera, renderer, controls }
  }

  // A lost GPU context takes every uploaded picture with it, and the decoded copies were closed
  // once uploaded: the cached models cannot be drawn again. They are let go, and the model on
  // screen is read again from its file.
  function onContextRestored() {
    if (disposed || !modelLoader) return
    const again = shown
    modelLoader.dispose()
    currentModel.value = null
    currentModelPath.value = null
    shown = null
    if (!again) return
    loadModel(again.path, again.options).catch((error) => console.warn('[useThreeScene] 图形上下文恢复后模型重新加载失败:', error))
  }

  // Evaluated at every trim, so a load that finishes after a later switch still spares what is
  // on screen now and what the current chain brought in.
  function keptModels() {
    const kept = []
    if (currentModel.value) kept.push(currentModel.value)
    for (const path of chainPaths) {
      const entry = modelLoader?.cache.get(path)
      if (entry) kept.push(entry.model)
    }
    return kept
  }

  async function loadModel(path, loadOptions = {}) {
    if (!modelLoader) throw new Error('[useThreeScene] loadModel before init')
    const ticket = ++loadCounter
    const previous = currentModel.value
    const model = await modelLoader.load(path, {
      readFile: loadOptions.readFile,
      inShell: loadOptions.inShell,
      protectedModels: previous ? [previous] : [],
    })
    if (!model || ticket !== loadCounter || disposed) return model

    if (previous && previous !== model) {
      previous.visible = false
      // A zoom on the outgoing model ends with it: its timers must not act on the new one, and
      // it waits in the cache at its resting size.
      zoomHooks.restModel(previous)
    }
    model.visible = true
    currentModel.value = model
    currentModelPath.value = path || null
    shown = { path, options: loadOptions }
    modelLoader.setActivePath(path || null)
    modelLoader.trimCache({ protectedModels: [model] })
    contactShadow?.clearBuffers()
    animationManager?.init(model, loadOptions.animConfig ?? null)
    return model
  }

  // Every switch takes a load ticket, whether or not it loads a model: the last switch decides
  // what is on screen, and one that shows a video keeps the model shown before it.
  function endPendingShow() {
    loadCounter += 1
  }

  function preloadModel(path, loadOptions = {}) {
    if (!modelLoader) return Promise.resolve(null)
    const shown = currentModel.value
    return modelLoader.preload(path, {
      readFile: loadOptions.readFile,
      inShell: loadOptions.inShell,
      protectedModels: shown ? [shown] : [],
    })
  }

  function keepModels(paths) {
    chainPaths = new Set((Array.isArray(paths) ? paths : []).filter(Boolean).map(String))
  }

  function dispose() {
    disposed = true
    loadCounter += 1
    if (resizeListening) window.removeEventListener('resize', resize)
    resizeListening = false
    contextCanvas?.removeEventListener?.('webglcontextrestored', onContextRestored)
    contextCanvas = null
    shown = null
    renderLoop?.dispose()
    zoomHooks.clearResetTimer()
    zoomHooks.clearShrinkBounceTimer()
    cameraControls?.dispose()
    contactShadow?.dispose()
    postProcessing?.dispose()
    animationManager?.dispose()
    modelLoader?.dispose()
    core?.dispose()
    currentModel.value = null
    currentModelPath.value = null
    chainPaths = new Set()
  }

  return {
    init,
    loadModel,
    endPendingShow,
    preloadModel,
    keepModels,
    loadEnvironmentMap: (path, envOptions) =>
      core
        ? core.loadEnvironmentMap(path, envOptions)
        : Promise.reject(new Error('[useThreeScene] loadEnvironmentMap before init')),
    setSAOEnabled: (flag) => postProcessing?.setSAOEnabled(flag),
    setSAOIntensity: (value) => postProcessing?.setSAOIntensity(value),
    playDisassemble: (onDone) => animationManager?.playDisassemble(onDone),
    playAssemble: (onDone) => animationManager?.playAssemble(onDone),
    playIdle: () => animationManager?.playIdle(),
    isPlusMode: () => !!animationManager?.isInPlusMode(),
    isDisassembled: () => !!animationManager?.isInDisassembledState(),
    isAnimating: () => !!animationManager?.isPlayingAnimation(),
    addFrameCallback: (fn) => renderLoop?.addFrameCallback(fn),
    removeFrameCallback: (fn) => renderLoop?.removeFrameCallback(fn),
    setZoomEnabled: (flag) => cameraControls?.setZoomEnabled(flag),
    holdAutoRotate: (flag) => cameraControls?.holdAutoRotate(flag),
    resize,
    dispose,
    get scene() {
      return core?.scene ?? null
    },
    get camera() {
      return core?.camera ?? null
    },
    get renderer() {
      return core?.renderer ?? null
    },
    get controls() {
      return controls
    },
    get composer() {
      return postProcessing?.composer ?? null
    },
    get bloomPass() {
      return postProcessing?.bloomPass ?? null
    },
    get saoPass() {
      return postProcessing?.saoPass ?? null
    },
    get currentModel() {
      return currentModel
    },
    get currentModelPath() {
      return currentModelPath
    },
    get modelCache() {
      return modelLoader?.cache ?? null
    },
    get pendingLoads() {
      return modelLoader?.pendingLoads ?? null
    },
    get animationManager() {
      return animationManager
    },
  }
}
