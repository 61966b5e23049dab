// State and actions of the background management page.
import { ref, reactive } from 'vue'
import { invoke } from '../../bridge/index.js'
import { getBackgrounds, toAssetUrl } from '../../api/commandClient.js'
import { ASSET_KINDS, fileExtension } from '../../components/assetKinds.js'

const UNNAMED = '未命名背景'

/** The failure text: the error's message, or its text, or "未知错误". */
export function failureText(e) {
  if (e && typeof e === 'object' && e.message) return e.message
  const s = e == null ? '' : String(e)
  return s || '未知错误'
}

async function urlOr(path) {
  try {
    return (await toAssetUrl(path)) || path
  } catch {
    return path
  }
}

/** A row of `get_backgrounds` with loadable URLs for its source and preview. */
export async function withUrls(row) {
  const src = String(row.src_path ?? '').trim()
  const preview = String(row.preview_path ?? '').trim() || (row.item_type === 'img' ? src : '')
  return { ...row, src_url: src ? await urlOr(src) : '', preview_url: preview ? await urlOr(preview) : '' }
}

export function newForm(count = 0) {
  return {
    id: null,
    name: '',
    item_type: 'img',
    src_path: '',
    preview_path: '',
    sort_order: count,
    src_url: '',
    preview_url: '',
  }
}

const TYPE_LABELS = { img: '图片', video: '视频' }

/** The background type a file can serve as, by its extension; empty when the name tells nothing. */
export function backgroundTypeOf(path) {
  const ext = fileExtension(String(path ?? '').trim())
  if (ASSET_KINDS.video.extensions.includes(ext)) return 'video'
  if (ASSET_KINDS.image.extensions.includes(ext)) return 'img'
  return ''
}

/**
 * Why the form's resource cannot be stored under its type, or empty. An "img" background with a
 * video file shows black on the display.
 */
export function typeMismatch(form) {
  const kind = backgroundTypeOf(form.src_path)
  if (!kind || kind === form.item_type) return ''
  return `所选资源是${TYPE_LABELS[kind]}文件，与类型“${TYPE_LABELS[form.item_type] ?? form.item_type}”不符，请重新选择`
}

/** The record `save_background` stores for a form. */
export function backgroundRecord(form) {
  const src = form.src_path || ''
  const preview = form.preview_path || ''
  const order = Number(form.sort_order)
  return {
    id: form.id ?? null,
    name: String(form.name ?? '').trim() || UNNAMED,
    item_type: form.item_type,
    src_path: src,
    preview_path: form.item_type === 'img' ? preview || src : preview,
    sort_order: Number.isFinite(order) ? order : 0,
  }
}

/** The form after choosing an asset in the picker. */
export async function applyAsset(form, asset) {
  const type = asset.asset_type === 'video' ? 'video' : 'img'
  const name = String(form.name ?? '').trim() ? form.name : asset.name || asset.original_name || ''
  const src = asset.file_path || ''
  const preview = type === 'img' ? asset.preview_path || asset.file_path || '' : asset.preview_path || ''
  const srcUrl = src ? await urlOr(src) : ''
  let previewUrl = ''
  if (preview) previewUrl = await urlOr(preview)
  else if (type === 'img') previewUrl = srcUrl
  Object.assign(form, { item_type: type, name, src_path: src, preview_path: preview, src_url: srcUrl, preview_url: previewUrl })
  return form
}

export function useBackgrounds(ui) {
  const rows = ref([])
  const loading = ref(false)
  const dialogVisible = ref(false)
  const editing = ref(false)
  const saving = ref(false)
  const pickerVisible = ref(false)
  const form = reactive(newForm())

  // Loads overlap (刷新 pressed, a save's reload): only the latest fills the table.
  let loadSeq = 0
  async function load() {
    const mine = ++loadSeq
    loading.value = true
    try {
      const list = (await getBackgrounds()) || []
      const next = await Promise.all(list.map(withUrls))
      if (mine === loadSeq) rows.value = next
    } catch (e) {
      if (mine === loadSeq) ui.error(`加载失败: ${failureText(e)}`)
    } finally {
      if (mine === loadSeq) loading.value = false
    }
  }

  // One number per opening of the dialog: a chosen asset whose URLs arrive after the dialog
  // went (they wait behind other commands) must not fill the next form.
  let session = 0

  /**
   * 取消, × and Esc. While the save runs the dialog stays: its answer belongs to this form, and a
   * form opened meanwhile would be closed by it.
   */
  function closeDialog() {
    if (saving.value) {
      ui.warning('正在保存，请稍候')
      return false
    }
    session++
    dialogVisible.value = false
    return true
  }

  function add() {
    session++
    editing.value = false
    Object.assign(form, newForm(rows.value.length))
    dialogVisible.value = true
  }

  function edit(row) {
    session++
    editing.value = true
    Object.assign(form, {
      id: row.id ?? null,
      name: row.name || '',
      item_type: row.item_type || 'img',
      src_path: row.src_path || '',
      preview_path: row.preview_path || '',
      sort_order: row.sort_order || 0,
      src_url: row.src_url || '',
      preview_url: row.preview_url || '',
    })
    dialogVisible.value = true
  }

  async function chooseAsset(asset) {
    const mine = session
    pickerVisible.value = false
    const chosen = await applyAsset({ ...form }, asset)
    if (mine !== session || !dialogVisible.value) return
    Object.assign(form, chosen)
  }

  function clearResource() {
    Object.assign(form, { src_path: '', preview_path: '', src_url: '', preview_url: '' })
  }

  /** The operator switched the type: a resource chosen for the other type no longer fits. */
  function typeChanged() {
    if (!form.src_path || !typeMismatch(form)) return
    clearResource()
    ui.info(`类型已改为${TYPE_LABELS[form.item_type]}，请重新选择背景资源`)
  }

  /** `validate` resolves true when the form's rules pass. */
  async function save(validate = async () => true) {
    // A second press, also one that lands while the dialog fades out after the first: a new
    // background would be added twice.
    if (saving.value || !dialogVisible.value) return false
    saving.value = true
    try {
      return await validatedSave(validate)
    } finally {
      saving.value = false
    }
  }

  async function validatedSave(validate) {
    let valid = false
    try {
      valid = await validate()
    } catch {
      valid = false
    }
    if (!valid) return false
    const mismatch = typeMismatch(form)
    if (mismatch) {
      ui.error(`保存失败: ${mismatch}`)
      return false
    }
    const mine = session
    const wasEditing = editing.value
    try {
      await invoke('save_background', { item: backgroundRecord(form) })
      ui.success(wasEditing ? '更新成功' : '添加成功')
      if (mine === session) dialogVisible.value = false
      await load()
      return true
    } catch (e) {
      ui.error(`保存失败: ${failureText(e)}`)
      return false
    }
  }

  async function remove(row) {
    try {
      await ui.confirm(`确定要删除背景 "${row.name}" 吗？`, '确认删除', { type: 'warning' })
    } catch {
      return
    }
    try {
      await invoke('delete_background', { id: row.id })
      ui.success('删除成功')
    } catch (e) {
      ui.error(`删除失败: ${failureText(e)}`)
    }
    await load()
  }

  return {
    rows,
    loading,
    dialogVisible,
    editing,
    saving,
    pickerVisible,
    form,
    load,
    closeDialog,
    add,
    edit,
    chooseAsset,
    clearResource,
    typeChanged,
    save,
    remove,
  }
}
