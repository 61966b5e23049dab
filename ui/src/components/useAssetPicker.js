// State and actions of the asset picker dialog.
import { ref, computed } from 'vue'
import { open as openDialog } from '../bridge/index.js'
import { listAssets, deleteAsset, uploadAssetFromPath } from '../api/commandClient.js'
import { fileFilterFor, chosenPaths, errorText, deleteFailure, createThumbnailSet } from './assetKinds.js'

/** Assets whose name or original name contains the text, ignoring letter case. */
export function filterAssets(list, text) {
  const q = String(text ?? '').toLowerCase()
  if (!q) return list
  return list.filter(
    (a) => String(a.name ?? '').toLowerCase().includes(q) || String(a.original_name ?? '').toLowerCase().includes(q),
  )
}

/**
 * `fileType` is a getter of the picker's kind; `emit` the component's emit; `ui` the notices
 * and confirmations.
 */
export function useAssetPicker({ fileType, emit, ui, thumbnails = createThumbnailSet() }) {
  const assets = ref([])
  const searchText = ref('')
  const selectedId = ref(null)
  const loading = ref(false)
  const uploading = ref(false)
  // Assets whose delete is on its way: a second press would fail on the asset already gone.
  const deleting = ref(new Set())

  const filtered = computed(() => filterAssets(assets.value, searchText.value))
  const selectedAsset = computed(() => assets.value.find((a) => a.id === selectedId.value) || null)

  // One choice per opening: the dialog and its 确认选择 stay on screen while it fades out, and a
  // second press there would link the asset a second time.
  let chosen = false
  // Moved on by every opening and closing: an upload or delete that answers after its opening
  // went reloads and selects nothing (the next opening loads afresh, a closed picker not at all).
  let opening = 0

  let loadSeq = 0
  async function load() {
    const mine = ++loadSeq
    loading.value = true
    try {
      const list = (await listAssets(fileType() || null, null)) || []
      if (mine !== loadSeq) return
      assets.value = list
      thumbnails.rebuild(list)
    } catch (e) {
      console.error('[AssetPicker] 加载资产列表失败:', e)
      ui.error('加载资产列表失败')
    } finally {
      if (mine === loadSeq) loading.value = false
    }
  }

  function opened() {
    opening++
    uploading.value = false
    chosen = false
    selectedId.value = null
    searchText.value = ''
    return load()
  }

  function discard() {
    opening++
    loadSeq++
    loading.value = false
    uploading.value = false
    assets.value = []
    selectedId.value = null
    searchText.value = ''
    thumbnails.clear()
  }

  function choose(asset) {
    if (!asset || chosen) return
    chosen = true
    emit('select', asset.file_path)
    emit('select-asset', asset)
    emit('update:visible', false)
  }

  async function upload() {
    let paths
    try {
      paths = chosenPaths(await openDialog({ multiple: true, filters: [fileFilterFor(fileType())] }))
    } catch (e) {
      console.error('[AssetPicker] 上传失败:', e)
      ui.error(`上传失败: ${errorText(e)}`)
      return
    }
    if (!paths.length) return
    const mine = opening
    uploading.value = true
    // The files uploaded before a failing one are in the library: the list is reloaded and the
    // last of them selected in every outcome.
    let last = null
    try {
      for (const p of paths) last = await uploadAssetFromPath(p)
      ui.success(`成功上传 ${paths.length} 个文件`)
    } catch (e) {
      console.error('[AssetPicker] 上传失败:', e)
      ui.error(`上传失败: ${errorText(e)}`)
    }
    if (mine !== opening) return
    try {
      await load()
      if (mine === opening && last && last.id != null && assets.value.some((a) => a.id === last.id)) selectedId.value = last.id
    } finally {
      if (mine === opening) uploading.value = false
    }
  }

  async function remove(asset) {
    const mine = opening
    if (deleting.value.has(asset.id)) return
    try {
      await ui.confirm(`确定删除 "${asset.name}"？`, '删除确认', { type: 'warning' })
    } catch {
      return
    }
    if (deleting.value.has(asset.id)) return
    deleting.value = new Set(deleting.value).add(asset.id)
    try {
      await deleteAsset(asset.id)
      ui.success('已删除')
      if (selectedId.value === asset.id) selectedId.value = null
    } catch (e) {
      ui.error(deleteFailure(e))
    } finally {
      const next = new Set(deleting.value)
      next.delete(asset.id)
      deleting.value = next
    }
    if (mine === opening) await load()
  }

  return {
    assets,
    searchText,
    selectedId,
    loading,
    uploading,
    deleting,
    filtered,
    selectedAsset,
    thumbs: thumbnails.thumbs,
    load,
    opened,
    discard,
    choose,
    upload,
    remove,
  }
}
