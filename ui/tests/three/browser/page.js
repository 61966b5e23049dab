// The exhibit scene on its own: one generated box model, every pass of the display running.
import { Mesh, MeshBasicMaterial, SphereGeometry, Vector3 } from 'three'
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
  // A small sphere far brighter than the bloom threshold, so the bloom pass spreads light
  // around it onto parts of the canvas where nothing is drawn.
  const sphere = new Mesh(new SphereGeometry(0.35, 32, 16), new MeshBasicMaterial({ color: 0xffffff }))
  sphere.material.color.setScalar(6)
  sphere.position.set(2.6, 2.6, 0)
  three.scene.add(sphere)
  const project = (p) => {
    const v = p.clone().project(three.camera)
    return { x: ((v.x + 1) / 2) * innerWidth, y: ((1 - v.y) / 2) * innerHeight }
  }
  three.camera.updateMatrixWorld()
  const centre = project(sphere.position)
  const rim = project(sphere.position.clone().add(new Vector3(0, 0.35, 0)))
  window.__probe = { x: centre.x, y: centre.y, r: Math.hypot(rim.x - centre.x, rim.y - centre.y) }
  let frames = 0
  three.addFrameCallback(() => {
    frames += 1
    window.__frames = frames
  })
  window.__ready = true
} catch (error) {
  window.__error = String(error?.stack || error)
}
