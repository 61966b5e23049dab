// State and actions of the log page.
import { ref, computed, nextTick } from 'vue'
import { invoke, isShellPresent } from '../../bridge/index.js'
import { errorText } from '../../components/assetKinds.js'
import { CORE_NAME, filterLogs, countLogs, copyText } from './systemLogs.js'

export const READ_LINES = 5000
export const REFRESH_MS = 5000

export function useSystemLogs(ui, { scrollToEnd = () => {}, clipboard = () => navigator.clipboard } = {}) {
  const entries = ref([])
  const loading = ref(false)
  const clearing = ref(false)
  const level = ref('')
  const source = ref('')
  const search = ref('')
  const autoRefresh = ref(false)
  let timer = null

  const shown = computed(() => filterLogs(entries.value, { level: level.value, source: source.value, search: search.value }))
  const counts = computed(() => countLogs(entries.value))

  // Reads overlap (the 5-second refresh, 刷新) and may answer out of order; a clear makes every
  // read begun before it stale, or the cleared entries would come back. Only the latest counts.
  let loadSeq = 0

  async function load(scroll = false) {
    const mine = ++loadSeq
    loading.value = true
    const before = entries.value.length
    try {
      const list = isShellPresent() ? await invoke('read_logs', { lines: READ_LINES }) : []
      if (mine !== loadSeq) return
      entries.value = list || []
      if (scroll || entries.value.length !== before) {
        await nextTick()
        scrollToEnd()
      }
    } catch (e) {
      if (mine === loadSeq) ui.error(`读取日志失败: ${errorText(e)}`)
    } finally {
      if (mine === loadSeq) loading.value = false
    }
  }

  function setAutoRefresh(on) {
    autoRefresh.value = on
    clearInterval(timer)
    timer = on ? setInterval(() => load(false), REFRESH_MS) : null
  }

  const stop = () => setAutoRefresh(false)

  async function copy() {
    const lines = shown.value
    try {
      await clipboard().writeText(copyText(lines))
      ui.success(`已复制 ${lines.length} 条日志`)
    } catch {
      ui.error('复制失败')
    }
  }

  async function clear() {
    try {
      await ui.confirm(`确定清空所有日志（含 ${CORE_NAME} 日志）？`, '确认', { type: 'warning' })
    } catch {
      return
    }
    clearing.value = true
    try {
      if (isShellPresent()) await invoke('clear_logs')
      loadSeq++
      loading.value = false
      entries.value = []
      ui.success('日志已清空')
    } catch {
      // the list stays as it was
    } finally {
      clearing.value = false
    }
  }

  return { entries, loading, clearing, level, source, search, autoRefresh, shown, counts, load, setAutoRefresh, stop, copy, clear }
}
