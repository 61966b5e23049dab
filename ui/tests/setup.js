// jsdom has no object URLs; the blob tests only need a recognisable URL per Blob.
import { beforeEach } from 'vitest'

const blobs = new Map()
let next = 0
URL.createObjectURL = (blob) => {
  const url = `blob:test/${++next}`
  blobs.set(url, blob)
  return url
}
URL.revokeObjectURL = (url) => blobs.delete(url)
globalThis.__testBlobs = blobs

beforeEach(() => {
  localStorage.clear()
  delete window.__LMV__
})
