import { describe, it, expect, beforeEach } from 'vitest'
import { loadWithCore, quietConsole } from './helpers.js'
import { fakeFeedback } from './adminFixtures.js'

let env, data, ui

async function setup(handlers = {}, answers = []) {
  env = await loadWithCore(handlers)
  const { useDataManager } = await import('../src/views/admin/useDataManager.js')
  ui = fakeFeedback(answers)
  data = useDataManager(ui)
}

beforeEach(() => quietConsole())

describe('package export', () => {
  it.each([
    ['/out/p.lmvp', { ok: true }, [['success', '完整包导出成功']]],
    [null, null, []],
  ])('with the dialog answering %j', async (path, result, notices) => {
    await setup({ 'plugin:dialog|save': () => path, export_full_package_cmd: () => result })
    await data.exportPackage()
    expect(ui.notices()).toEqual(notices)
    expect(data.exporting.value).toBe(false)
  })

  it('a failing export is shown', async () => {
    await setup({ 'plugin:dialog|save': () => '/out/p.lmvp', export_full_package_cmd: () => {
      throw '磁盘已满'
    } })
    await data.exportPackage()
    expect(ui.notices()).toEqual([['error', '导出失败: 磁盘已满']])
  })
})

describe('package import', () => {
  const importHandlers = (result) => ({
    'plugin:dialog|open': () => '/in/p.lmvp',
    import_full_package_cmd: () => result,
    exit_application: () => null,
  })

  it('stages the chosen package and quits on 关闭程序', async () => {
    await setup(importHandlers({ message: '已就绪' }))
    await data.importPackage()
    expect(env.core.calls).toEqual([
      { cmd: 'plugin:dialog|open', args: { filters: [{ name: 'LMVPackage', extensions: ['lmvp', 'zip'] }, { name: 'All Files', extensions: ['*'] }], multiple: false } },
      { cmd: 'import_full_package_cmd', args: { packagePath: '/in/p.lmvp' } },
      { cmd: 'exit_application', args: {} },
    ])
    expect(ui.shown[0][1]).toBe('确认导入完整包')
    expect(ui.shown[1].slice(0, 3)).toEqual(['alert', '导入包已就绪', '已就绪'])
    expect(ui.shown[1][3]).toMatchObject({ type: 'success', confirmButtonText: '关闭程序' })
  })

  it('a second press of either button while its work runs starts nothing', async () => {
    await setup({ ...importHandlers({ message: '已就绪' }), 'plugin:dialog|save': () => '/out/p.lmvp', export_full_package_cmd: () => ({}) }, [
      'confirm',
      'close',
    ])
    await Promise.all([data.importPackage(), data.importPackage(), data.exportPackage(), data.exportPackage()])
    expect(env.core.names().filter((n) => n === 'import_full_package_cmd' || n === 'export_full_package_cmd')).toEqual([
      'export_full_package_cmd',
      'import_full_package_cmd',
    ])
    expect(ui.shown.filter((x) => x[1] === '确认导入完整包')).toHaveLength(1)
    expect([data.importing.value, data.exporting.value]).toEqual([false, false])
  })

  it('a result without a message gets the standard text; closing the box keeps the app running', async () => {
    await setup(importHandlers({}), ['confirm', 'close'])
    await data.importPackage()
    expect(ui.shown[1][2]).toBe('导入包已就绪，程序将关闭，请重新启动以完成恢复。')
    expect(env.core.names()).not.toContain('exit_application')
  })

  it.each([
    ['the confirmation is cancelled', ['cancel'], {}, []],
    ['no package is chosen', [], { 'plugin:dialog|open': () => null }, ['plugin:dialog|open']],
    ['staging gives nothing', [], { import_full_package_cmd: () => null }, ['plugin:dialog|open', 'import_full_package_cmd']],
  ])('nothing is shown when %s', async (_, answers, over, calls) => {
    await setup({ ...importHandlers({ message: 'x' }), ...over }, answers)
    await data.importPackage()
    expect(env.core.names()).toEqual(calls)
    expect(ui.notices()).toEqual([])
    expect(ui.shown.filter((s) => s[0] === 'alert')).toEqual([])
  })

  it('a failing staging is shown', async () => {
    await setup({ ...importHandlers(null), import_full_package_cmd: () => {
      throw '不是有效的数据包'
    } })
    await data.importPackage()
    expect(ui.notices()).toEqual([['error', '导入失败: 不是有效的数据包']])
  })

  it('a program that fails to close after the staging says to restart by hand, not that the import failed', async () => {
    await setup({ ...importHandlers({ message: '已就绪' }), exit_application: () => {
      throw '窗口已关闭'
    } })
    await data.importPackage()
    expect(env.core.names()).toContain('exit_application')
    expect(ui.notices()).toEqual([['warning', '导入包已就绪，但程序未能自动关闭，请手动重新启动程序以完成恢复。（窗口已关闭）']])
  })
})
