import * as THREE from 'three'

/** Scales the model to 3 units along its largest side, centres it and stands it on the grid. */
export function placeOnGrid(model) {
  let box = new THREE.Box3().setFromObject(model)
  const size = box.getSize(new THREE.Vector3())
  const largest = Math.max(size.x, size.y, size.z) || 1
  model.scale.multiplyScalar(3 / largest)
  model.updateMatrixWorld(true)
  box = new THREE.Box3().setFromObject(model)
  const centre = box.getCenter(new THREE.Vector3())
  const height = box.getSize(new THREE.Vector3()).y
  model.position.sub(centre)
  model.position.y += height / 2
  model.updateMatrixWorld(true)
}
