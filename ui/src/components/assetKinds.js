// What the asset library and the asset picker share: the kinds of asset, their file-dialog
// filters, the size text and the thumbnails.

import { ref } from 'vue'
import { toAssetUrl } from '../api/commandClient.js'
import { frameDrawable } from './videoFrame.js'
import { releaseMediaElement } from './mediaElement.js'

export const ASSET_KINDS = {
  model: { label: '模型', tag: 'primary', filterName: '模型文件', extensions: ['glb', 'gltf', 'obj', 'fbx'] },
  video: { label: '视频', tag: 'warning', filterName: '视频文件', extensions: ['mp4', 'webm', 'mov'] },
  audio: { label: '音频', tag: 'success', filterName: '音频文件', extensions: ['mp3', 'wav'] },
  image: { label: '图片', tag: 'info', filterName: '图片文件', extensions: ['jpg', 'jpeg', 'png', 'webp'] },
}

export const ALL_FILES_FILTER = {
  name: '所有支持的文件',
  extensions: Object.values(ASSET_KINDS).flatMap((k) => k.extensions),
}

/** The open-dialog filter for one kind; every supported file when the kind is empty or unknown. */
export function fileFilterFor(kind) {
  const k = ASSET_KINDS[kind]
  return k ? { name: k.filterName, extensions: [...k.extensions] } : ALL_FILES_FILTER
}

export const kindLabel = (kind) => ASSET_KINDS[kind]?.label ?? kind ?? ''
export const kindTag = (kind) => ASSET_KINDS[kind]?.tag ?? 'info'

export function formatSize(bytes) {
  const n = Number(bytes)
  if (!n) return '0 B'
  if (n < 1024) return `${n} B`
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`
  return `${(n / 1048576).toFixed(1)} MB`
}

/** The text after the last dot, in lower case; empty without a dot. */
export const fileExtension = (name) => {
  const s = String(name ?? '')
  const dot = s.lastIndexOf('.')
  return dot < 0 ? '' : s.slice(dot + 1).toLowerCase()
}

/** The last segment of a path after a slash or backslash. */
export const fileNameOf = (path) => String(path).split(/[\\/]/).pop()

/** The paths an open dialog handed back: null, one path, or a list. */
export function chosenPaths(result) {
  if (!result) return []
  return (Array.isArray(result) ? result : [result]).filter(Boolean)
}

export const errorText = (e) => (e && typeof e === 'object' && 'message' in e ? e.message : String(e))

/** The notice of a failed asset delete. */
export const deleteFailure = (e) => `删除失败: ${errorText(e)}`

const GRAB_TIMEOUT_MS = 10000

/**
 * A JPEG object URL of one early frame of the video at `url`, or null when the frame cannot be
 * had (the element errors, the canvas is tainted, or nothing happens for ten seconds).
 */
export function grabVideoFrame(url, { timeoutMs = GRAB_TIMEOUT_MS } = {}) {
  return new Promise((resolve) => {
    const video = document.createElement('video')
    video.muted = true
    video.crossOrigin = 'anonymous'
    video.preload = 'metadata'
    let done = false
    let timer = null
    const finish = (result) => {
      if (done) return
      done = true
      clearTimeout(timer)
      releaseMediaElement(video)
      resolve(result)
    }
    video.addEventListener('loadeddata', () => {
      const d = Number(video.duration)
      video.currentTime = Math.min(1, 0.1 * (Number.isFinite(d) ? d : 0))
    })
    video.addEventListener('seeked', async () => {
      await frameDrawable(video)
      if (done) return
      try {
        const vw = video.videoWidth
        const vh = video.videoHeight
        if (!vw || !vh) return finish(null)
        const width = Math.min(vw, 320)
        const height = Math.round((width * vh) / vw)
        const canvas = document.createElement('canvas')
        canvas.width = width
        canvas.height = height
        const ctx = canvas.getContext('2d')
        if (!ctx) return finish(null)
        ctx.drawImage(video, 0, 0, width, height)
        canvas.toBlob((blob) => finish(blob ? URL.createObjectURL(blob) : null), 'image/jpeg', 0.7)
      } catch {
        finish(null)
      }
    })
    video.addEventListener('error', () => finish(null))
    timer = setTimeout(() => finish(null), timeoutMs)
    video.src = url
  })
}

/**
 * Thumbnails for a list of assets: id → URL. Images use their stored preview, videos a grabbed
 * frame; assets without either are left out and show their kind's icon. `onThumb` is called as
 * each thumbnail becomes known, so the cards fill in without waiting for the slowest video.
 */
export async function buildThumbnails(assets, onThumb = () => {}, { grab = grabVideoFrame } = {}) {
  const map = new Map()
  await Promise.all(
    (assets || []).map(async (a) => {
      try {
        let url = null
        if (a.asset_type === 'image' && a.preview_path) url = await toAssetUrl(a.preview_path)
        else if (a.asset_type === 'video' && a.file_path) url = await grab(await toAssetUrl(a.file_path))
        if (url) {
          map.set(a.id, url)
          onThumb(a.id, url)
        }
      } catch {
        // no thumbnail: the card shows the kind's icon
      }
    }),
  )
  return map
}

/** Frees the object URLs (grabbed video frames) among a thumbnail map's values. */
export function revokeThumbnails(map) {
  for (const url of map.values()) if (String(url).startsWith('blob:')) URL.revokeObjectURL(url)
}

/**
 * The thumbnails of the list shown last. `rebuild` frees the grabbed frames of the previous
 * list before building the new one; a build overtaken by a newer one frees its own frames.
 */
export function createThumbnailSet(build = buildThumbnails) {
  const thumbs = ref({})
  let current = new Map()
  let seq = 0

  function clear() {
    seq++
    revokeThumbnails(current)
    current = new Map()
    thumbs.value = {}
  }

  function rebuild(list) {
    clear()
    const mine = seq
    return build(list, (id, url) => {
      if (mine === seq) thumbs.value = { ...thumbs.value, [id]: url }
    }).then((map) => {
      if (mine === seq) current = map
      else revokeThumbnails(map)
    })
  }

  return { thumbs, rebuild, clear }
}
