// The exhibit scene on its own: one generated box model, every pass of the display running.
import { useThreeScene } from '../../../src/three/useThreeScene.js'
import { makeBoxGlb } from '../fixtures.js'

const canvas = document.getElementById('c')
const three = useThreeScene({ value: canvas }, { cameraSettings: { enableAutoRotate: false } })
window.__three = three
try {
  await three.init()
  const bytes = makeBoxGlb({ size: 3, color: [0.8, 0.25, 0.1] })
  const url = URL.createObjectURL(new Blob([bytes], { type: 'model/gltf-binary' }))
  await three.loadModel(url)
  let frames = 0
  three.addFrameCallback(() => {
    frames += 1
    window.__frames = frames
  })
  window.__ready = true
} catch (error) {
  window.__error = String(error?.stack || error)
}
