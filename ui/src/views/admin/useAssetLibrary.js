// State and actions of the asset library page. Every change reloads the whole list.
import { ref, computed } from 'vue'
import dayjs from 'dayjs'
import utc from 'dayjs/plugin/utc'
import { invoke, open as openDialog } from '../../bridge/index.js'
import { listAssets, deleteAsset, uploadAssetFromPath } from '../../api/commandClient.js'
import {
  ALL_FILES_FILTER,
  deleteFailure,
  formatSize,
  fileNameOf,
  chosenPaths,
  errorText,
  createThumbnailSet,
} from '../../components/assetKinds.js'

dayjs.extend(utc)

/**
 * The creation time as "YYYY-MM-DD HH:MM" in local time. The database stores it in UTC
 * ("2025-03-01 08:05:09"); a text that carries its own offset keeps it. A text that is no time
 * at all is shown as it stands.
 */
export function createdText(at) {
  const text = String(at ?? '').trim()
  if (!text) return ''
  const t = dayjs.utc(text.replace(' ', 'T'))
  return t.isValid() ? t.local().format('YYYY-MM-DD HH:mm') : text.replace('T', ' ').slice(0, 16)
}

/** The notice after a compression, from the command's result. */
export function compressionNotice(result) {
  const oldSize = Number(result?.old_size) || 0
  const newSize = Number(result?.new_size) || 0
  const saved = Math.max(oldSize - newSize, 0)
  const percent = oldSize ? (((oldSize - newSize) / oldSize) * 100).toFixed(1) : '0.0'
  return saved > 0
    ? `压缩完成，节省 ${formatSize(saved)}（${percent}%）`
    : `压缩完成，当前大小 ${formatSize(newSize)}`
}

export function useAssetLibrary(ui, { thumbnails = createThumbnailSet() } = {}) {
  const assets = ref([])
  const kind = ref('')
  const search = ref('')
  const selected = ref(new Set())
  const compressing = ref(new Set())
  // Assets being deleted: the list shows them until it is reloaded, and a second press would
  // delete them again and report the failure of an asset that is already gone.
  const deleting = ref(new Set())
  const deletingAny = computed(() => deleting.value.size > 0)
  const markDeleting = (ids, on) => {
    const next = new Set(deleting.value)
    for (const id of ids) on ? next.add(id) : next.delete(id)
    deleting.value = next
  }
  const renamingId = ref(null)
  const renameText = ref('')
  const loading = ref(false)
  const uploading = ref(false)

  const allSelected = computed(
    () => assets.value.length > 0 && assets.value.every((a) => selected.value.has(a.id)),
  )
  const totalSize = computed(() => assets.value.reduce((sum, a) => sum + (Number(a.file_size) || 0), 0))

  let loadSeq = 0
  // The page is gone: a compression, upload or delete that answers later reloads nothing, or
  // its video frames would be grabbed into object URLs that nobody releases.
  let disposed = false
  async function load() {
    if (disposed) return
    const mine = ++loadSeq
    loading.value = true
    try {
      const list = (await listAssets(kind.value || null, search.value || null)) || []
      if (mine !== loadSeq) return
      assets.value = list
      selected.value = new Set()
      thumbnails.rebuild(list)
    } catch (e) {
      if (mine === loadSeq) ui.error(`加载资产列表失败: ${errorText(e)}`)
    } finally {
      if (mine === loadSeq) loading.value = false
    }
  }

  function toggle(id) {
    const next = new Set(selected.value)
    if (next.has(id)) next.delete(id)
    else next.add(id)
    selected.value = next
  }
  const selectAll = () => (selected.value = new Set(assets.value.map((a) => a.id)))
  const clearSelection = () => (selected.value = new Set())

  async function upload() {
    let paths
    try {
      paths = chosenPaths(await openDialog({ multiple: true, filters: [ALL_FILES_FILTER] }))
    } catch (e) {
      ui.error(`上传失败: ${errorText(e)}`)
      return
    }
    if (!paths.length) return
    uploading.value = true
    try {
      let done = 0
      for (const p of paths) {
        try {
          await uploadAssetFromPath(p)
          done++
        } catch (e) {
          ui.error(`上传失败 (${fileNameOf(p)}): ${errorText(e)}`)
        }
      }
      if (done > 0) ui.success(`成功上传 ${done} 个文件`)
      await load()
    } finally {
      uploading.value = false
    }
  }

  function startRename(asset) {
    renamingId.value = asset.id
    renameText.value = asset.name ?? ''
  }

  // Enter ends the rename and the input then loses the focus; only the first of the two counts.
  async function finishRename(asset) {
    if (renamingId.value !== asset.id) return
    renamingId.value = null
    const name = renameText.value.trim()
    if (!name || name === asset.name) return
    try {
      await invoke('rename_asset', { id: asset.id, name })
      asset.name = name
      ui.success('重命名成功')
    } catch (e) {
      ui.error(`重命名失败: ${errorText(e)}`)
    }
  }

  // A failed delete is shown, and the list is reloaded all the same: the file may be gone
  // although the record is not, or the asset was deleted elsewhere meanwhile.
  async function removeOne(asset) {
    if (deleting.value.has(asset.id)) return
    try {
      await ui.confirm(`确定删除 "${asset.name}"？此操作不可恢复。`, '删除确认', { type: 'warning' })
    } catch {
      return
    }
    if (deleting.value.has(asset.id)) return
    markDeleting([asset.id], true)
    try {
      await deleteAsset(asset.id)
      const next = new Set(selected.value)
      next.delete(asset.id)
      selected.value = next
      ui.success('已删除')
    } catch (e) {
      ui.error(deleteFailure(e))
    } finally {
      markDeleting([asset.id], false)
    }
    await load()
  }

  async function removeSelected() {
    const ids = [...selected.value].filter((id) => !deleting.value.has(id))
    if (!ids.length) return
    try {
      await ui.confirm(`确定删除选中的 ${ids.length} 个资源？`, '批量删除', { type: 'warning' })
    } catch {
      return
    }
    if (ids.some((id) => deleting.value.has(id))) return
    markDeleting(ids, true)
    // Stops at the asset that failed; those deleted before it are gone, so the list is
    // reloaded all the same.
    try {
      for (const id of ids) await deleteAsset(id)
      clearSelection()
      ui.success(`已删除 ${ids.length} 个资源`)
    } catch (e) {
      ui.error(deleteFailure(e))
    } finally {
      markDeleting(ids, false)
    }
    await load()
  }

  async function compress(asset) {
    if (compressing.value.has(asset.id)) return
    try {
      await ui.confirm(
        `确定压缩视频 "${asset.name}" 吗？将使用 FFmpeg 按 CRF 25 重新编码，并直接覆盖原文件。此操作不可恢复。`,
        '压缩视频',
        { type: 'warning', confirmButtonText: '开始压缩', cancelButtonText: '取消' },
      )
    } catch {
      return
    }
    if (compressing.value.has(asset.id)) return
    compressing.value = new Set(compressing.value).add(asset.id)
    try {
      const result = await invoke('compress_video_asset', { id: asset.id })
      await load()
      ui.success(compressionNotice(result))
    } catch (e) {
      ui.error(`压缩失败: ${errorText(e)}`)
    } finally {
      const next = new Set(compressing.value)
      next.delete(asset.id)
      compressing.value = next
    }
  }

  function dispose() {
    disposed = true
    loadSeq++
    thumbnails.clear()
  }

  return {
    assets,
    kind,
    search,
    selected,
    compressing,
    deleting,
    deletingAny,
    renamingId,
    renameText,
    loading,
    uploading,
    allSelected,
    totalSize,
    thumbs: thumbnails.thumbs,
    dispose,
    load,
    toggle,
    selectAll,
    clearSelection,
    upload,
    startRename,
    finishRename,
    removeOne,
    removeSelected,
    compress,
  }
}
