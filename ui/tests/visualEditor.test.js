import { describe, it, expect } from 'vitest'
import { visualEditorReturnTarget, errorText } from '../src/views/visualEditor.js'

describe('visual editor way back', () => {
  it.each([
    ['/exhibit-config/7/%E9%BC%8E?returnTo=/admin', 7, '/exhibit-config/7/%E9%BC%8E?returnTo=/admin'],
    ['/main?editor=1&lockExhibitId=7', 7, '/exhibit-config/7'],
    ['/main', 7, '/main'],
    ['admin', 7, '/exhibit-config/7'],
    [undefined, null, '/admin'],
    [['/admin'], 3, '/exhibit-config/3'],
  ])('returnTo %s with exhibit %s → %s', (returnTo, id, want) => {
    expect(visualEditorReturnTarget(returnTo, id)).toBe(want)
  })

  it.each([[new Error('磁盘已满'), '磁盘已满'], ['标注点尚未入库', '标注点尚未入库'], [null, '未知错误'], ['', '未知错误']])(
    'error text of %s', (e, want) => expect(errorText(e)).toBe(want))
})
