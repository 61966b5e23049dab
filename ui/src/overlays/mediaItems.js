// The exhibit's images and videos for the media viewer, from the configuration's `im` list.

import { normalizeLengthValue } from '../config/exhibitConfigDraft.js'
import { isObjectUrl, releaseObjectUrl } from '../api/commandClient.js'
import { LENGTH_RANGES, limitLength } from '../components/lengthValue.js'

const VIDEO_EXT = /\.(mp4|webm|mov)$/i

export const isVideoPath = (path) => VIDEO_EXT.test(String(path ?? ''))

/** A viewer offset as a CSS length ("px" or "%"), "0px" for anything unusable. */
export const normalizeViewerLength = (value) => normalizeLengthValue(value, '0px')

// The offset the viewer places an item at: within the editor's range, so that it stays on screen.
const viewerOffset = (value) => limitLength(normalizeViewerLength(value), LENGTH_RANGES.viewerOffset)

/** Items without their URL yet; entries that are neither a text nor an object with a path are skipped. */
export function mediaEntries(list) {
  const out = []
  ;(Array.isArray(list) ? list : []).forEach((entry, i) => {
    if (typeof entry === 'string') {
      out.push({ id: 'media-' + i, path: entry, type: isVideoPath(entry) ? 'video' : 'image', viewerPos: { x: '0px', y: '0px' } })
    } else if (entry && typeof entry === 'object' && typeof entry.path === 'string') {
      out.push({
        id: entry._draftId || 'media-' + i,
        path: entry.path,
        type: entry.type === 'video' || isVideoPath(entry.path) ? 'video' : 'image',
        viewerPos: {
          x: viewerOffset(entry.viewerPos?.x),
          y: viewerOffset(entry.viewerPos?.y),
        },
      })
    }
  })
  return out
}

/**
 * Media items with loadable URLs; an item whose file cannot be turned into a URL is dropped. A
 * picture read into the page gets an object URL of its own (`ownsSrc`): whoever drops the item
 * releases it with releaseMediaItems.
 */
export async function resolveMediaItems(list, { toAssetUrl, getImageBlobUrl }) {
  const items = mediaEntries(list)
  const resolved = await Promise.all(
    items.map(async (item) => {
      let src = ''
      let error = null
      let ownsSrc = false
      try {
        src = await toAssetUrl(item.path)
      } catch (e) {
        error = e
        if (item.type === 'image') {
          try {
            src = await getImageBlobUrl(item.path)
            ownsSrc = isObjectUrl(src) && src !== item.path
          } catch (e2) {
            error = e2
            console.warn('[gpu_mode] 图片资料预览回退失败:', item.path, e2)
          }
        }
      }
      if (!src) {
        console.warn('[gpu_mode] 多媒体地址解析失败:', item.path, error)
        return null
      }
      return ownsSrc ? { ...item, src, ownsSrc } : { ...item, src }
    }),
  )
  return resolved.filter(Boolean)
}

/** Releases the object URLs the given items own, except those still used by `keep`. */
export function releaseMediaItems(items, keep = []) {
  const kept = new Set((keep || []).map((i) => i?.src))
  for (const item of items || []) {
    if (item?.ownsSrc && !kept.has(item.src)) releaseObjectUrl(item.src)
  }
}

/** The viewer shows a video for type "video", or, without a type, for a video extension. */
export function showsAsVideo(item) {
  if (!item) return false
  if (item.type) return item.type === 'video'
  return isVideoPath(item.path) || isVideoPath(item.src)
}

/** Wrapping step through the items. */
export const stepIndex = (index, step, count) => (count > 0 ? (((index + step) % count) + count) % count : 0)
