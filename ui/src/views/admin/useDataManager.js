// Whole-package backup and restore.
import { ref } from 'vue'
import { invoke, open as openDialog } from '../../bridge/index.js'
import { exportFullPackage } from '../../api/commandClient.js'
import { failureText } from './useBackgrounds.js'

export const PACKAGE_FILTERS = [
  { name: 'LMVPackage', extensions: ['lmvp', 'zip'] },
  { name: 'All Files', extensions: ['*'] },
]

const READY_TEXT = '导入包已就绪，程序将关闭，请重新启动以完成恢复。'
export const EXIT_FAILED_TEXT = '导入包已就绪，但程序未能自动关闭，请手动重新启动程序以完成恢复。'
const IMPORT_WARNING =
  '导入完整包会在下次启动时直接覆盖当前 sitepack 和数据库，但页面缩放比等设备本机参数会自动保留。导入准备完成后程序会关闭，需重新启动应用。是否继续？'

export function useDataManager(ui) {
  const exporting = ref(false)
  const importing = ref(false)

  async function exportPackage() {
    if (exporting.value) return
    exporting.value = true
    try {
      const result = await exportFullPackage()
      if (result) ui.success('完整包导出成功')
    } catch (e) {
      ui.error(`导出失败: ${failureText(e)}`)
    } finally {
      exporting.value = false
    }
  }

  // One import at a time: a second press would stage the package twice, the second staging
  // replacing the first while it is being written.
  async function importPackage() {
    if (importing.value) return
    importing.value = true
    try {
      await stageImport()
    } finally {
      importing.value = false
    }
  }

  async function stageImport() {
    try {
      await ui.confirm(IMPORT_WARNING, '确认导入完整包', { type: 'warning' })
    } catch {
      return
    }
    try {
      const chosen = await openDialog({ filters: PACKAGE_FILTERS, multiple: false })
      const packagePath = Array.isArray(chosen) ? chosen[0] : chosen
      if (!packagePath) return
      const result = await invoke('import_full_package_cmd', { packagePath })
      if (!result) return
      let quit = false
      try {
        await ui.alert(result.message || READY_TEXT, '导入包已就绪', { type: 'success', confirmButtonText: '关闭程序' })
        quit = true
      } catch {
        // closed another way: the application keeps running; the package is applied at the next start
      }
      if (!quit) return
      // The package is staged by now: a program that fails to close has not failed the import,
      // it only has to be restarted by hand.
      try {
        await invoke('exit_application')
      } catch (e) {
        console.error('关闭程序失败:', e)
        ui.warning(`${EXIT_FAILED_TEXT}（${failureText(e)}）`)
      }
    } catch (e) {
      ui.error(`导入失败: ${failureText(e)}`)
    }
  }

  return { exporting, importing, exportPackage, importPackage }
}
