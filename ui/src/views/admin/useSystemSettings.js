// Global settings, the project directory and the video tool's status.
import { ref, reactive } from 'vue'
import { invoke, open as openDialog } from '../../bridge/index.js'
import { getSetting, setSetting, getProjectDirectory, getImageBlobUrl, clearPathCaches, isObjectUrl, releaseObjectUrl } from '../../api/commandClient.js'

// Loaded and saved in this order. Millisecond keys are integers.
export const SETTINGS = [
  { key: 'loop_time', type: 'decimal', default: 8.5 },
  { key: 'auto_loop', type: 'bool', default: false },
  { key: 'page_scale', type: 'decimal', default: 1 },
  { key: 'bloom_enabled', type: 'bool', default: true },
  { key: 'bloom_threshold', type: 'decimal', default: 2 },
  { key: 'bloom_strength', type: 'decimal', default: 0.4 },
  { key: 'bloom_radius', type: 'decimal', default: 0.9 },
  { key: 'sao_enabled', type: 'bool', default: true },
  { key: 'startup_fullscreen', type: 'bool', default: true },
  { key: 'auto_start', type: 'bool', default: false },
  { key: 'default_hdr', type: 'text', default: 'GSG_PRO_STUDIOS_METAL_039.jpg' },
  { key: 'header_image', type: 'text', default: '' },
  { key: 'contact_image', type: 'text', default: '' },
  { key: 'background_music', type: 'text', default: '' },
  { key: 'background_music_volume', type: 'decimal', default: 20 },
  { key: 'camera_rotate_speed', type: 'decimal', default: 2.2 },
  { key: 'camera_auto_rotate_speed', type: 'decimal', default: 0.8 },
  { key: 'camera_auto_rotate_delay', type: 'int', default: 1000 },
  { key: 'camera_auto_restore_delay', type: 'int', default: 5000 },
  { key: 'camera_enable_auto_rotate', type: 'bool', default: true },
]

export const defaultSettings = () => Object.fromEntries(SETTINGS.map((s) => [s.key, s.default]))

/** The form value of a stored text; `current` stays when the text is no number. */
export function parseSetting(type, text, current) {
  if (type === 'bool') return text === 'true'
  if (type === 'text') return text
  const n = type === 'int' ? parseInt(text, 10) : parseFloat(text)
  return Number.isNaN(n) ? current : n
}

export const settingText = (value) => (typeof value === 'boolean' ? (value ? 'true' : 'false') : String(value ?? ''))

/**
 * The text stored for one setting. A number box the user cleared holds no number (null, or an
 * empty text): the key's default is stored then, so the setting stays a number.
 */
export function storedText(setting, value) {
  if (setting.type === 'decimal' || setting.type === 'int') {
    const n = typeof value === 'string' && value.trim() === '' ? NaN : Number(value ?? NaN)
    return String(Number.isFinite(n) ? n : setting.default)
  }
  return settingText(value)
}

/** A failure as text: the error's message, or the error itself. */
export const messageOf = (e) => (e && typeof e === 'object' && 'message' in e ? e.message : String(e))

/** The stored path a picker choice stands for. */
export function pickedPath(choice) {
  if (typeof choice === 'string') return choice.trim()
  if (choice && typeof choice === 'object') return String(choice.file_path || choice.path || choice.value || '').trim()
  return ''
}

const SOURCE_LABELS = { resource_dir: '打包资源目录', exe_dir: '程序目录', missing: '未找到' }
export const ffmpegSourceLabel = (source) => (!source ? '未知来源' : SOURCE_LABELS[source] || String(source))

export function ffmpegSizeText(size) {
  if (size === null || size === undefined || size === '') return ''
  const n = Number(size)
  if (!Number.isFinite(n) || n < 0) return ''
  if (n < 1024) return `${n} B`
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`
  if (n < 1073741824) return `${(n / 1048576).toFixed(1)} MB`
  return `${(n / 1073741824).toFixed(2)} GB`
}

/** Loads a URL into an off-screen image; rejects when the picture cannot be shown. */
export function loadOffscreenImage(url) {
  return new Promise((resolve, reject) => {
    const img = new Image()
    img.onload = () => resolve(url)
    img.onerror = () => reject(new Error(`图片预览失败: ${url}`))
    img.src = url
  })
}

/**
 * The preview of one picture setting. Only the latest request may show its picture; the
 * object URL shown before is released as soon as a new request starts.
 */
export function createPicturePreview(label, { toUrl = getImageBlobUrl, loadImage = loadOffscreenImage } = {}) {
  const url = ref('')
  let shownObjectUrl = null
  let counter = 0

  function release() {
    releaseObjectUrl(shownObjectUrl)
    shownObjectUrl = null
  }

  async function update(path) {
    try {
      const mine = ++counter
      release()
      url.value = ''
      if (!path) return
      let result = null
      try {
        result = await toUrl(path)
        await loadImage(result)
        if (mine !== counter) {
          releaseObjectUrl(result)
          return
        }
        url.value = result
        if (isObjectUrl(result)) shownObjectUrl = result
      } catch (e) {
        releaseObjectUrl(result)
        if (mine === counter) url.value = ''
        console.warn(`${label}预览加载失败:`, path, e)
      }
    } catch (e) {
      console.warn(`${label}预览更新失败:`, e)
    }
  }

  function dispose() {
    counter++
    release()
  }

  return { url, update, dispose }
}

export async function readFfmpegStatus() {
  try {
    const s = (await invoke('get_ffmpeg_status')) || {}
    return {
      exists: !!s.exists,
      path: s.path || '',
      source: s.source || '',
      sourceLabel: ffmpegSourceLabel(s.source),
      sizeText: ffmpegSizeText(s.size),
    }
  } catch (e) {
    console.error('读取 FFmpeg 状态失败:', e)
    return {
      exists: false,
      path: (e && e.message) || '读取失败',
      source: 'missing',
      sourceLabel: '读取失败',
      sizeText: '',
    }
  }
}

/** What the screen says after a move that was asked to delete the old directory. */
export function oldDirNotice(result) {
  if (result && result.old_dir_deleted === true) return ['success', '旧目录已删除']
  const reason = result && typeof result.old_dir_kept_reason === 'string' ? result.old_dir_kept_reason : ''
  return ['warning', `旧目录未删除: ${reason || '原因见系统日志'}`]
}

export function useSystemSettings(ui) {
  const form = reactive(defaultSettings())
  const saving = ref(false)
  // The form holds the stored values only once every key has been read: until then it shows
  // defaults, and saving them would write the defaults over the operator's settings.
  const loading = ref(false)
  const loaded = ref(false)
  const loadError = ref('')
  const chosenDir = ref('')
  const currentDir = ref('')
  const dirKnown = ref(false)
  const choosingDir = ref(false)
  const movingDir = ref(false)
  const ffmpeg = ref({ exists: false, path: '', source: 'missing', sourceLabel: '未检测', sizeText: '' })
  const refreshingFfmpeg = ref(false)
  // Bumped by every load and by dispose: the reads of an older load stop and write nothing.
  let loadSeq = 0

  async function loadSettings() {
    const mine = ++loadSeq
    loading.value = true
    loaded.value = false
    loadError.value = ''
    try {
      for (const s of SETTINGS) {
        const text = await getSetting(s.key)
        if (mine !== loadSeq) return
        if (text === null || text === undefined) continue
        form[s.key] = parseSetting(s.type, text, form[s.key])
      }
      loaded.value = true
    } catch (e) {
      if (mine !== loadSeq) return
      console.error('加载设置失败:', e)
      loadError.value = messageOf(e)
    } finally {
      if (mine === loadSeq) loading.value = false
    }
  }

  async function saveSettings() {
    if (saving.value) return
    if (!loaded.value) {
      ui.warning(loading.value ? '设置仍在读取中，请稍候再保存' : '设置未能读取，未保存任何设置')
      return
    }
    saving.value = true
    try {
      for (const s of SETTINGS) {
        const text = storedText(s, form[s.key])
        console.log('保存设置: ' + s.key + ' = ' + text)
        await setSetting(s.key, text)
      }
      ui.success('设置已保存')
      await loadSettings()
    } catch (e) {
      console.error('保存失败:', e)
      ui.error(`保存失败: ${messageOf(e)}`)
    } finally {
      saving.value = false
    }
  }

  /** The screen went away: reads still under way write nothing. */
  function dispose() {
    loadSeq++
  }

  async function loadProjectDir() {
    try {
      const dir = (await getProjectDirectory()) || ''
      // A folder the operator chose while the read was under way stays chosen.
      if (chosenDir.value === currentDir.value) chosenDir.value = dir
      currentDir.value = dir
      dirKnown.value = true
    } catch (e) {
      console.error('获取项目目录失败:', e)
    }
  }

  async function refreshFfmpeg() {
    refreshingFfmpeg.value = true
    try {
      ffmpeg.value = await readFfmpegStatus()
    } finally {
      refreshingFfmpeg.value = false
    }
  }

  async function chooseDir() {
    choosingDir.value = true
    try {
      const picked = await openDialog({ directory: true, multiple: false, title: '选择项目文件目录' })
      const dir = Array.isArray(picked) ? picked[0] : picked
      if (dir) chosenDir.value = dir
    } catch (e) {
      console.error('选择目录失败:', e)
      ui.error('选择目录失败')
    } finally {
      choosingDir.value = false
    }
  }

  // From the first confirmation to the command's answer; a second press meanwhile is ignored.
  let dirFlow = false
  async function saveDir() {
    if (dirFlow) return
    dirFlow = true
    try {
      await changeDir()
    } finally {
      dirFlow = false
    }
  }

  async function changeDir() {
    const to = chosenDir.value
    const from = currentDir.value
    if (!to) return ui.warning('请先选择目录')
    if (to === from) return ui.info('新目录与当前目录相同')
    // Without the current directory the confirmation could not say where the files come from.
    if (!dirKnown.value) return ui.warning('当前项目目录未能读取，请重新打开本页后再试')
    let migrate
    try {
      await ui.confirm(
        `确定要迁移项目文件到新目录吗？\n\n从: ${from}\n到: ${to}\n\n此操作会：\n• 复制所有展品文件到新目录\n• 更新数据库中的路径信息\n• 修改项目目录设置`,
        '确认迁移',
        {
          type: 'warning',
          confirmButtonText: '确认迁移',
          cancelButtonText: '仅修改设置',
          distinguishCancelAndClose: true,
          customClass: 'lmv-pre-line',
        },
      )
      migrate = true
    } catch (action) {
      if (action !== 'cancel') return
      migrate = false
    }
    let deleteOld = false
    if (migrate) {
      try {
        await ui.confirm('是否删除旧目录中的文件？\n\n注意：此操作不可恢复！', '删除旧目录', {
          type: 'warning',
          confirmButtonText: '删除旧目录',
          cancelButtonText: '保留旧目录',
          confirmButtonClass: 'el-button--danger',
          distinguishCancelAndClose: true,
          customClass: 'lmv-pre-line',
        })
        deleteOld = true
      } catch {
        deleteOld = false
      }
    }
    movingDir.value = true
    try {
      if (migrate) {
        const result = await invoke('migrate_project_directory', { newDir: to, deleteOld })
        clearPathCaches()
        currentDir.value = to
        ui.success('项目目录已迁移')
        if (deleteOld) {
          const [kind, text] = oldDirNotice(result)
          ui[kind](text)
        }
      } else {
        await invoke('set_project_directory', { dir: to })
        clearPathCaches()
        currentDir.value = to
        ui.success('项目目录已保存（未迁移文件）')
      }
    } catch (e) {
      console.error('保存目录失败:', e)
      ui.error(`保存失败: ${messageOf(e)}`)
    } finally {
      movingDir.value = false
    }
  }

  return {
    form,
    saving,
    loading,
    loaded,
    loadError,
    chosenDir,
    currentDir,
    dirKnown,
    choosingDir,
    movingDir,
    ffmpeg,
    refreshingFfmpeg,
    loadSettings,
    saveSettings,
    dispose,
    loadProjectDir,
    refreshFfmpeg,
    chooseDir,
    saveDir,
  }
}
