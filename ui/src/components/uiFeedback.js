// The notices and confirmations of the management screens. The screens' logic takes this
// object as a parameter so it runs the same against a recording stand-in in tests.
import { ElMessage, ElMessageBox } from 'element-plus'

export const elementFeedback = {
  success: (text) => ElMessage.success(text),
  error: (text) => ElMessage.error(text),
  warning: (text) => ElMessage.warning(text),
  info: (text) => ElMessage.info(text),
  /** Resolves when confirmed; rejects with 'cancel' or 'close' (see `distinguishCancelAndClose`). */
  confirm: (text, title, options = {}) => ElMessageBox.confirm(text, title, options),
  alert: (text, title, options = {}) => ElMessageBox.alert(text, title, options),
}
