import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import { loadWithCore, quietConsole } from './helpers.js'
import { fakeFeedback, asset } from './adminFixtures.js'

let env, mod, ui, bg, saved
// Answers of get_backgrounds to come, in order; empty: the fixed rows.
const rowsFor = []

const ROWS = [
  { id: 1, name: '星空', item_type: 'img', src_path: ' /sitepack/bg/a.jpg ', preview_path: '', sort_order: 0 },
  { id: 2, name: '海浪', item_type: 'video', src_path: '/sitepack/bg/b.mp4', preview_path: null, sort_order: 1 },
  { id: 3, name: '封面', item_type: 'video', src_path: '/sitepack/bg/c.mp4', preview_path: '/sitepack/bg/c.jpg', sort_order: 2 },
]

async function setup(handlers = {}, answers = []) {
  saved = []
  env = await loadWithCore({
    get_backgrounds: () => (rowsFor.length ? rowsFor.shift() : ROWS),
    'plugin:path|resolve_directory': () => '/data',
    save_background: ({ item }) => void saved.push(item),
    ...handlers,
  })
  mod = await import('../src/views/admin/useBackgrounds.js')
  ui = fakeFeedback(answers)
  bg = mod.useBackgrounds(ui)
  await bg.load()
}

const url = (p) => `asset://localhost/data${p}`

beforeEach(() => quietConsole())

describe('background list', () => {
  it('gives each row loadable source and preview URLs; an image previews itself', async () => {
    await setup()
    expect(bg.rows.value.map((r) => [r.src_url, r.preview_url])).toEqual([
      [url('/sitepack/bg/a.jpg'), url('/sitepack/bg/a.jpg')],
      [url('/sitepack/bg/b.mp4'), ''],
      [url('/sitepack/bg/c.mp4'), url('/sitepack/bg/c.jpg')],
    ])
  })

  it('a path whose URL cannot be made is used as it is', async () => {
    await setup({
      'plugin:path|resolve_directory': () => {
        throw 'no dir'
      },
    })
    expect(bg.rows.value[0].src_url).toBe('/sitepack/bg/a.jpg')
    expect(bg.rows.value[0].preview_url).toBe('/sitepack/bg/a.jpg')
  })

  it.each([
    ['数据库错误', '加载失败: 数据库错误'],
    ['', '加载失败: 未知错误'],
  ])('a failing load (%j) shows %s', async (err, text) => {
    await setup({
      get_backgrounds: () => {
        throw err
      },
    })
    expect(ui.notices()).toEqual([['error', text]])
    expect(bg.loading.value).toBe(false)
  })
})

describe('background form', () => {
  it.each([
    ['an image without preview previews its own file', asset(1, { name: '图1' }), '',
      { item_type: 'img', name: '图1', src_path: '/sitepack/.assets/a1.png', preview_path: '/sitepack/.assets/a1.png' }],
    ['an image with a thumbnail uses it', asset(1, { preview_path: '/sitepack/.assets/t.jpg' }), '旧名',
      { item_type: 'img', name: '旧名', preview_path: '/sitepack/.assets/t.jpg', preview_url: url('/sitepack/.assets/t.jpg') }],
    ['a video has no preview path', asset(2, { asset_type: 'video', name: '', original_name: 'wave.mp4', file_path: '/sitepack/.assets/v.mp4' }), '  ',
      { item_type: 'video', name: 'wave.mp4', src_path: '/sitepack/.assets/v.mp4', preview_path: '', preview_url: '', src_url: url('/sitepack/.assets/v.mp4') }],
  ])('%s', async (_, chosen, name, expected) => {
    await setup()
    bg.add()
    bg.form.name = name
    bg.pickerVisible.value = true
    await bg.chooseAsset(chosen)
    expect(bg.form).toMatchObject(expected)
    expect(bg.pickerVisible.value).toBe(false)
  })

  it('a new form numbers itself after the listed backgrounds; edit copies the row', async () => {
    await setup()
    bg.add()
    expect(bg.form).toMatchObject({ id: null, name: '', item_type: 'img', src_path: '', sort_order: 3 })
    bg.edit(bg.rows.value[2])
    expect(bg.form).toMatchObject({ id: 3, name: '封面', item_type: 'video', preview_path: '/sitepack/bg/c.jpg', sort_order: 2 })
    bg.clearResource()
    expect(bg.form).toMatchObject({ src_path: '', preview_path: '', src_url: '', preview_url: '' })
    expect(bg.editing.value).toBe(true)
  })

  it.each([
    [{ id: null, name: '  ', item_type: 'img', src_path: '/a.jpg', preview_path: '', sort_order: 'x' },
      { id: null, name: '未命名背景', item_type: 'img', src_path: '/a.jpg', preview_path: '/a.jpg', sort_order: 0 }],
    [{ id: 4, name: ' 海 ', item_type: 'video', src_path: '/v.mp4', preview_path: '', sort_order: 2 },
      { id: 4, name: '海', item_type: 'video', src_path: '/v.mp4', preview_path: '', sort_order: 2 }],
  ])('form %j is stored as %j', async (form, record) => {
    mod = await import('../src/views/admin/useBackgrounds.js')
    expect(mod.backgroundRecord(form)).toEqual(record)
  })

  it.each([
    [false, '添加成功'],
    [true, '更新成功'],
  ])('saving (editing %s) reports %s, closes and reloads', async (editing, text) => {
    await setup()
    if (editing) bg.edit(bg.rows.value[0])
    else bg.add()
    bg.form.src_path = '/x.jpg'
    env.core.calls.length = 0
    expect(await bg.save()).toBe(true)
    expect(env.core.names()).toEqual(['save_background', 'get_backgrounds'])
    expect(ui.notices()).toEqual([['success', text]])
    expect(bg.dialogVisible.value).toBe(false)
  })

  it('an invalid form or a failing save sends or closes nothing wrongly', async () => {
    await setup({
      save_background: () => {
        throw '名称重复'
      },
    })
    bg.add()
    expect(await bg.save(async () => false)).toBe(false)
    expect(env.core.names()).not.toContain('save_background')
    expect(await bg.save()).toBe(false)
    expect(ui.notices()).toEqual([['error', '保存失败: 名称重复']])
    expect(bg.dialogVisible.value).toBe(true)
    expect(bg.saving.value).toBe(false)
  })

  it('switching the type after choosing a video clears the choice, so an image background never holds a video', async () => {
    await setup()
    bg.add()
    await bg.chooseAsset(asset(8, { asset_type: 'video', name: 'wave', file_path: '/sitepack/.assets/wave.webm' }))
    expect(bg.form.item_type).toBe('video')
    bg.form.item_type = 'img' // the radio
    bg.typeChanged()
    expect(bg.form).toMatchObject({ item_type: 'img', src_path: '', preview_path: '', src_url: '', preview_url: '', name: 'wave' })
    expect(ui.notices()).toEqual([['info', '类型已改为图片，请重新选择背景资源']])
    bg.form.item_type = 'video'
    bg.typeChanged() // nothing chosen: nothing to say
    expect(ui.notices()).toHaveLength(1)
  })

  it.each([
    ['img', '/sitepack/.assets/wave.webm', '保存失败: 所选资源是视频文件，与类型“图片”不符，请重新选择'],
    ['video', '/sitepack/.assets/sky.PNG', '保存失败: 所选资源是图片文件，与类型“视频”不符，请重新选择'],
    ['img', '/sitepack/.assets/sky.png', null],
    ['video', '/sitepack/.assets/noext', null],
  ])('a %s background with %s is stored only when the file fits', async (type, src, refusal) => {
    await setup()
    bg.edit({ ...ROWS[0], item_type: type, src_path: src }) // a row stored before the type was checked
    await bg.save()
    expect(saved.length).toBe(refusal ? 0 : 1)
    expect(ui.notices()[0]).toEqual(refusal ? ['error', refusal] : ['success', '更新成功'])
  })

  it('an asset whose URLs arrive after its dialog went does not fill the next form', async () => {
    let answer = null
    let hold = false
    await setup({ 'plugin:path|resolve_directory': () => (hold ? new Promise((r) => (answer = () => r('/data'))) : '/data') })
    const client = await import('../src/api/commandClient.js')
    client.clearPathCaches() // the data directory is asked for again, and waits
    hold = true
    bg.add()
    const choosing = bg.chooseAsset(asset(8, { asset_type: 'video', name: 'wave', file_path: '/sitepack/.assets/wave.webm' }))
    bg.dialogVisible.value = false // 取消
    bg.add() // 添加背景 at once
    await vi.waitFor(() => expect(answer).toBeTypeOf('function'))
    answer()
    await choosing
    expect(bg.form).toMatchObject({ name: '', item_type: 'img', src_path: '', src_url: '' })
  })

  it('the dialog stays while its save waits behind other work: no second form is opened and then closed by the answer', async () => {
    let answer = null
    await setup({ save_background: ({ item }) => new Promise((r) => (answer = () => r(saved.push(item)))) })
    bg.edit(bg.rows.value[0])
    const saving = bg.save()
    await vi.waitFor(() => expect(answer).toBeTypeOf('function'))
    expect(bg.closeDialog()).toBe(false) // 取消, × or Esc while it waits
    expect(bg.dialogVisible.value).toBe(true)
    expect(ui.notices()).toEqual([['warning', '正在保存，请稍候']])
    answer()
    await saving
    expect(ui.notices().slice(1)).toEqual([['success', '更新成功']])
    expect(bg.dialogVisible.value).toBe(false)
    expect(bg.closeDialog()).toBe(true)
  })

  it('of two loads that overlap, the later fills the table whatever order they answer in', async () => {
    const pending = []
    await setup()
    const held = mod.useBackgrounds(ui)
    rowsFor.push(
      new Promise((r) => pending.push(() => r([ROWS[0]]))),
      new Promise((r) => pending.push(() => r([ROWS[0], ROWS[1]]))),
    )
    const older = held.load()
    const newer = held.load()
    await vi.waitFor(() => expect(pending).toHaveLength(2))
    pending[1]()
    await newer
    pending[0]()
    await older
    expect(held.rows.value.map((r) => r.name)).toEqual(['星空', '海浪'])
    expect(held.loading.value).toBe(false)
  })

  it('a double press of 保存 adds one background; a press while the dialog fades out adds none', async () => {
    await setup()
    bg.add()
    await bg.chooseAsset(asset(7))
    await Promise.all([bg.save(), bg.save()])
    await bg.save()
    expect(saved).toHaveLength(1)
  })

  it.each([
    ['cancel', [], []],
    ['close', [], []],
    ['confirm', [{ id: 2 }], [['success', '删除成功']]],
  ])('delete confirmation answered %s', async (answer, calls, notices) => {
    await setup({ delete_background: () => null }, [answer])
    await bg.remove(bg.rows.value[1])
    expect(ui.shown[0].slice(0, 3)).toEqual(['confirm', '确认删除', '确定要删除背景 "海浪" 吗？'])
    expect(env.core.calls.filter((c) => c.cmd === 'delete_background').map((c) => c.args)).toEqual(calls)
    expect(ui.notices()).toEqual(notices)
  })

  it('a failing delete is shown and the list reloaded', async () => {
    await setup({
      delete_background: () => {
        throw '背景不存在'
      },
    })
    const before = env.core.names().filter((n) => n === 'get_backgrounds').length
    await bg.remove(bg.rows.value[1])
    expect(ui.notices()).toEqual([['error', '删除失败: 背景不存在']])
    expect(env.core.names().filter((n) => n === 'get_backgrounds')).toHaveLength(before + 1)
  })
})

describe('background page form rules', () => {
  async function openAdd(handlers = {}) {
    await setup(handlers)
    const { default: Page } = await import('../src/views/admin/BackgroundManager.vue')
    const w = mount(Page, { global: { plugins: [ElementPlus] }, attachTo: document.body })
    await flushPromises()
    await w.find('.bg-add-btn').trigger('click')
    await flushPromises()
    return w
  }
  const saveButton = () => document.querySelector('.bg-dialog .bg-save-btn')
  const settle = async () => {
    await flushPromises()
    await new Promise((r) => setTimeout(r, 150)) // the form shows its messages debounced
    await flushPromises()
  }
  afterEach(() => {
    document.body.innerHTML = ''
  })

  it('refuses a form without a resource with 请选择背景资源', async () => {
    const w = await openAdd()
    w.vm.bg.form.name = '夜景'
    saveButton().click()
    await settle()
    expect(document.querySelector('.bg-dialog').textContent).toContain('请选择背景资源')
    expect(saved).toEqual([])
    w.unmount()
  })

  it('a name of spaces passes and is stored as 未命名背景', async () => {
    const w = await openAdd()
    await w.vm.bg.chooseAsset(asset(7))
    w.vm.bg.form.name = '   '
    saveButton().click()
    await settle()
    expect(saved).toEqual([
      { id: null, name: '未命名背景', item_type: 'img', src_path: '/sitepack/.assets/a7.png', preview_path: '/sitepack/.assets/a7.png', sort_order: 3 },
    ])
    w.unmount()
  })

  it('neither 取消 nor × closes the dialog while its save runs', async () => {
    let answer = null
    const w = await openAdd({ save_background: ({ item }) => new Promise((r) => (answer = () => r(saved.push(item)))) })
    await w.vm.bg.chooseAsset(asset(7))
    w.vm.bg.form.name = '夜景'
    saveButton().click()
    await vi.waitFor(() => expect(answer).toBeTypeOf('function'))
    await flushPromises()
    expect(document.querySelector('.bg-dialog .bg-cancel-btn').disabled).toBe(true)
    document.querySelector('.bg-dialog .el-dialog__headerbtn').click()
    await settle()
    expect(w.vm.bg.dialogVisible.value).toBe(true)
    answer()
    await settle()
    expect(w.vm.bg.dialogVisible.value).toBe(false)
    expect(saved).toHaveLength(1)
    w.unmount()
  })
})
