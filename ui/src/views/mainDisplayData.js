// What the main display reads at start: its settings, the exhibit list and the backgrounds,
// turned into the forms the screen and its side menu use.
import { getSetting, getExhibits, getBackgrounds, toAssetUrl } from '../api/commandClient.js'
import { frameDrawable } from '../components/videoFrame.js'
import { releaseMediaElement } from '../components/mediaElement.js'

export const WHITE_BG_VALUE = '__system_white_bg__'
export const WHITE_BG_SRC = '/whitebg.png'
export const WHITE_BACKGROUND = Object.freeze({
  value: WHITE_BG_VALUE,
  projectName: '系统白底',
  preview: WHITE_BG_SRC,
  src: WHITE_BG_SRC,
  type: 'img',
})
export const DEFAULT_LOOP_TIME = 8.5
export const DEFAULT_MUSIC_VOLUME = 0.2

export const CAMERA_DEFAULTS = Object.freeze({
  rotateSpeed: 2.2,
  autoRotateSpeed: 0.8,
  autoRotateDelay: 1000,
  autoRestoreDelay: 5000,
  enableAutoRotate: true,
})

/** Page scale from a text: a decimal limited to 0.5 … 2; anything unparsable gives 1. */
export function parsePageScale(value) {
  const n = Number.parseFloat(value)
  if (!Number.isFinite(n)) return 1
  return Math.min(2, Math.max(0.5, n))
}

/** Style of the screen's shell for a page scale: laid out for a window 1/s the size, then magnified. */
export function pageScaleStyle(s) {
  if (!s || s === 1) return {}
  return {
    width: `${100 / s}%`,
    height: `${100 / s}%`,
    transform: `scale(${s})`,
    transformOrigin: '0 0',
  }
}

/** Music volume: 0 … 1 as given, any other number as a percentage; a non-number is 0.2. */
export function musicVolume(value) {
  if (value === null || value === undefined || String(value).trim() === '') return DEFAULT_MUSIC_VOLUME
  const v = Number(value)
  if (!Number.isFinite(v)) return DEFAULT_MUSIC_VOLUME
  if (v >= 0 && v <= 1) return v
  return Math.min(1, Math.max(0, v / 100))
}

/** Loop step in seconds: max(1, the decimal); 8.5 when absent, unparsable or 0. */
export function loopTimeSeconds(value) {
  const n = Number.parseFloat(value)
  if (!Number.isFinite(n) || n === 0) return DEFAULT_LOOP_TIME
  return Math.max(1, n)
}

// The fourth column: whether 0 is a value of its own. A resume delay of 0 means "never resume"
// (the settings screen says so); for the other numbers 0 keeps the default.
const CAMERA_KEYS = [
  ['camera_rotate_speed', 'rotateSpeed', 'float', false],
  ['camera_auto_rotate_speed', 'autoRotateSpeed', 'float', false],
  ['camera_auto_rotate_delay', 'autoRotateDelay', 'int', true],
  ['camera_auto_restore_delay', 'autoRestoreDelay', 'int', false],
  ['camera_enable_auto_rotate', 'enableAutoRotate', 'bool', false],
]

/** Camera settings, read one key after another; what is absent or unusable keeps its default. */
export async function getCameraSettings(read = getSetting) {
  const settings = { ...CAMERA_DEFAULTS }
  try {
    for (const [key, name, kind, zeroAllowed] of CAMERA_KEYS) {
      const raw = await read(key)
      if (raw === null || raw === undefined) continue
      if (kind === 'bool') {
        settings[name] = raw === 'true'
        continue
      }
      const n = kind === 'int' ? Number.parseInt(raw, 10) : Number.parseFloat(raw)
      if (Number.isFinite(n) && (n !== 0 || zeroAllowed)) settings[name] = n
    }
  } catch (e) {
    console.warn('[getCameraSettings] 读取设置失败，使用默认值:', e)
  }
  return settings
}

/** Enabled exhibits as display list entries, in the order received. */
export async function getSitepackList() {
  const rows = (await getExhibits()) || []
  console.log('[getSitepackList] 原始数据:', rows)
  if (rows.length) console.log('[getSitepackList] 第一条数据路径:', rows[0].preview_path, rows[0].model_path)
  const list = []
  for (const r of rows) {
    if (r.is_enabled !== 1) continue
    list.push({
      id: r.id,
      projectName: r.project_name,
      displayName: r.display_name || '',
      description: r.description,
      preview: r.preview_path ? await toAssetUrl(r.preview_path) : '',
      model: r.model_path ? await toAssetUrl(r.model_path) : '',
      video: r.video_path,
      jieshao: r.audio_path,
      type: r.item_type,
      preview_path: r.preview_path,
      model_path: r.model_path,
      video_path: r.video_path,
      audio_path: r.audio_path,
      is_default: r.is_default,
      is_enabled: r.is_enabled,
    })
  }
  console.log('[getSitepackList] 转换后:', list)
  return list
}

export const exhibitMenuItems = (list) => list.map((e) => ({ label: e.projectName, value: e.projectName, img: e.preview }))

// The stored source counts as well as the resolved one: "/whitebg.png" names the page's own picture.
const isWhite = (b) =>
  (b.value || b.projectName) === WHITE_BG_VALUE || b.src === WHITE_BG_SRC || b.src_path === WHITE_BG_SRC

/** The fetched backgrounds (without any copy of the white one). */
export async function fetchBackgrounds() {
  const rows = (await getBackgrounds()) || []
  const out = []
  for (const r of rows) {
    const src = r.src_path ? await toAssetUrl(r.src_path) : ''
    const previewPath = r.preview_path || (r.item_type === 'img' ? r.src_path : '')
    const preview = previewPath ? await toAssetUrl(previewPath) : ''
    const b = { projectName: r.name, src, preview, type: r.item_type, preview_path: r.preview_path, src_path: r.src_path }
    if (!isWhite(b)) out.push(b)
  }
  return out
}

export const backgroundValue = (b) => b.value || b.projectName

/** Side-menu tile of a background: its preview, or black when it has none. */
export function backgroundMenuItem(b, preview) {
  const item = { label: b.projectName, value: backgroundValue(b) }
  if (preview) item.img = preview
  else item.color = '#000000'
  return item
}

const THUMB_TIMEOUT_MS = 10000

/** A JPEG data URL of an early frame of a video, drawn in the page. */
export function makeVideoThumbnail(src) {
  return new Promise((resolve, reject) => {
    const fail = () => reject(new Error('视频缩略图生成失败: ' + src))
    const video = document.createElement('video')
    let done = false
    const finish = (fn, v) => {
      if (done) return
      done = true
      clearTimeout(timer)
      releaseMediaElement(video)
      fn(v)
    }
    const timer = setTimeout(() => finish(fail), THUMB_TIMEOUT_MS)
    video.muted = true
    video.playsInline = true
    video.preload = 'metadata'
    video.crossOrigin = 'anonymous'
    video.onloadeddata = () => {
      const d = Number(video.duration)
      video.currentTime = Number.isFinite(d) && d > 0 ? Math.min(0.3, d / 3) : 0
    }
    video.onseeked = async () => {
      await frameDrawable(video)
      if (done) return
      const vw = video.videoWidth || 320
      const width = Math.max(1, Math.min(vw, 320))
      const height = Math.max(1, Math.round((width * (video.videoHeight || 180)) / vw))
      const canvas = document.createElement('canvas')
      canvas.width = width
      canvas.height = height
      const ctx = canvas.getContext('2d')
      if (!ctx) return finish(fail)
      try {
        ctx.drawImage(video, 0, 0, width, height)
        finish(resolve, canvas.toDataURL('image/jpeg', 0.72))
      } catch {
        finish(fail)
      }
    }
    video.onerror = () => finish(fail)
    video.src = src
  })
}

/** The preview of a background tile; videos without one get a thumbnail made from their source. */
export async function backgroundPreview(b, makeThumb = makeVideoThumbnail) {
  if (b.preview) return b.preview
  if (b.type === 'video' && b.src && !/^(asset:|blob:)/.test(b.src)) {
    try {
      return await makeThumb(b.src)
    } catch (e) {
      console.warn('[gpu_mode] 背景视频缩略图生成失败:', b.projectName, e)
    }
  }
  return ''
}

/** The stored picture of a header or contact setting as a loadable URL, preloaded in the page. */
export function preloadImage(url) {
  return new Promise((resolve, reject) => {
    const img = new Image()
    img.onload = () => resolve(url)
    img.onerror = () => reject(new Error('图片预加载失败: ' + url))
    img.src = url
  })
}
