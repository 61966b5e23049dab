// One small function per frequently used command, and the functions that turn the paths the
// native core stores or hands back into URLs the web view can load.
//
// Path forms. "/sitepack/..." and "sitepack/..." name files of the media tree in the
// application data directory. A drive letter with a colon, a leading backslash, "\\" and "//"
// are absolute on every host. Any other path that begins with "/" is an absolute host path
// (the core runs on Linux here, where "/x" cannot mean "relative to the project directory").
// Everything else is relative to the project directory.

import {
  invoke,
  convertFileSrc,
  readFile,
  save as saveDialog,
  appDataDir,
} from '../bridge/index.js'

const SITEPACK_ABS = '/sitepack/'
const SITEPACK_REL = 'sitepack/'
const URL_PREFIXES = ['http://', 'https://', 'data:', 'asset:']
const BLOB_PASS_PREFIXES = ['http://', 'https://', 'data:', 'blob:']

let cachedProjectDir = null
let cachedAppDataDir = null
const assetUrlCache = new Map()

// ---------- path forms ----------

const hasDriveLetter = (p) => /^[A-Za-z]:/.test(p)
const startsWithAny = (p, prefixes) => prefixes.some((x) => p.startsWith(x))

/** A host path beginning with "/" that is not the media-tree short form. */
function isHostRooted(p) {
  return p.startsWith('/') && !p.startsWith(SITEPACK_ABS)
}

/** Absolute in every reading: drive letter, a leading backslash, or a host-rooted "/" path. */
function isAbsoluteForm(p) {
  return hasDriveLetter(p) || p.startsWith('\\') || isHostRooted(p)
}

export function toForwardSlashes(path) {
  return String(path).replace(/\\/g, '/')
}

export function isAbsolutePath(path) {
  if (!path) return false
  const p = String(path)
  return /^[A-Za-z]:[\\/]/.test(p) || p.startsWith('\\\\') || p.startsWith('//') || isHostRooted(p)
}

export function toSitepackPath(path) {
  if (!path) return path
  const p = String(path)
  if (p.startsWith(SITEPACK_ABS)) return p
  if (p.startsWith(SITEPACK_REL)) return '/' + p
  if (isAbsoluteForm(p)) {
    const m = /[\\/]sitepack[\\/]/.exec(p)
    if (m) return SITEPACK_ABS + toForwardSlashes(p.slice(m.index + m[0].length))
  }
  return path
}

export async function getAppDataDir() {
  if (cachedAppDataDir == null) cachedAppDataDir = await appDataDir()
  return cachedAppDataDir
}

export async function resolveProjectPath(path) {
  if (!path) return path
  const p = String(path)
  if (isAbsolutePath(p)) return toForwardSlashes(p)
  if (cachedProjectDir == null) cachedProjectDir = await getProjectDirectory()
  const dir = toForwardSlashes(cachedProjectDir)
  const rest = toForwardSlashes(p.startsWith('/') ? p.slice(1) : p)
  return dir + (dir.endsWith('/') ? '' : '/') + rest
}

export function toFileUrl(path) {
  if (!path) return path
  const p = String(path)
  if (startsWithAny(p, URL_PREFIXES)) {
    console.log('[toFileUrl] 已转换，直接返回:', p)
    return p
  }
  if (p.startsWith('file://')) {
    console.warn('[toFileUrl] 警告: 路径已经是 file:// 格式:', p)
    return p
  }
  try {
    const filePath = hasDriveLetter(p) ? p : toForwardSlashes(p)
    console.log('[toFileUrl] 调用 convertFileSrc:', filePath)
    const url = convertFileSrc(filePath, 'asset')
    console.log('[toFileUrl] 结果:', url)
    return url
  } catch (e) {
    console.error('[toFileUrl] 转换失败:', e)
    return path
  }
}

async function resolveAssetUrl(p) {
  if (startsWithAny(p, URL_PREFIXES)) return p
  const dataDir = await getAppDataDir()
  let full
  if (p.startsWith(SITEPACK_ABS)) {
    full = dataDir + p
    console.log('[toAssetUrl] sitepack路径:', p, '->', full)
  } else if (p.startsWith(SITEPACK_REL)) {
    full = dataDir + '/' + p
    console.log('[toAssetUrl] sitepack路径:', p, '->', full)
  } else if (isAbsoluteForm(p)) {
    full = p
    console.log('[toAssetUrl] 绝对路径:', full)
  } else {
    full = await resolveProjectPath(p)
    console.log('[toAssetUrl] 相对路径解析:', p, '->', full)
  }
  const url = toFileUrl(full)
  console.log('[toAssetUrl] 结果:', url)
  return url
}

export async function toAssetUrl(path) {
  if (!path) return path
  const key = String(path)
  if (assetUrlCache.has(key)) return assetUrlCache.get(key)
  // Entered before anything is awaited, so concurrent requests for one path share one answer.
  const pending = resolveAssetUrl(key)
  assetUrlCache.set(key, pending)
  try {
    return await pending
  } catch (e) {
    if (assetUrlCache.get(key) === pending) assetUrlCache.delete(key)
    throw e
  }
}

const IMAGE_MIME = { jpg: 'image/jpeg', jpeg: 'image/jpeg', png: 'image/png', gif: 'image/gif', webp: 'image/webp' }

export function imageMimeType(path) {
  const ext = String(path).split('.').pop().toLowerCase()
  return IMAGE_MIME[ext] || 'image/jpeg'
}

/** True for an object URL: a picture read into the page or a frame drawn from a video. */
export const isObjectUrl = (url) => typeof url === 'string' && url.startsWith('blob:')

/** Releases an object URL; any other URL (or none) is left alone. */
export function releaseObjectUrl(url) {
  if (isObjectUrl(url)) URL.revokeObjectURL(url)
}

/**
 * True for a URL the page loads as it stands: what getImageBlobUrl passes through unchanged or
 * makes. For a file it cannot read, getImageBlobUrl hands back the stored path instead.
 */
export const isLoadableImageUrl = (url) => typeof url === 'string' && startsWithAny(url, BLOB_PASS_PREFIXES)

export async function getImageBlobUrl(path) {
  if (!path) return path
  const p = String(path)
  if (isLoadableImageUrl(p)) return path
  try {
    let full
    if (isAbsolutePath(p)) {
      full = toForwardSlashes(p)
      console.log('[getImageBlobUrl] 绝对路径直读:', full)
    } else if (p.startsWith(SITEPACK_ABS)) {
      full = toForwardSlashes((await getAppDataDir()) + p)
      console.log('[getImageBlobUrl] sitepack路径:', p, '->', full)
    } else if (p.startsWith(SITEPACK_REL)) {
      full = toForwardSlashes((await getAppDataDir()) + '/' + p)
      console.log('[getImageBlobUrl] sitepack路径:', p, '->', full)
    } else {
      const normalized = toSitepackPath(p)
      console.log('[getImageBlobUrl] 规范化路径:', normalized)
      full = await resolveProjectPath(normalized)
    }
    if (hasDriveLetter(full)) full = full.replace(/\//g, '\\')
    console.log('[getImageBlobUrl] 完整路径:', full)
    const bytes = await readFile(full)
    const blob = new Blob([bytes], { type: imageMimeType(p) })
    const url = URL.createObjectURL(blob)
    console.log('[getImageBlobUrl] 创建 Blob URL:', url.slice(0, 50) + '...')
    return url
  } catch (e) {
    console.error('[getImageBlobUrl] 失败:', e)
    return path
  }
}

export function clearPathCaches() {
  cachedProjectDir = null
  cachedAppDataDir = null
  assetUrlCache.clear()
}

// ---------- commands ----------

export const getExhibits = () => invoke('get_exhibits')

/** The record `save_exhibit` expects, with the substitutes for missing or empty values. */
export function buildExhibitRecord(exhibit = {}) {
  const e = exhibit || {}
  const pathOrNull = (v) => (v ? toSitepackPath(v) : null)
  return {
    id: e.id || null,
    project_name: e.project_name || '',
    description: e.description || null,
    preview_path: pathOrNull(e.preview_path),
    model_path: pathOrNull(e.model_path),
    video_path: pathOrNull(e.video_path),
    item_type: e.item_type || 'm3d',
    audio_path: pathOrNull(e.audio_path),
    config_json: e.config_json || null,
    sort_order: e.sort_order || 0,
    is_default: e.is_default || 0,
    is_enabled: 'is_enabled' in e ? e.is_enabled : 1,
    folder_name: e.folder_name || null,
  }
}

export function saveExhibit(exhibit) {
  const item = buildExhibitRecord(exhibit)
  console.log('[saveExhibit] 发送数据:', item)
  return invoke('save_exhibit', { item })
}

export const deleteExhibit = (id) => invoke('delete_exhibit', { id })
export const getExhibitConfig = (exhibitId) => invoke('get_exhibit_config', { exhibitId })
export const getBackgrounds = () => invoke('get_backgrounds')
export const getSetting = (key) => invoke('get_setting', { key })
export const setSetting = (key, value) => invoke('set_setting', { key, value })
export const getProjectDirectory = () => invoke('get_project_directory')
export const setFullscreen = (fullscreen) => invoke('set_fullscreen', { fullscreen })
export const getProjectFileInfo = (path) => invoke('get_project_file_info', { filePath: toSitepackPath(path) })
export const uploadAssetFromPath = (sourcePath) =>
  invoke('upload_asset_from_path', { sourcePath, name: null, tags: null })
export const listAssets = (assetType, search) =>
  invoke('list_assets', { assetType: assetType || null, search: search || null })
export const deleteAsset = (id) => invoke('delete_asset', { id })

/** "lmv-package-YYYY-MM-DD.lmvp" for the given moment, the date taken in UTC. */
export function defaultPackageName(now = new Date()) {
  const y = String(now.getUTCFullYear()).padStart(4, '0')
  const m = String(now.getUTCMonth() + 1).padStart(2, '0')
  const d = String(now.getUTCDate()).padStart(2, '0')
  return `lmv-package-${y}-${m}-${d}.lmvp`
}

export async function exportFullPackage() {
  const outputPath = await saveDialog({
    filters: [
      { name: 'LMVPackage', extensions: ['lmvp'] },
      { name: 'ZIP', extensions: ['zip'] },
    ],
    defaultPath: defaultPackageName(),
  })
  if (!outputPath) return null
  return invoke('export_full_package_cmd', { outputPath })
}

export async function cleanInvalidExhibits() {
  const rows = await invoke('check_exhibit_files')
  const missing = (rows || []).filter((r) => r[2] === false)
  for (const [id, name] of missing) {
    console.log(`删除无效记录: ${name} (id=${id})`)
    await deleteExhibit(id)
  }
  return missing.length
}
