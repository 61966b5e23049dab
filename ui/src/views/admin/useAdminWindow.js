// Sidebar and full-screen preferences of the administration screen. Both survive restarts in
// local storage as the texts "true" and "false"; the full-screen state shown is the screen's
// own record of what it last set or restored.

import { ref } from 'vue'
import { invoke } from '../../bridge/index.js'
import { setFullscreen } from '../../api/commandClient.js'

export const SIDEBAR_KEY = 'admin-sidebar-collapsed'
export const FULLSCREEN_KEY = 'admin-fullscreen'

export function useAdminWindow(storage = window.localStorage) {
  const collapsed = ref(false)
  const fullscreen = ref(false)

  async function restore() {
    collapsed.value = storage.getItem(SIDEBAR_KEY) === 'true'
    const stored = storage.getItem(FULLSCREEN_KEY)
    if (stored === null) return
    const wanted = stored === 'true'
    try {
      const current = await invoke('is_fullscreen')
      if (current !== wanted) await setFullscreen(wanted)
      fullscreen.value = wanted
    } catch (e) {
      console.warn('恢复全屏状态失败:', e)
      fullscreen.value = false
    }
  }

  async function toggleFullscreen() {
    const wanted = !fullscreen.value
    try {
      await setFullscreen(wanted)
      fullscreen.value = wanted
      storage.setItem(FULLSCREEN_KEY, String(wanted))
    } catch (e) {
      console.error('全屏切换失败:', e)
    }
  }

  function toggleSidebar() {
    collapsed.value = !collapsed.value
    storage.setItem(SIDEBAR_KEY, String(collapsed.value))
  }

  return { collapsed, fullscreen, restore, toggleFullscreen, toggleSidebar }
}
