import { markRaw } from 'vue'
import { Box, Files, Picture, Setting, Document, DataLine } from '@element-plus/icons-vue'
import ExhibitManager from './ExhibitManager.vue'
import AssetLibrary from './AssetLibrary.vue'
import BackgroundManager from './BackgroundManager.vue'
import SystemSettings from './SystemSettings.vue'
import SystemLogs from './SystemLogs.vue'
import DataManager from './DataManager.vue'

// Menu order.
export const sections = [
  { key: 'exhibits', label: '展品管理', icon: Box, screen: ExhibitManager },
  { key: 'assets', label: '资产库', icon: Files, screen: AssetLibrary },
  { key: 'backgrounds', label: '背景管理', icon: Picture, screen: BackgroundManager },
  { key: 'settings', label: '系统设置', icon: Setting, screen: SystemSettings },
  { key: 'logs', label: '系统日志', icon: Document, screen: SystemLogs },
  { key: 'data', label: '数据管理', icon: DataLine, screen: DataManager },
].map((s) => markRaw(s))

export const DEFAULT_SECTION = 'exhibits'
