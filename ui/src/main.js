import { createApp } from 'vue'
import ElementPlus from 'element-plus'
import zhCn from 'element-plus/es/locale/lang/zh-cn'
import 'element-plus/dist/index.css'
import './styles/global.css'
import App from './App.vue'
import { createAppRouter } from './router/index.js'
import { installConsoleForwarding } from './api/consoleForwarding.js'

installConsoleForwarding()

createApp(App).use(ElementPlus, { locale: zhCn }).use(createAppRouter()).mount('#app')
