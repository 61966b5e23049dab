// State and actions of the exhibit management page. Files reach an exhibit only through the
// asset library: picked there, or dropped on the form, which uploads them into the library
// first and then links the stored file.
import { ref, reactive, computed } from 'vue'
import { invoke } from '../../bridge/index.js'
import {
  getExhibits,
  saveExhibit,
  deleteExhibit,
  cleanInvalidExhibits,
  getProjectFileInfo,
  getImageBlobUrl,
  isLoadableImageUrl,
  releaseObjectUrl,
  toSitepackPath,
  listAssets,
  uploadAssetFromPath,
} from '../../api/commandClient.js'
import { fileExtension } from '../../components/assetKinds.js'

export const FILE_FIELDS = {
  model_path: {
    kind: 'model',
    title: '选择模型',
    extensions: ['glb', 'gltf', 'obj', 'fbx'],
    wrongType: '不支持的文件格式，请上传 .glb, .gltf, .obj 或 .fbx 文件',
    picked: '模型已从资产库关联',
    uploaded: '模型已上传到资产库并关联',
  },
  video_path: {
    kind: 'video',
    title: '选择视频',
    extensions: ['mp4', 'webm', 'mov'],
    wrongType: '不支持的文件格式，请上传 .mp4, .webm 或 .mov 文件',
    picked: '视频已从资产库关联',
    uploaded: '视频已上传到资产库并关联',
  },
  preview_path: {
    kind: 'image',
    title: '选择预览图',
    extensions: ['jpg', 'jpeg', 'png', 'webp'],
    wrongType: '不支持的文件格式，请上传 .jpg, .jpeg, .png 或 .webp 文件',
    picked: '预览图已从资产库关联',
    uploaded: '预览图已上传到资产库并关联',
  },
}

// A dropped file without a local path has to be read into the page; beyond this it is refused.
export const MAX_IN_PAGE_UPLOAD = 64 * 1024 * 1024
const LARGE_FILE_MESSAGE = '当前拖拽文件未提供本地路径，无法安全上传大文件。请改用资产库上传按钮选择文件。'
// Where web views put the local path of a dropped file, when they give one.
const DROPPED_PATH_KEYS = ['path', 'fullPath', 'filePath']

/** The message of an error object, else its text. */
export const messageOf = (e) => (e && typeof e === 'object' && 'message' in e ? e.message : String(e))

/** The message, else the text, else the JSON text, else "未知错误". */
export function describeError(e) {
  if (e && typeof e === 'object' && e.message) return e.message
  if (typeof e === 'string' && e) return e
  if (e != null) {
    try {
      const json = JSON.stringify(e)
      if (json && json !== '{}') return json
    } catch {
      /* fall through */
    }
  }
  return '未知错误'
}


/** The local path a web view gives a dropped file, when it is an absolute one. */
export function droppedLocalPath(file) {
  for (const key of DROPPED_PATH_KEYS) {
    const v = file?.[key]
    if (typeof v !== 'string' || !v) continue
    const p = v.replace(/\\/g, '/')
    return /^[A-Za-z]:\//.test(p) || p.startsWith('//') || p.startsWith('/') ? v : null
  }
  return null
}

/** The loadable URL of a stored preview, or null when there is none or it cannot be read. */
export async function previewUrlOf(path, toUrl = getImageBlobUrl) {
  if (!path) return null
  const url = await toUrl(path)
  return isLoadableImageUrl(url) ? url : null
}

/**
 * Stored picture path → its thumbnail, for the library's images that have one. The list shows
 * 60-pixel previews: read whole, a camera picture costs megabytes of page memory per row.
 */
export async function thumbnailIndex(list = listAssets) {
  const index = new Map()
  for (const a of (await list('image', null)) || []) if (a.file_path && a.preview_path) index.set(a.file_path, a.preview_path)
  return index
}

/** The list preview of a stored picture: its thumbnail where it has a readable one, else itself. */
export async function listPreviewUrl(path, thumbs, toUrl = getImageBlobUrl) {
  const thumb = thumbs.get(toSitepackPath(path))
  return (thumb && (await previewUrlOf(thumb, toUrl))) || previewUrlOf(path, toUrl)
}

/** What the dialog's footer says while work it started runs, or empty. */
export function busyNote({ saving, linking, uploading }) {
  if (saving) return '正在保存…'
  if (linking) return '正在把文件关联到展品，完成前不能关闭'
  if (uploading) return '文件上传中；现在关闭将不再关联到展品（文件仍会保存到资产库）'
  return ''
}

// `busy`: the field works (an upload, then its link); `linking`: the link writes the exhibit.
const freshField = () => ({ busy: false, linking: false, progress: 0, dragOver: false, dragCounter: 0 })

export function newExhibitForm(count = 0, now = Date.now()) {
  return {
    id: null,
    project_name: `exhibit_${now}`,
    item_type: 'm3d',
    model_path: '',
    video_path: '',
    preview_path: '',
    audio_path: '',
    description: '',
    sort_order: count,
    config_json: '',
  }
}

/** `ui`: notices and confirmations; `router`: for the way into the configuration editor. */
export function useExhibitManager({ ui, router }) {
  const exhibits = ref([])
  const loading = ref(false)
  const saving = ref(false)
  const dialogVisible = ref(false)
  const isEditing = ref(false)
  const form = ref(newExhibitForm())
  const previewUrl = ref(null)
  const modelInfo = ref(null)
  const fields = reactive(Object.fromEntries(Object.keys(FILE_FIELDS).map((f) => [f, freshField()])))
  const picker = reactive({ visible: false, field: null, kind: '', title: '' })

  // A link that writes the exhibit, or the save, holds the dialog open: closed then, the record
  // would be written after the operator left it. An upload alone does not: closing drops its link.
  const linking = computed(() => Object.values(fields).some((f) => f.linking))
  const uploading = computed(() => Object.values(fields).some((f) => f.busy && !f.linking))
  const filesBusy = computed(() => Object.values(fields).some((f) => f.busy))
  const busy = computed(() => saving.value || linking.value)
  const busyText = computed(() => busyNote({ saving: saving.value, linking: linking.value, uploading: uploading.value }))

  // One number per opening of the dialog, moved on as soon as it closes. Every step that waits
  // for the core takes it at its start and writes into the form, or creates or saves anything,
  // only while it still holds: an upload that ends after its dialog went must not land in the
  // next one.
  let session = 0
  // The creation of a new exhibit, per form: links that run side by side share one.
  const creations = new WeakMap()
  // The object URLs the page made for the listed previews and for the form's preview.
  let listUrls = []
  let listSeq = 0
  let disposed = false

  function releaseAll(urls) {
    for (const u of urls) releaseObjectUrl(u)
  }

  async function loadList() {
    if (disposed) return
    const mine = ++listSeq
    loading.value = true
    const made = []
    try {
      const rows = (await getExhibits()) || []
      let thumbs = new Map()
      if (rows.some((r) => r.preview_path)) {
        try {
          thumbs = await thumbnailIndex()
        } catch (e) {
          console.warn('[ExhibitManager] 读取缩略图列表失败，改用原图:', e)
        }
      }
      const next = await Promise.all(
        rows.map(async (row) => {
          let preview_url = null
          if (row.preview_path) {
            console.log('[ExhibitManager] 处理预览图路径:', row.preview_path)
            try {
              preview_url = await listPreviewUrl(row.preview_path, thumbs)
              if (preview_url) made.push(preview_url)
              else throw new Error(`无法读取预览图: ${row.preview_path}`)
            } catch (e) {
              console.error('[ExhibitManager] 预览图加载失败:', e)
            }
          }
          return { ...row, preview_url }
        }),
      )
      if (mine !== listSeq) {
        releaseAll(made)
        return
      }
      // The rows that show the old URLs are replaced first, then the URLs go.
      exhibits.value = next
      const old = listUrls
      listUrls = made
      releaseAll(old)
    } catch (e) {
      releaseAll(made)
      if (mine === listSeq) ui.error(`加载失败: ${messageOf(e)}`)
    } finally {
      if (mine === listSeq) loading.value = false
    }
  }

  function setPreviewUrl(url) {
    if (previewUrl.value !== url) releaseObjectUrl(previewUrl.value)
    previewUrl.value = url
  }

  function resetForm() {
    form.value = newExhibitForm(exhibits.value.length)
    setPreviewUrl(null)
    modelInfo.value = null
  }

  async function refreshModelInfo(path, mine) {
    let info = null
    if (path) {
      try {
        info = await getProjectFileInfo(path)
      } catch (e) {
        console.error('获取模型信息失败:', e)
      }
    }
    if (mine === session) modelInfo.value = info
  }

  async function showPreview(path, mine) {
    const url = await previewUrlOf(path)
    if (mine === session) setPreviewUrl(url)
    else releaseObjectUrl(url)
  }

  function openAdd() {
    session++
    isEditing.value = false
    resetForm()
    dialogVisible.value = true
  }

  async function openEdit(row) {
    const mine = ++session
    isEditing.value = true
    resetForm()
    // eslint-disable-next-line no-unused-vars
    const { preview_url, ...record } = row
    form.value = { ...form.value, ...record }
    if (record.model_path) await refreshModelInfo(record.model_path, mine)
    console.log('[ExhibitManager] editExhibit preview_path:', record.preview_path)
    await showPreview(record.preview_path, mine)
    // Another 编辑 pressed meanwhile has the dialog now.
    if (mine === session) dialogVisible.value = true
  }

  /**
   * Ends the dialog's session at once, before its closing animation: an upload that ends a
   * moment later already finds its link dropped. The fields start afresh; an upload still under
   * way keeps its own, detached state.
   */
  function hideDialog() {
    session++
    dialogVisible.value = false
    for (const f of Object.keys(FILE_FIELDS)) fields[f] = freshField()
  }

  /** 取消, × and Esc: refused while a link writes the exhibit or the save runs, saying why. */
  function closeDialog() {
    if (busy.value) {
      ui.warning(busyText.value)
      return false
    }
    if (dialogVisible.value) hideDialog()
    return true
  }

  /** The dialog is gone (after its closing animation): its preview picture is released. */
  function dialogClosed() {
    if (dialogVisible.value) return
    setPreviewUrl(null)
  }

  // The record keys the link step sends besides the field itself. The enabled flag travels
  // along so that linking a file to a switched-off exhibit does not switch it on.
  function linkRecord(f) {
    const record = {
      id: f.id,
      project_name: f.project_name,
      description: f.description,
      item_type: f.item_type,
      sort_order: f.sort_order,
    }
    if ('is_enabled' in f) record.is_enabled = f.is_enabled
    return record
  }

  /** The id of the form's exhibit, created once however many links ask; null when that failed. */
  function ensureCreated(target) {
    if (!creations.has(target)) {
      creations.set(
        target,
        (async () => {
          ui.info('正在创建展品...')
          try {
            if (!target.project_name) target.project_name = `exhibit_${Date.now()}`
            const id = await saveExhibit({
              project_name: target.project_name,
              description: target.description,
              item_type: target.item_type,
              sort_order: target.sort_order,
            })
            target.id = id
            ui.success('展品创建成功')
            return id
          } catch (e) {
            console.error('[创建展品失败] 完整错误:', e)
            ui.error(`创建展品失败: ${describeError(e)}`)
            creations.delete(target)
            return null
          }
        })(),
      )
    }
    return creations.get(target)
  }

  function droppedLink(field) {
    console.warn(`[ExhibitManager] 对话框已关闭，未关联(${field})`)
    return false
  }

  /**
   * Links a stored file to a form field, creating the exhibit first when it does not exist yet.
   * `mine` is the dialog session the link belongs to (the current one when not given).
   */
  async function linkField(field, path, message, { manageBusy = true, mine = session } = {}) {
    const state = fields[field]
    const target = form.value
    if (mine !== session) return droppedLink(field)
    if (manageBusy) state.busy = true
    state.linking = true
    try {
      target[field] = path
      if (field === 'preview_path') await showPreview(path, mine)
      if (field === 'model_path') await refreshModelInfo(path, mine)
      if (mine !== session) return droppedLink(field)

      if (!isEditing.value && target.id == null) {
        const id = await ensureCreated(target)
        if (id == null) return false
      }
      if (mine !== session) return droppedLink(field)

      await saveExhibit({ ...linkRecord(target), [field]: path })
      await loadList()
      ui.success(message)
      return true
    } catch (e) {
      console.error(`[ExhibitManager] 关联资产失败(${field}):`, e)
      ui.error(`关联资源失败: ${messageOf(e)}`)
      return false
    } finally {
      state.linking = false
      if (manageBusy) {
        state.busy = false
        setTimeout(() => {
          state.progress = 0
        }, 1000)
      }
    }
  }

  /** A field takes no second file while one is on its way, nor any while the form is saved. */
  function fieldTaken(field) {
    if (saving.value) {
      ui.warning('正在保存，请稍候')
      return true
    }
    if (fields[field].busy) {
      ui.warning('该文件正在上传或关联，请稍候')
      return true
    }
    return false
  }

  function openPicker(field) {
    if (fieldTaken(field)) return
    const def = FILE_FIELDS[field]
    picker.field = field
    picker.kind = def.kind
    picker.title = def.title
    picker.visible = true
  }

  function onPickerSelect(path) {
    const field = picker.field
    picker.visible = false
    if (!field || !path || fieldTaken(field)) return Promise.resolve(false)
    return linkField(field, path, FILE_FIELDS[field].picked)
  }

  async function dropUpload(field, files) {
    const def = FILE_FIELDS[field]
    const file = files && files[0]
    if (!file) {
      ui.warning('无法获取拖拽的文件')
      return false
    }
    if (!def.extensions.includes(fileExtension(file.name))) {
      ui.warning(def.wrongType)
      return false
    }
    if (fieldTaken(field)) return false
    const mine = session
    const state = fields[field]
    state.busy = true
    state.progress = 30
    try {
      const localPath = droppedLocalPath(file)
      let asset
      if (localPath) {
        asset = await uploadAssetFromPath(localPath)
      } else {
        if (file.size > MAX_IN_PAGE_UPLOAD) throw new Error(LARGE_FILE_MESSAGE)
        // The file's bytes go to the core as they are (the bridge sends them beside the other
        // arguments), never as a list of numbers built in the page.
        state.progress = 60
        asset = await invoke('upload_asset', {
          fileData: file,
          originalName: file.name,
          name: null,
          tags: null,
        })
      }
      state.progress = 100
      if (mine !== session) {
        // The file is in the library, where it can be picked later; no exhibit is touched.
        ui.info(`"${file.name}" 已上传到资产库，未关联到展品（对话框已关闭）`)
        return droppedLink(field)
      }
      const path = field === 'preview_path' && asset?.preview_path ? asset.preview_path : asset?.file_path
      return await linkField(field, path, def.uploaded, { manageBusy: false, mine })
    } catch (e) {
      console.error(`[ExhibitManager] 上传到资产库失败(${field}):`, e)
      ui.error(`上传到资产库失败: ${messageOf(e)}`)
      return false
    } finally {
      state.busy = false
      setTimeout(() => {
        state.progress = 0
      }, 1000)
    }
  }

  async function removePreview() {
    if (fieldTaken('preview_path')) return
    setPreviewUrl(null)
    form.value.preview_path = ''
    if (form.value.id == null) return
    try {
      await invoke('clear_exhibit_preview', { id: form.value.id })
      ui.success('预览图已清除')
      await loadList()
    } catch (e) {
      ui.error(`清除预览图失败: ${messageOf(e)}`)
    }
  }

  async function save() {
    // A second press, also one that lands while the dialog fades out after the first.
    if (saving.value || !dialogVisible.value) return
    if (filesBusy.value) {
      ui.warning('文件正在上传或关联，完成后再保存')
      return
    }
    const mine = session
    const target = form.value
    const editing = isEditing.value
    saving.value = true
    try {
      const id = await saveExhibit(target)
      if (!editing) target.id = id
      ui.success(editing ? '更新成功' : '添加成功')
      if (mine === session) hideDialog()
      await loadList()
    } catch (e) {
      console.error('[保存失败] 完整错误:', e)
      ui.error(`保存失败: ${describeError(e)}`)
    } finally {
      saving.value = false
    }
  }

  /** The page goes: nothing it started writes any more, and its object URLs are released. */
  function dispose() {
    if (disposed) return
    disposed = true
    session++
    listSeq++
    releaseAll(listUrls)
    listUrls = []
    setPreviewUrl(null)
  }

  // Rows whose switch, default box or delete is at work, until the list shows the outcome. A
  // row keeps its old state on screen meanwhile, so a second press would send the same change
  // again (a second delete failing on the row the first one removed).
  const rowWork = ref(new Set())
  const rowBusy = (id) => rowWork.value.has(id)

  async function onRow(id, work) {
    if (rowBusy(id)) return
    rowWork.value = new Set(rowWork.value).add(id)
    try {
      await work()
    } finally {
      const next = new Set(rowWork.value)
      next.delete(id)
      rowWork.value = next
    }
  }

  function setDefault(row) {
    if (row.is_default === 1) return Promise.resolve()
    return onRow(row.id, async () => {
      try {
        await invoke('set_default_exhibit', { id: row.id })
        ui.success(`"${row.project_name}" 已设为默认显示产品`)
        await loadList()
      } catch (e) {
        ui.error(`设置失败: ${messageOf(e)}`)
      }
    })
  }

  function setEnabled(row, enabled) {
    return onRow(row.id, async () => {
      try {
        await invoke('set_exhibit_enabled', { id: row.id, enabled: !!enabled })
        ui.success(enabled ? '展品已启用' : '展品已禁用')
        await loadList()
      } catch (e) {
        ui.error(`操作失败: ${messageOf(e)}`)
      }
    })
  }

  function configure(row) {
    return router.push({
      path: `/exhibit-config/${row.id}/${encodeURIComponent(row.project_name)}`,
      query: { returnTo: '/admin' },
    })
  }

  async function remove(row) {
    if (rowBusy(row.id)) return
    try {
      await ui.confirm(
        `确定要删除展品 "${row.project_name}" 吗？\n\n注意：这会同时删除数据库记录和对应的文件夹！`,
        '确认删除',
        { type: 'warning', customClass: 'lmv-pre-line' },
      )
    } catch {
      return
    }
    // The list is reloaded after a failure too: the record may be gone although its folder
    // could not be removed.
    await onRow(row.id, async () => {
      try {
        await deleteExhibit(row.id)
        ui.success('删除成功')
      } catch (e) {
        ui.error(`删除失败: ${messageOf(e)}`)
      }
      await loadList()
    })
  }

  // A second clean-up begun while the first deletes would find the same records and fail on
  // the ones the first removed.
  const cleaning = ref(false)

  async function cleanup() {
    if (cleaning.value) return
    try {
      await ui.confirm('这将删除数据库中对应文件夹已不存在的记录。\n\n确定要清理吗？', '清理无效记录', {
        type: 'warning',
        customClass: 'lmv-pre-line',
      })
    } catch {
      return
    }
    if (cleaning.value) return
    cleaning.value = true
    loading.value = true
    // A clean-up that fails midway has removed the records before the failing one: reload so
    // that they leave the list.
    let reload = true
    try {
      const n = await cleanInvalidExhibits()
      if (n > 0) ui.success(`已清理 ${n} 条无效记录`)
      else {
        ui.info('没有无效记录需要清理')
        reload = false
      }
    } catch (e) {
      ui.error(`清理失败: ${messageOf(e)}`)
    }
    try {
      if (reload) await loadList()
    } finally {
      loading.value = false
      cleaning.value = false
    }
  }

  // ----- drag and drop -----

  function resetDrag(field) {
    fields[field].dragCounter = 0
    fields[field].dragOver = false
  }

  const zone = (field) => ({
    enter() {
      fields[field].dragCounter += 1
      fields[field].dragOver = true
    },
    over() {
      fields[field].dragOver = true
    },
    leave() {
      fields[field].dragCounter -= 1
      if (fields[field].dragCounter <= 0) resetDrag(field)
    },
    drop(event) {
      resetDrag(field)
      return dropUpload(field, event?.dataTransfer?.files)
    },
  })

  return {
    exhibits,
    loading,
    saving,
    dialogVisible,
    isEditing,
    form,
    previewUrl,
    modelInfo,
    fields,
    picker,
    busy,
    busyText,
    filesBusy,
    cleaning,
    rowBusy,
    loadList,
    openAdd,
    openEdit,
    closeDialog,
    dialogClosed,
    dispose,
    linkField,
    openPicker,
    onPickerSelect,
    dropUpload,
    removePreview,
    save,
    setDefault,
    setEnabled,
    configure,
    remove,
    cleanup,
    zone,
  }
}

/**
 * Keeps a file dropped anywhere on the page from opening in the window; drops inside a file
 * zone (`[data-drop-zone]`) are left to the zone. Returns the function that detaches it.
 */
export function guardPageDrops(target = window) {
  const handler = (event) => {
    const el = event.target
    if (el && typeof el.closest === 'function' && el.closest('[data-drop-zone]')) return
    event.preventDefault()
  }
  const types = ['dragenter', 'dragover', 'drop']
  for (const t of types) target.addEventListener(t, handler)
  return () => {
    for (const t of types) target.removeEventListener(t, handler)
  }
}
