// The display configuration of an exhibit and its working copy in the page.
//
// One draft exists per exhibit id for the whole life of the page. The configuration editor and
// the display's visual editor share it, so an edit in one is seen at once in the other. The
// draft fills in defaults for what the core leaves out, tracks unsaved changes against a
// snapshot of what was last stored, resolves loadable and preview URLs for its media list and
// runs the protocol that moves one annotation point's label and stores its screen position.
//
// Its watchers live in a detached effect scope: they belong to the draft, not to whichever
// screen asked for it first, and keep working while no screen shows the draft.

import { reactive, watch, effectScope, computed, shallowRef } from 'vue'
import { invoke } from '../bridge/index.js'
import { getExhibitConfig, toAssetUrl, getImageBlobUrl, releaseObjectUrl } from '../api/commandClient.js'
import { frameDrawable } from '../components/videoFrame.js'
import { releaseMediaElement } from '../components/mediaElement.js'

export const DEFAULT_HDRMAP = 'HDRIs/GSG_PRO_STUDIOS_METAL_039.jpg'
export const FALLBACK_HDRI_OPTION = Object.freeze({ label: 'Metal 039', value: DEFAULT_HDRMAP })
export const DEFAULT_EXHIBIT_NAME = '展品'
// Why a save was refused before the stored configuration was read.
export const SAVE_WHILE_LOADING = '配置仍在读取中，请稍候再保存'
export const SAVE_NOT_LOADED = '配置未能读取，未保存任何配置'

// Objects of the configuration that are merged with their defaults key by key.
const NESTED_KEYS = ['plus_anim', 'sao', 'bloom', 'anim', 'intro', 'buttonsPosition']
// Keys the core hands back from the exhibit record; they are not part of the editable copy.
const RECORD_KEYS = ['config_json', 'id', 'project_name', 'description', 'item_type']

/** Every key of the configuration with the value a draft uses when the key is missing. */
export function createDefaultConfig() {
  return {
    name: '',
    title_name: true,
    plus: true,
    hdrmap: DEFAULT_HDRMAP,
    im: [],
    plus_anim: { fps: 30, spite: [1, 50, 51, 100], idel: [101, 200] },
    plus_tpoints: {},
    buttons: {},
    buttonsPosition: { left: '20px', top: '30%' },
    sao: { stu: true },
    bloom: { stu: true, threshold: 2, strength: 0.4, radius: 0.9 },
    anim: { mode: 'loop' },
    intro: { text: '', audio: '', mode: 'once' },
  }
}

const isPlainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v)
const deepCopy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)))

// JSON text with the members of every object in key order. The core stores the configuration
// with sorted members, so member order is no change worth flagging.
function canonicalJson(value) {
  return JSON.stringify(value, (_key, v) =>
    isPlainObject(v) ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, v[k]])) : v,
  )
}

// ---------- lengths ----------

const LENGTH_RE = /^-?\d+(\.\d+)?(px|%)$/i
const BARE_NUMBER_RE = /^-?\d+(\.\d+)?$/

/** A CSS length of the form "-12.5px" or "30%": a finite number gets "px", a bare number text too. */
export function normalizeLengthValue(value, fallback = '0px') {
  if (typeof value === 'number') return Number.isFinite(value) ? `${value}px` : fallback
  if (typeof value === 'string') {
    const t = value.trim()
    if (LENGTH_RE.test(t)) return t
    if (BARE_NUMBER_RE.test(t)) return `${t}px`
  }
  return fallback
}

// ---------- media items ----------

/** "video" for .mp4, .webm and .mov in any letter case, else "image". */
export function mediaKindForPath(path) {
  return /\.(mp4|webm|mov)$/i.test(String(path ?? '').trim()) ? 'video' : 'image'
}

/**
 * A media entry {path, type, viewerPos} from a bare path or an object carrying `path` (or,
 * failing that, `file_name`); null when there is no path left after trimming.
 */
export function normalizeMediaItem(input) {
  let raw
  let src = {}
  if (typeof input === 'string') raw = input
  else if (isPlainObject(input)) {
    src = input
    raw = 'path' in input ? input.path : input.file_name
  }
  if (typeof raw !== 'string') return null
  const path = raw.trim()
  if (!path) return null
  const type = src.type === 'image' || src.type === 'video' ? src.type : mediaKindForPath(path)
  const vp = isPlainObject(src.viewerPos) ? src.viewerPos : {}
  return { path, type, viewerPos: { x: normalizeLengthValue(vp.x), y: normalizeLengthValue(vp.y) } }
}

// ---------- annotation points ----------

/** Whole pixels within 10..48; no value or a non-numeric one gives 13 (null and "" read as 0). */
export function normalizeLabelFontSize(value) {
  const n = value === undefined ? NaN : Number(value)
  if (!Number.isFinite(n)) return 13
  return Math.min(48, Math.max(10, Math.round(n)))
}

/** A dragged label position: 4 decimals within [0.05, 0.95]; a non-finite value counts as 0.5. */
export function clampScreenPos(value) {
  const n = typeof value === 'number' && Number.isFinite(value) ? value : 0.5
  const rounded = Math.round(n * 10000) / 10000
  return Math.min(0.95, Math.max(0.05, rounded))
}

const textOr = (v, fallback = '') => (typeof v === 'string' ? v : v == null ? fallback : String(v))
const numberOr = (v, fallback) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback)
const lengthOrEmpty = (v) => (v == null || v === '' ? '' : normalizeLengthValue(v))

/** One annotation point with every field present (without `key` and `_draftId`). */
export function normalizeTpoint(raw) {
  const p = isPlainObject(raw) ? raw : {}
  const sp = isPlainObject(p.screenPos) ? p.screenPos : {}
  const vp = isPlainObject(p.videoPos) ? p.videoPos : {}
  return {
    name: textOr(p.name),
    labelFontSize: normalizeLabelFontSize(p.labelFontSize),
    info: textOr(p.info),
    screenPos: { x: sp.x != null ? sp.x : 0.5, y: sp.y != null ? sp.y : 0.3 },
    damping: numberOr(p.damping, 0.3),
    focusScale: numberOr(p.focusScale, 2),
    video: textOr(p.video),
    videoPos: { x: lengthOrEmpty(vp.x), y: lengthOrEmpty(vp.y) },
    audio: textOr(p.audio),
    audioMode: textOr(p.audioMode) || 'once',
    text: textOr(p.text),
  }
}

// ---------- defaults ----------

/**
 * The raw configuration over the defaults: a raw key replaces the default (null included), the
 * nested objects merge one level deep, and an `im` that is not a list becomes empty. A nested
 * object that is null or not an object at all counts as missing: its tab's form needs the
 * object to bind to.
 */
export function fillConfigDefaults(raw) {
  const out = createDefaultConfig()
  if (!isPlainObject(raw)) return out
  for (const [key, value] of Object.entries(raw)) {
    if (NESTED_KEYS.includes(key)) {
      if (isPlainObject(value)) out[key] = { ...out[key], ...deepCopy(value) }
    } else {
      out[key] = deepCopy(value)
    }
  }
  if (!Array.isArray(out.im)) out.im = []
  return out
}

// ---------- HDRI choices ----------

let hdriOptionsPending = null

export function hdriOptionLabel(path) {
  const last = String(path).split('/').pop()
  return last.replace(/\.jpg$/, '').replace('GSG_PRO_STUDIOS_METAL_', 'Metal ')
}

/** The environment-image choices {label, value}; the first answer is kept for the page's life. */
export function loadHdriOptions() {
  if (!hdriOptionsPending) {
    hdriOptionsPending = (async () => {
      try {
        const list = await invoke('get_hdri_list')
        if (!Array.isArray(list)) throw new Error('get_hdri_list: unexpected result')
        return list.map((value) => ({ label: hdriOptionLabel(value), value }))
      } catch (e) {
        console.error('加载HDRi列表失败:', e)
        return [{ ...FALLBACK_HDRI_OPTION }]
      }
    })()
  }
  return hdriOptionsPending
}

// ---------- video thumbnails ----------

const THUMB_TIMEOUT_MS = 10000

/** A JPEG object URL of a frame near the start of the video at `url`. */
export function createVideoThumbnail(url, { timeoutMs = THUMB_TIMEOUT_MS } = {}) {
  return new Promise((resolve, reject) => {
    if (typeof document === 'undefined') {
      reject(new Error('当前环境不支持视频缩略图生成'))
      return
    }
    const video = document.createElement('video')
    video.muted = true
    video.preload = 'metadata'
    video.crossOrigin = 'anonymous'
    video.playsInline = true
    let settled = false
    let timer = null
    const finish = (error, value) => {
      if (settled) return
      settled = true
      clearTimeout(timer)
      video.onloadeddata = video.onseeked = video.onerror = null
      releaseMediaElement(video)
      if (error) reject(error)
      else resolve(value)
    }
    timer = setTimeout(() => finish(new Error('视频缩略图生成超时')), timeoutMs)
    video.onloadeddata = () => {
      const duration = Number.isFinite(video.duration) ? video.duration : 0
      try {
        video.currentTime = Math.min(1, 0.1 * duration)
      } catch (e) {
        finish(e)
      }
    }
    video.onseeked = async () => {
      await frameDrawable(video)
      if (settled) return
      try {
        const width = Math.min(video.videoWidth || 320, 320)
        const height = Math.max(
          1,
          Math.round((width * (video.videoHeight || 180)) / Math.max(video.videoWidth || 320, 1)),
        )
        const canvas = document.createElement('canvas')
        canvas.width = width
        canvas.height = height
        const ctx = canvas.getContext('2d')
        if (!ctx) {
          finish(new Error('无法创建视频缩略图上下文'))
          return
        }
        ctx.drawImage(video, 0, 0, width, height)
        canvas.toBlob(
          (blob) => {
            if (!blob) finish(new Error('视频缩略图生成失败'))
            else finish(null, URL.createObjectURL(blob))
          },
          'image/jpeg',
          0.75,
        )
      } catch (e) {
        finish(e)
      }
    }
    video.onerror = () => finish(new Error('视频加载失败'))
    video.src = url
  })
}

let makeVideoThumbnail = createVideoThumbnail

/** Swaps the thumbnail maker (tests: jsdom cannot decode video); null restores the real one. */
export function setVideoThumbnailMaker(fn) {
  makeVideoThumbnail = fn || createVideoThumbnail
}

// ---------- the draft ----------

const drafts = new Map()

/** The draft of an exhibit, made on first use; the metadata's non-empty values are applied. */
export function getExhibitConfigDraft(exhibitId, metadata = {}) {
  const key = String(Number(exhibitId))
  let draft = drafts.get(key)
  if (!draft) {
    draft = createDraft(Number(exhibitId))
    drafts.set(key, draft)
  }
  draft.updateMetadata(metadata)
  return draft
}

function createDraft(exhibitId) {
  const metadata = { exhibitName: '', itemType: '' }
  const scope = effectScope(true)
  // The canonical text of the configuration as last stored (null before the first load).
  const snapshot = shallowRef(null)
  // Whether the working copy differs from what is stored, worked out when somebody asks: a
  // dragged label changes a point many times a second, and building the whole configuration's
  // text at each step would cost more than the step.
  const dirty = scope.run(() => computed(() => snapshot.value !== null && canonicalJson(getPlainConfig()) !== snapshot.value))
  const state = reactive({
    exhibitId,
    exhibitName: DEFAULT_EXHIBIT_NAME,
    itemType: '',
    config: createDefaultConfig(),
    tpointsList: [],
    expandedTpointRowKeys: [],
    buttonsList: [],
    activeTab: 'basic',
    loading: false,
    saving: false,
    dirty,
    initialized: false,
    hdrOptions: [],
    positionEditor: inactiveEditor(),
  })

  let storedKeys = new Set()
  let pendingLoad = null
  const assetUrls = reactive(new Map())
  const previewUrls = reactive(new Map())
  const thumbnailsInFlight = new Set()
  const urlsInFlight = new Map()
  let pointCounter = 0
  let mediaCounter = 0

  const nextPointId = () => `tp-${exhibitId}-${++pointCounter}`
  const nextMediaId = () => `media-${exhibitId}-${++mediaCounter}`

  function inactiveEditor() {
    return { active: false, pointKey: '', saving: false, originalPosition: null }
  }

  // The lists are built from the draft's own lists below; only the other keys are copied (in
  // the configuration's key order, which the JSON tab shows).
  const BUILT_KEYS = new Set(['im', 'plus_tpoints', 'buttons'])

  function getPlainConfig() {
    const plain = {}
    for (const [k, v] of Object.entries(state.config)) plain[k] = BUILT_KEYS.has(k) ? null : deepCopy(v)
    plain.im = state.config.im
      .filter((m) => m && typeof m.path === 'string' && m.path.trim())
      .map((m) => {
        const vp = isPlainObject(m.viewerPos) ? m.viewerPos : {}
        return {
          path: m.path,
          type: m.type === 'video' ? 'video' : 'image',
          viewerPos: { x: normalizeLengthValue(vp.x), y: normalizeLengthValue(vp.y) },
        }
      })
    const points = {}
    for (const p of state.tpointsList) {
      // eslint-disable-next-line no-unused-vars
      const { _draftId, key, ...rest } = p
      points[key] = deepCopy(rest)
    }
    plain.plus_tpoints = points
    const buttons = {}
    for (const b of state.buttonsList) buttons[b.label] = { video: b.video, mode: b.mode }
    plain.buttons = buttons
    return plain
  }

  // Applied text (from the JSON tab) keeps what the screens hold on to where the text still has
  // it: points and media keep their `_draftId` (so expanded rows stay expanded and the media
  // cards their editors), and a running position edit goes on while its point is still there.
  function reuseIds(entries, previous, keyOf, nextId) {
    const free = new Map()
    for (const old of previous) {
      const k = keyOf(old)
      if (!free.has(k)) free.set(k, [])
      free.get(k).push(old._draftId)
    }
    return entries.map((e) => ({ ...e, _draftId: free.get(keyOf(e))?.shift() || nextId() }))
  }

  // `saved`: the configuration is what storage holds (a load); `keepIds`: the points and media
  // keep their ids and the expanded rows where the new configuration still has them (applied
  // text, and a stored configuration read again under the screens).
  function applyRaw(raw, saved, keepIds = !saved) {
    const src = isPlainObject(raw) ? raw : {}
    const filled = fillConfigDefaults(src)
    const media = filled.im.map(normalizeMediaItem).filter(Boolean)
    filled.im = keepIds
      ? reuseIds(media, state.config.im, (m) => m.path, nextMediaId)
      : media.map((m) => ({ ...m, _draftId: nextMediaId() }))

    const rawPoints = isPlainObject(src.plus_tpoints) ? src.plus_tpoints : {}
    const points = Object.entries(rawPoints).map(([key, p]) => ({ key, ...normalizeTpoint(p) }))
    const editor = state.positionEditor
    const editGoesOn = !saved && editor.active && points.some((p) => p.key === editor.pointKey)
    // An edit whose point the text no longer holds ends as 取消 ends it.
    if (!saved && editor.active && !editGoesOn) cancelPointPositionEdit()
    const expanded = keepIds ? state.expandedTpointRowKeys : []
    const tpoints = keepIds
      ? reuseIds(points, state.tpointsList, (p) => p.key, nextPointId)
      : points.map((p) => ({ _draftId: nextPointId(), ...p }))

    state.config = filled
    state.tpointsList = tpoints
    state.expandedTpointRowKeys = expanded.filter((id) => tpoints.some((p) => p._draftId === id))
    const rawButtons = isPlainObject(src.buttons) ? src.buttons : {}
    state.buttonsList = Object.entries(rawButtons).map(([label, b]) => ({
      label,
      video: textOr(isPlainObject(b) ? b.video : undefined),
      mode: textOr(isPlainObject(b) ? b.mode : undefined) || 'once',
    }))

    state.exhibitName =
      metadata.exhibitName || (typeof src.name === 'string' && src.name) || state.exhibitName || DEFAULT_EXHIBIT_NAME
    state.itemType =
      metadata.itemType || (typeof src.item_type === 'string' && src.item_type) || state.itemType || ''
    state.initialized = true
    if (!editGoesOn) state.positionEditor = inactiveEditor()

    if (saved) {
      storedKeys = new Set(state.tpointsList.map((p) => p.key))
      snapshot.value = canonicalJson(getPlainConfig())
      resolveMediaUrls()
    }
  }

  async function load() {
    state.loading = true
    try {
      state.hdrOptions = (await loadHdriOptions()).map((o) => ({ ...o }))
      const raw = await getExhibitConfig(exhibitId)
      applyRaw(raw, true)
    } finally {
      state.loading = false
      pendingLoad = null
    }
    return state
  }

  // Nothing of the working copy would be lost if it were replaced by what is stored.
  const nothingUnsaved = () =>
    state.initialized && !state.loading && !state.saving && !state.positionEditor.active && !dirty.value

  /**
   * Reads the stored configuration again for a screen that opens on a draft loaded before. The
   * exhibit's kind is taken afresh (an exhibit whose type was changed is edited as what it is
   * now); the configuration itself only while nothing is unsaved: the draft lives as long as the
   * page, and what was stored meanwhile by someone else (another instance of the application
   * on the same library, a restored package) must not be shown stale and stored back over.
   * Unsaved edits stay as they are. Fails (the draft unchanged) when the exhibit is gone.
   */
  async function refreshFromStore() {
    const raw = await getExhibitConfig(exhibitId)
    if (isPlainObject(raw) && typeof raw.item_type === 'string' && raw.item_type) updateMetadata({ itemType: raw.item_type })
    if (nothingUnsaved()) applyRaw(raw, true, true)
    return state
  }

  function ensureLoaded(force = false) {
    if (pendingLoad) return pendingLoad
    if (state.initialized && !force) return Promise.resolve(state)
    pendingLoad = load()
    return pendingLoad
  }

  async function save(options = {}) {
    // Until the stored configuration is read the working copy holds the defaults: sent, they
    // would replace the exhibit's media, points and buttons with empty lists.
    if (state.loading) throw new Error(SAVE_WHILE_LOADING)
    if (!state.initialized) throw new Error(SAVE_NOT_LOADED)
    state.saving = true
    try {
      const plain = getPlainConfig()
      // A label being placed is not placed yet: until 确定并保存 (or 取消) its point is stored
      // where it was, or 取消 would leave the dragged position in storage.
      const editor = state.positionEditor
      const moving = editor.active && editor.originalPosition ? plain.plus_tpoints[editor.pointKey] : null
      if (isPlainObject(moving)) moving.screenPos = { x: editor.originalPosition.x, y: editor.originalPosition.y }
      // What is stored is what was sent: a point added while the call is on its way is not.
      const sentKeys = Object.keys(plain.plus_tpoints)
      await invoke('save_exhibit_config', { exhibitId, config: plain })
      storedKeys = new Set(sentKeys)
      // Edits made while the call was on its way stay unsaved.
      snapshot.value = canonicalJson(plain)
      if (typeof options?.onSuccess === 'function') options.onSuccess(plain)
      return plain
    } finally {
      state.saving = false
    }
  }

  function getJsonPreview() {
    return JSON.stringify(getPlainConfig(), null, 2)
  }

  /** Takes a configuration text into the working copy; false when it says what the copy holds. */
  function applyJsonPreview(text) {
    const parsed = JSON.parse(text)
    if (!isPlainObject(parsed)) throw new Error('JSON配置必须是一个对象')
    for (const k of RECORD_KEYS) delete parsed[k]
    // The exhibit record's own keys are read-only here: the working copy keeps what the core
    // gave, so a text applied unchanged does not count as an edit.
    for (const k of RECORD_KEYS) if (k !== 'config_json' && k in state.config) parsed[k] = deepCopy(state.config[k])
    // The text the tab shows, handed back as it was, changes nothing: no list is rebuilt and a
    // running position edit is not touched.
    if (canonicalJson(parsed) === canonicalJson(getPlainConfig())) return false
    applyRaw(parsed, false)
    return true
  }

  // ----- media -----

  function addMedia(input) {
    const item = normalizeMediaItem(input)
    if (!item) return
    state.config.im.push({ ...item, _draftId: nextMediaId() })
    resolveMediaUrls()
  }

  function removeMedia(index) {
    if (index < 0 || index >= state.config.im.length) return
    state.config.im.splice(index, 1)
    pruneUrlMaps()
  }

  function moveMedia(index, step) {
    const list = state.config.im
    const target = index + step
    if (index < 0 || index >= list.length || target < 0 || target >= list.length) return
    const [entry] = list.splice(index, 1)
    list.splice(target, 0, entry)
  }

  const getMediaByDraftId = (id) => state.config.im.find((m) => m._draftId === id) || null
  const findMediaIndexByDraftId = (id) => state.config.im.findIndex((m) => m._draftId === id)
  const getMediaAssetUrl = (item) => (item?.path && assetUrls.get(item.path)) || ''
  const getMediaPreviewUrl = (item) => (item?.path && previewUrls.get(item.path)) || ''

  function pruneUrlMaps() {
    const paths = new Set(state.config.im.map((m) => m?.path).filter(Boolean))
    for (const p of [...assetUrls.keys()]) if (!paths.has(p)) assetUrls.delete(p)
    for (const [p, url] of [...previewUrls.entries()]) {
      if (!paths.has(p)) {
        releaseObjectUrl(url)
        previewUrls.delete(p)
      }
    }
  }

  const isListed = (path) => state.config.im.some((m) => m?.path === path)

  // One lookup per path at a time: the object URL of a picture read into the page belongs to
  // the map, and a second lookup running beside it would make one nobody releases.
  function lookUpAssetUrl(path, isVideo) {
    let pending = urlsInFlight.get(path)
    if (!pending) {
      pending = (async () => {
        try {
          return await toAssetUrl(path)
        } catch (e) {
          if (isVideo) throw e
          return await getImageBlobUrl(path)
        }
      })()
      urlsInFlight.set(path, pending)
      const forget = () => {
        if (urlsInFlight.get(path) === pending) urlsInFlight.delete(path)
      }
      pending.then(forget, forget)
    }
    return pending
  }

  async function resolveEntry(entry) {
    const path = entry.path
    const isVideo = entry.type === 'video' || (entry.type !== 'image' && mediaKindForPath(path) === 'video')
    let url = assetUrls.get(path)
    if (!url) {
      try {
        url = await lookUpAssetUrl(path, isVideo)
      } catch (e) {
        console.error('解析多媒体预览失败:', path, e)
        return
      }
      if (!url) return
      // The entry may have been removed while its URL was on its way.
      if (!isListed(path)) {
        if (!assetUrls.has(path)) releaseObjectUrl(url)
        return
      }
      const known = assetUrls.get(path)
      if (known && known !== url) url = known
      else assetUrls.set(path, url)
    }
    if (!isVideo) {
      const previous = previewUrls.get(path)
      if (previous !== url) {
        if (previous) releaseObjectUrl(previous)
        previewUrls.set(path, url)
      }
      return
    }
    if (previewUrls.has(path) || thumbnailsInFlight.has(path)) return
    thumbnailsInFlight.add(path)
    try {
      const thumb = await makeVideoThumbnail(url)
      // The entry may have left the list while the frame was being drawn.
      if (isListed(path) && !previewUrls.has(path)) previewUrls.set(path, thumb)
      else releaseObjectUrl(thumb)
    } catch (e) {
      console.error('生成视频缩略图失败:', path, e)
    } finally {
      thumbnailsInFlight.delete(path)
    }
  }

  async function resolveMediaUrls() {
    pruneUrlMaps()
    const entries = state.config.im.filter((m) => m && typeof m.path === 'string' && m.path)
    await Promise.all(entries.map(resolveEntry))
  }

  // ----- annotation points -----

  function addTpoint() {
    const taken = new Set(state.tpointsList.map((p) => p.key))
    let n = state.tpointsList.length + 1
    const keyOf = (i) => `Part${String(i).padStart(3, '0')}`
    while (taken.has(keyOf(n))) n += 1
    state.activeTab = 'tpoints'
    const point = {
      _draftId: nextPointId(),
      key: keyOf(n),
      ...normalizeTpoint({ name: `标注点${state.tpointsList.length + 1}` }),
    }
    state.tpointsList.push(point)
    ensureTpointExpanded(point._draftId)
  }

  function removeTpoint(index) {
    const point = state.tpointsList[index]
    if (!point) return
    if (state.positionEditor.active && state.positionEditor.pointKey === point.key) cancelPointPositionEdit()
    state.tpointsList.splice(index, 1)
    state.expandedTpointRowKeys = state.expandedTpointRowKeys.filter((id) => id !== point._draftId)
  }

  const getTpoint = (key) => state.tpointsList.find((p) => p.key === key) || null

  function setExpandedTpointRows(ids) {
    state.expandedTpointRowKeys = [...new Set((ids || []).filter(Boolean))]
  }

  function ensureTpointExpanded(id) {
    if (id && !state.expandedTpointRowKeys.includes(id)) state.expandedTpointRowKeys.push(id)
  }

  function updatePointScreenPos(key, x, y) {
    const point = getTpoint(key)
    if (!point) return
    point.screenPos = { x: clampScreenPos(x), y: clampScreenPos(y) }
  }

  async function startPointPositionEdit(key) {
    await ensureLoaded()
    if (state.positionEditor.active && state.positionEditor.pointKey !== key) cancelPointPositionEdit()
    const point = getTpoint(key)
    if (!point) throw new Error('未找到对应的标注点')
    // The position command updates a stored point only, so a new point is stored first.
    if (!storedKeys.has(key)) await save()
    const current = getTpoint(key) || point
    // Starting again on the point under edit (the editor starts the edit, then the display
    // does) keeps the position from before the first start: that is where 取消 goes back to.
    const running = state.positionEditor.active && state.positionEditor.pointKey === key
    const originalPosition = running && state.positionEditor.originalPosition
      ? state.positionEditor.originalPosition
      : { x: current.screenPos?.x, y: current.screenPos?.y }
    state.positionEditor = { active: true, pointKey: key, saving: false, originalPosition }
    return current
  }

  function cancelPointPositionEdit() {
    const { pointKey, originalPosition } = state.positionEditor
    // The remembered position goes back as it was, not through the drag's clamp and rounding:
    // a cancelled edit leaves the point exactly as it found it.
    const point = pointKey && originalPosition ? getTpoint(pointKey) : null
    if (point) point.screenPos = { x: originalPosition.x, y: originalPosition.y }
    state.positionEditor = inactiveEditor()
  }

  async function confirmPointPositionEdit() {
    const editor = state.positionEditor
    if (!editor.active || !editor.pointKey) return null
    const key = editor.pointKey
    const point = getTpoint(key)
    // The point was renamed or its key emptied meanwhile: nothing can be stored under the key
    // the edit began with, and the edit stays open so that it can be cancelled.
    if (!point) throw new Error('未找到对应的标注点')
    const x = clampScreenPos(point.screenPos?.x)
    const y = clampScreenPos(point.screenPos?.y)
    point.screenPos = { x, y }
    editor.saving = true
    try {
      await invoke('save_tpoint_screen_pos', { exhibitId, pointKey: key, x, y })
      storedKeys.add(key)
      let stored
      try {
        stored = snapshot.value ? JSON.parse(snapshot.value) : getPlainConfig()
      } catch {
        stored = getPlainConfig()
      }
      if (!isPlainObject(stored.plus_tpoints)) stored.plus_tpoints = {}
      if (!isPlainObject(stored.plus_tpoints[key])) stored.plus_tpoints[key] = {}
      stored.plus_tpoints[key].screenPos = { x, y }
      snapshot.value = canonicalJson(stored)
      state.positionEditor = inactiveEditor()
      return { pointKey: key, x, y }
    } finally {
      state.positionEditor.saving = false
    }
  }

  // ----- buttons and metadata -----

  function addButton() {
    state.activeTab = 'buttons'
    // Labels are the stored keys of the buttons: a repeated one would lose a button on save.
    const taken = new Set(state.buttonsList.map((b) => b.label))
    let n = 1
    while (taken.has(`按钮${n}`)) n += 1
    state.buttonsList.push({ label: `按钮${n}`, video: '', mode: 'once' })
  }

  function removeButton(index) {
    if (index >= 0 && index < state.buttonsList.length) state.buttonsList.splice(index, 1)
  }

  function updateMetadata(meta = {}) {
    if (meta?.exhibitName) {
      metadata.exhibitName = meta.exhibitName
      state.exhibitName = meta.exhibitName
    }
    if (meta?.itemType) {
      metadata.itemType = meta.itemType
      state.itemType = meta.itemType
    }
  }

  scope.run(() => {
    watch(
      () => state.config,
      () => {
        resolveMediaUrls()
      },
      { deep: true },
    )
  })

  return {
    state,
    ensureLoaded,
    refreshFromStore,
    save,
    getPlainConfig,
    getJsonPreview,
    applyJsonPreview,
    addMedia,
    removeMedia,
    moveMedia,
    getMediaByDraftId,
    findMediaIndexByDraftId,
    getMediaAssetUrl,
    getMediaPreviewUrl,
    resolveMediaUrls,
    addTpoint,
    removeTpoint,
    getTpoint,
    setExpandedTpointRows,
    ensureTpointExpanded,
    updatePointScreenPos,
    addButton,
    removeButton,
    updateMetadata,
    startPointPositionEdit,
    cancelPointPositionEdit,
    confirmPointPositionEdit,
  }
}
