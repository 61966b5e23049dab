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

/**
 * The animation mixers of the loaded copies, one per copy: each further load adds a copy that
 * plays its own clips while the earlier copies keep playing theirs.
 */
export function createMixerSet() {
  const mixers = []
  return {
    /** Plays every clip of `clips` at once on `model`; a model without clips gets no mixer. */
    add(model, clips) {
      if (!clips?.length) return null
      const mixer = new THREE.AnimationMixer(model)
      for (const clip of clips) mixer.clipAction(clip).play()
      mixers.push(mixer)
      return mixer
    },
    update(dt) {
      for (const m of mixers) m.update(dt)
    },
    stopAll() {
      for (const m of mixers) m.stopAllAction()
      mixers.length = 0
    },
    get size() {
      return mixers.length
    },
  }
}
