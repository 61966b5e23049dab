import { describe, it, expect, beforeEach } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import { loadWithCore, quietConsole } from './helpers.js'
import { fakeFeedback, asset, noThumbnails } from './adminFixtures.js'

let env, picker, ui, emitted, store

async function setup(fileType = '', handlers = {}, answers = []) {
  store = [asset(1, { name: 'Intro', original_name: 'clip.mp4', asset_type: 'video' }), asset(2, { name: 'logo' })]
  env = await loadWithCore({
    list_assets: () => store.map((a) => ({ ...a })),
    'plugin:path|resolve_directory': () => '/data',
    ...handlers,
  })
  const kinds = await import('../src/components/assetKinds.js')
  const { useAssetPicker } = await import('../src/components/useAssetPicker.js')
  ui = fakeFeedback(answers)
  emitted = []
  picker = useAssetPicker({
    fileType: () => fileType,
    emit: (...e) => emitted.push(e),
    ui,
    thumbnails: kinds.createThumbnailSet(noThumbnails),
  })
}

const callsOf = (name) => env.core.calls.filter((c) => c.cmd === name).map((c) => c.args)

beforeEach(() => quietConsole())

describe('asset picker', () => {
  it('opening resets the search and selection and lists the kind without search text', async () => {
    await setup('video')
    picker.searchText.value = 'x'
    picker.selectedId.value = 2
    await picker.opened()
    expect(callsOf('list_assets')).toEqual([{ assetType: 'video', search: null }])
    expect(picker.searchText.value).toBe('')
    expect(picker.selectedId.value).toBe(null)
    expect(picker.assets.value).toHaveLength(2)
  })

  it.each([
    ['MP4', [1]],
    ['intro', [1]],
    ['LOGO', [2]],
    ['a2.PNG', [2]],
    ['', [1, 2]],
    ['zzz', []],
  ])('searching %j keeps %j without asking the core again', async (text, ids) => {
    await setup()
    await picker.opened()
    picker.searchText.value = text
    expect(picker.filtered.value.map((a) => a.id)).toEqual(ids)
    expect(callsOf('list_assets')).toHaveLength(1)
  })

  it('a failing load is logged and shown', async () => {
    await setup('', {
      list_assets: () => {
        throw 'boom'
      },
    })
    await picker.opened()
    expect(ui.notices()).toEqual([['error', '加载资产列表失败']])
    expect(console.error).toHaveBeenCalledWith('[AssetPicker] 加载资产列表失败:', 'boom')
  })

  it('choosing emits the path, the record, then closes; a second press before it is gone chooses nothing', async () => {
    await setup()
    await picker.opened()
    picker.choose(picker.assets.value[1])
    picker.choose(picker.assets.value[1]) // 确认选择 is still on screen while the dialog fades out
    picker.choose(picker.assets.value[0])
    expect(emitted).toEqual([
      ['select', '/sitepack/.assets/a2.png'],
      ['select-asset', expect.objectContaining({ id: 2, name: 'logo' })],
      ['update:visible', false],
    ])
    emitted.length = 0
    await picker.opened() // opened again: one more choice
    picker.choose(picker.assets.value[0])
    expect(emitted.map((e) => e[0])).toEqual(['select', 'select-asset', 'update:visible'])
  })

  it('uploads with the filter of its kind and selects the file uploaded last', async () => {
    let next = 10
    await setup('image', {
      'plugin:dialog|open': () => ['/in/x.png', '/in/y.jpg'],
      upload_asset_from_path: () => {
        const a = asset(next++)
        store.push(a)
        return a
      },
    })
    await picker.opened()
    await picker.upload()
    expect(callsOf('plugin:dialog|open')).toEqual([
      { multiple: true, filters: [{ name: '图片文件', extensions: ['jpg', 'jpeg', 'png', 'webp'] }] },
    ])
    expect(ui.notices()).toEqual([['success', '成功上传 2 个文件']])
    expect(callsOf('list_assets')).toHaveLength(2)
    expect(picker.selectedId.value).toBe(11)
    expect(picker.selectedAsset.value.id).toBe(11)
  })

  it('an upload or delete that answers after its opening went reloads and selects nothing', async () => {
    const finish = []
    await setup('image', {
      'plugin:dialog|open': () => ['/in/x.png'],
      upload_asset_from_path: () =>
        new Promise((r) =>
          finish.push(() => {
            store.push(asset(10))
            r(store.at(-1))
          }),
        ),
      delete_asset: () => new Promise((r) => finish.push(() => r(null))),
    })
    await picker.opened()
    const uploading = picker.upload()
    const deleting = picker.remove(store[1])
    await new Promise((r) => setTimeout(r, 0))
    picker.discard() // closed while both wait
    await picker.opened() // and opened again, for another field
    expect(picker.uploading.value).toBe(false)
    env.core.calls.length = 0
    for (const f of finish) f()
    await Promise.all([uploading, deleting])
    expect(callsOf('list_assets')).toEqual([])
    expect(picker.selectedId.value).toBe(null)
    expect(picker.uploading.value).toBe(false)
  })

  it('a failing upload stops the remaining files; the ones before it are listed and the last selected', async () => {
    await setup('', {
      'plugin:dialog|open': () => ['/in/a.glb', '/in/b.glb', '/in/c.glb'],
      upload_asset_from_path: ({ sourcePath }) => {
        if (sourcePath === '/in/b.glb') throw '不支持的文件类型'
        const a = asset(5, { asset_type: 'model', name: 'a' })
        store.push(a)
        return a
      },
    })
    await picker.opened()
    await picker.upload()
    expect(callsOf('upload_asset_from_path').map((a) => a.sourcePath)).toEqual(['/in/a.glb', '/in/b.glb'])
    expect(ui.notices()).toEqual([['error', '上传失败: 不支持的文件类型']])
    expect(picker.assets.value.map((a) => a.id)).toEqual([1, 2, 5])
    expect(picker.selectedId.value).toBe(5)
    expect(picker.uploading.value).toBe(false)
  })

  it('a failing first upload reloads and selects nothing', async () => {
    await setup('', {
      'plugin:dialog|open': () => ['/in/a.glb'],
      upload_asset_from_path: () => {
        throw '磁盘已满'
      },
    })
    await picker.opened()
    await picker.upload()
    expect(ui.notices()).toEqual([['error', '上传失败: 磁盘已满']])
    expect(callsOf('list_assets')).toHaveLength(2)
    expect(picker.selectedId.value).toBe(null)
  })

  it('a failing delete is shown and the list reloaded', async () => {
    await setup('', {
      delete_asset: ({ id }) => {
        store = store.filter((a) => a.id !== id)
        throw new Error('删除文件失败: 文件被占用')
      },
    })
    await picker.opened()
    await picker.remove(picker.assets.value[1])
    expect(ui.notices()).toEqual([['error', '删除失败: 删除文件失败: 文件被占用']])
    expect(picker.assets.value.map((a) => a.id)).toEqual([1])
  })

  it('a delete pressed again while the first is on its way deletes once', async () => {
    let finish
    await setup('', { delete_asset: () => new Promise((r) => (finish = () => r(null))) })
    await picker.opened()
    const first = picker.remove(store[1])
    await new Promise((r) => setTimeout(r, 0))
    await picker.remove(store[1])
    finish()
    await first
    expect(callsOf('delete_asset')).toEqual([{ id: 2 }])
    expect(ui.notices()).toEqual([['success', '已删除']])
  })

  it('deletes after the confirmation and drops the selection of that asset', async () => {
    await setup('', { delete_asset: ({ id }) => void (store = store.filter((a) => a.id !== id)) }, ['cancel'])
    await picker.opened()
    picker.selectedId.value = 2
    await picker.remove(picker.assets.value[1])
    expect(callsOf('delete_asset')).toEqual([])
    await picker.remove(picker.assets.value[1])
    expect(ui.shown[1].slice(0, 3)).toEqual(['confirm', '删除确认', '确定删除 "logo"？'])
    expect(callsOf('delete_asset')).toEqual([{ id: 2 }])
    expect(ui.notices()).toEqual([['success', '已删除']])
    expect(picker.selectedId.value).toBe(null)
    expect(picker.assets.value.map((a) => a.id)).toEqual([1])
  })
})

describe('asset picker dialog', () => {
  it.each([
    ['', '', '选择资源'],
    ['model', '', '选择模型'],
    ['audio', '', '选择音频'],
    ['image', '选择背景图片', '选择背景图片'],
  ])('kind %j with title %j is titled %s; double-click chooses', async (fileType, title, shown) => {
    env = await loadWithCore({
      list_assets: () => [asset(1, { asset_type: 'audio' })],
      'plugin:path|resolve_directory': () => '/data',
    })
    const { default: AssetPicker } = await import('../src/components/AssetPicker.vue')
    const w = mount(AssetPicker, {
      props: { visible: true, fileType, title },
      global: { plugins: [ElementPlus] },
      attachTo: document.body,
    })
    await flushPromises()
    expect(document.querySelector('.asset-picker .el-dialog__title').textContent).toBe(shown)
    const card = document.querySelector('.picker-card')
    expect(card.textContent).toContain('100 B')
    card.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }))
    expect(w.emitted('select')).toEqual([['/sitepack/.assets/a1.png']])
    expect(w.emitted('update:visible')).toEqual([[false]])
    w.unmount()
  })
})
