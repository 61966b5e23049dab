// The main display's furniture around the exhibit: the background picture or video, the header
// and contact pictures, and the background music, with the settings that drive them. The
// screen binds the state in its template and calls these operations from its menu; none of it
// touches the 3D scene.
//
// useDisplayFurniture(deps) → state and operations; deps:
//   isClosed()       true once the screen is closing (late results are dropped)
//   stopNarration()  stops the exhibit's narration before the music plays
//   editorActive     visual-editor mode: no background list
import { ref, reactive, nextTick } from 'vue'
import { getSetting, toAssetUrl, getImageBlobUrl, isObjectUrl, releaseObjectUrl } from '../api/commandClient.js'
import { releaseMediaElement } from '../components/mediaElement.js'
import {
  WHITE_BACKGROUND,
  WHITE_BG_SRC,
  musicVolume,
  loopTimeSeconds,
  fetchBackgrounds,
  backgroundValue,
  backgroundMenuItem,
  backgroundPreview,
  preloadImage,
} from './mainDisplayData.js'

const SETTING_KEYS = ['header_image', 'contact_image', 'loop_time', 'auto_loop', 'background_music', 'background_music_volume']

export function useDisplayFurniture({ isClosed = () => false, stopNarration = () => {}, editorActive = false } = {}) {
  const bgVideo = ref(null)
  const bgImage = ref(WHITE_BG_SRC)
  const bgVideoSrc = ref('')
  const bgVideoShown = ref(false)
  let bgVideoCounter = 0
  const header = reactive({ url: '', shown: false, objectUrl: '' })
  const contact = reactive({ url: '', shown: false, loaded: false, objectUrl: '' })
  const music = { el: null, path: '' }
  const musicPath = ref('')
  let volume = 0.2
  const backgrounds = ref([WHITE_BACKGROUND])
  const backgroundItems = ref([])
  let pictureCounter = 0

  // ---- backgrounds ----
  function stopBackgroundVideo() {
    bgVideoCounter++
    bgVideoShown.value = false
    releaseMediaElement(bgVideo.value)
    bgVideoSrc.value = ''
  }

  /** Shows the background a menu item names; the caller has stopped loop playback. */
  async function selectBackground(item) {
    const bg = backgrounds.value.find((b) => backgroundValue(b) === item?.value)
    if (!bg) return
    if (bg.type === 'video') {
      const src = String(bg.src ?? '').trim()
      if (!src) {
        stopBackgroundVideo()
        return
      }
      const ticket = ++bgVideoCounter
      bgVideoSrc.value = src
      bgVideoShown.value = true
      await nextTick()
      const el = bgVideo.value
      if (ticket !== bgVideoCounter || !el) return
      el.muted = true
      el.loop = true
      el.playsInline = true
      el.autoplay = true
      try {
        el.pause()
        el.currentTime = 0
        el.load()
      } catch {
        /* reloaded below */
      }
      try {
        await el.play()
      } catch (e) {
        if (ticket === bgVideoCounter) console.warn('[gpu_mode] 背景视频播放失败:', e)
      }
    } else {
      stopBackgroundVideo()
      bgImage.value = bg.src
    }
  }

  function onBgImageError() {
    if (bgImage.value !== WHITE_BG_SRC) {
      console.warn('[gpu_mode] 背景图片加载失败，已切换到内置白底:', bgImage.value)
      bgImage.value = WHITE_BG_SRC
    }
  }

  function onBgVideoError() {
    if (!bgVideoShown.value || !bgVideoSrc.value) return
    console.warn('[gpu_mode] 背景视频加载失败，已切换到内置白底:', bgVideoSrc.value)
    stopBackgroundVideo()
    bgImage.value = WHITE_BG_SRC
  }

  async function loadBackgroundList() {
    if (editorActive) return []
    try {
      return await fetchBackgrounds()
    } catch (e) {
      console.warn('[gpu_mode] 获取背景列表失败:', e)
      return []
    }
  }

  /** The background list (white first) and its menu tiles, each with its preview prepared. */
  async function setBackgrounds(fetched) {
    backgrounds.value = [WHITE_BACKGROUND, ...fetched]
    backgroundItems.value = await Promise.all(
      backgrounds.value.map(async (b) => backgroundMenuItem(b, await backgroundPreview(b))),
    )
  }

  // ---- header and contact pictures ----
  async function loadPicture(target, path, texts) {
    const ticket = pictureCounter
    const trimmed = String(path ?? '').trim()
    if (!trimmed) {
      console.log(texts.none)
      target.shown = false
      target.loaded = false
      return
    }
    let url = ''
    try {
      url = await getImageBlobUrl(trimmed)
      await preloadImage(url)
      if (isClosed() || ticket !== pictureCounter) {
        releaseObjectUrl(url)
        return
      }
      if (target.objectUrl && target.objectUrl !== url) releaseObjectUrl(target.objectUrl)
      target.objectUrl = isObjectUrl(url) ? url : ''
      target.url = url
      target.loaded = true
      console.log(texts.loaded, trimmed)
      return true
    } catch (e) {
      // The picture read into the page for the preload is nobody's once it failed.
      if (url !== target.objectUrl) releaseObjectUrl(url)
      console.warn(texts.unavailable, trimmed, e)
      target.loaded = false
      target.shown = false
      return false
    }
  }

  async function loadHeader(path) {
    const ok = await loadPicture(header, path, {
      none: '[gpu_mode] 未设置抬头图像，已隐藏',
      loaded: '[gpu_mode] 抬头图像已加载:',
      unavailable: '[gpu_mode] 抬头图像不可用，已隐藏:',
    })
    header.shown = !!ok
  }

  function onHeaderError() {
    console.warn('[gpu_mode] 抬头图像加载失败，已隐藏')
    releaseObjectUrl(header.objectUrl)
    header.objectUrl = ''
    header.shown = false
  }

  async function loadContact(path) {
    await loadPicture(contact, path, {
      none: '[gpu_mode] 未设置联系我们图片，已隐藏',
      loaded: '[gpu_mode] 联系我们图片已加载:',
      unavailable: '[gpu_mode] 联系我们图片不可用，已隐藏:',
    })
  }

  function toggleContact() {
    if (contact.loaded) contact.shown = !contact.shown
  }

  // ---- background music ----
  async function toggleMusic() {
    const path = musicPath.value
    if (!path) return
    if (!music.el) {
      music.el = new Audio()
      music.el.loop = true
      music.el.volume = volume
    }
    const el = music.el
    if (music.path !== path || !el.src) {
      el.pause()
      try {
        el.currentTime = 0
      } catch {
        /* not loaded */
      }
      let url
      try {
        url = await toAssetUrl(path)
      } catch (e) {
        console.warn('[gpu_mode] 背景音乐播放失败:', e)
        return
      }
      // The screen may have closed while the path was being resolved.
      if (isClosed() || music.el !== el) return
      el.src = url
      music.path = path
    }
    if (el.paused) {
      stopNarration()
      try {
        await el.play()
      } catch (e) {
        console.warn('[gpu_mode] 背景音乐播放失败:', e)
      }
    } else el.pause()
  }

  // ---- the settings group of start-up ----
  /**
   * Reads the furniture's settings together, shows the white background and loads both
   * pictures; returns the loop settings for the playback.
   */
  async function loadSettingsGroup() {
    const values = await Promise.all(SETTING_KEYS.map((k) => getSetting(k).catch(() => null)))
    const [headerPath, contactPath, loopTime, autoLoopText, musicText, volumeText] = values
    bgImage.value = WHITE_BG_SRC
    await Promise.all([loadHeader(headerPath), loadContact(contactPath)])
    const loop = { loopTime: loopTimeSeconds(loopTime), autoLoop: autoLoopText === 'true' }
    musicPath.value = String(musicText ?? '').trim()
    volume = musicVolume(volumeText)
    if (music.el) music.el.volume = volume
    return loop
  }

  /** Releases the pictures, silences the music and stops the background video. */
  function dispose() {
    pictureCounter++
    releaseObjectUrl(header.objectUrl)
    releaseObjectUrl(contact.objectUrl)
    releaseMediaElement(music.el)
    music.el = null
    stopBackgroundVideo()
  }

  return {
    bgVideo,
    bgImage,
    bgVideoSrc,
    bgVideoShown,
    header,
    contact,
    musicPath,
    backgrounds,
    backgroundItems,
    selectBackground,
    stopBackgroundVideo,
    onBgImageError,
    onBgVideoError,
    loadBackgroundList,
    setBackgrounds,
    onHeaderError,
    toggleContact,
    toggleMusic,
    loadSettingsGroup,
    dispose,
  }
}
