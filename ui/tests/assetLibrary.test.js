import { describe, it, expect, beforeEach, vi } from 'vitest'
import { loadWithCore, quietConsole } from './helpers.js'
import { fakeFeedback, asset, noThumbnails } from './adminFixtures.js'

let env, kinds, lib, ui, store

async function setup(handlers = {}, answers = []) {
  store = [asset(1), asset(2, { asset_type: 'video', name: 'clip' }), asset(3)]
  env = await loadWithCore({
    list_assets: () => store.map((a) => ({ ...a })),
    'plugin:path|resolve_directory': () => '/data',
    ...handlers,
  })
  kinds = await import('../src/components/assetKinds.js')
  const { useAssetLibrary } = await import('../src/views/admin/useAssetLibrary.js')
  ui = fakeFeedback(answers)
  lib = useAssetLibrary(ui, { thumbnails: kinds.createThumbnailSet(noThumbnails) })
  await lib.load()
  env.core.calls.length = 0
}

const callsOf = (name) => env.core.calls.filter((c) => c.cmd === name).map((c) => c.args)

beforeEach(() => quietConsole())

describe('asset library helpers', () => {
  it.each([
    [0, '0 B'],
    [null, '0 B'],
    [undefined, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [5242880, '5.0 MB'],
  ])('size %s shows as %s', async (bytes, text) => {
    const { formatSize } = await import('../src/components/assetKinds.js')
    expect(formatSize(bytes)).toBe(text)
  })

  it.each([
    [{ old_size: 10485760, new_size: 4194304 }, '压缩完成，节省 6.0 MB（60.0%）'],
    [{ old_size: 1000, new_size: 2000 }, '压缩完成，当前大小 2.0 KB'],
    [{ old_size: 500, new_size: 500 }, '压缩完成，当前大小 500 B'],
    [{}, '压缩完成，当前大小 0 B'],
  ])('compression result %j reads %s', async (result, text) => {
    const { compressionNotice } = await import('../src/views/admin/useAssetLibrary.js')
    expect(compressionNotice(result)).toBe(text)
  })

  it.each([
    // stored by the database in UTC; shown in the local time of UTC+8, without seconds
    ['2026-01-02 03:04:05', '2026-01-02 11:04'],
    ['2026-12-31 19:44:00', '2027-01-01 03:44'],
    ['2026-01-02T03:04:05.123', '2026-01-02 11:04'],
    ['2026-01-02T03:04:05+02:00', '2026-01-02 09:04'],
    ['gestern', 'gestern'],
    [null, ''],
  ])('creation time %j shows as %j', async (at, text) => {
    const tz = process.env.TZ
    process.env.TZ = 'Asia/Shanghai'
    try {
      const { createdText } = await import('../src/views/admin/useAssetLibrary.js')
      expect(createdText(at)).toBe(text)
    } finally {
      if (tz === undefined) delete process.env.TZ
      else process.env.TZ = tz
    }
  })

  it('the file filter of every kind holds the thirteen extensions in order', async () => {
    const { fileFilterFor } = await import('../src/components/assetKinds.js')
    expect(fileFilterFor('')).toEqual({
      name: '所有支持的文件',
      extensions: ['glb', 'gltf', 'obj', 'fbx', 'mp4', 'webm', 'mov', 'mp3', 'wav', 'jpg', 'jpeg', 'png', 'webp'],
    })
    expect(fileFilterFor('audio')).toEqual({ name: '音频文件', extensions: ['mp3', 'wav'] })
  })
})

describe('asset library page', () => {
  it('loads with the kind and search text, empty ones sent as null, and clears the selection', async () => {
    await setup()
    lib.toggle(1)
    await lib.load()
    lib.kind.value = 'video'
    lib.search.value = 'cl'
    await lib.load()
    expect(callsOf('list_assets')).toEqual([
      { assetType: null, search: null },
      { assetType: 'video', search: 'cl' },
    ])
    expect(lib.selected.value.size).toBe(0)
    expect(lib.totalSize.value).toBe(300)
  })

  it('a failing load shows the error and clears busy', async () => {
    await setup()
    env.core.handlers.list_assets = () => {
      throw '数据库已锁定'
    }
    await lib.load()
    expect(ui.notices()).toEqual([['error', '加载资产列表失败: 数据库已锁定']])
    expect(lib.loading.value).toBe(false)
  })

  it('uploads each chosen file, reports the one that failed by name and counts the rest', async () => {
    await setup({
      'plugin:dialog|open': () => ['/in/a.glb', 'C:\\in\\b.mp4', '/in/c.png'],
      upload_asset_from_path: ({ sourcePath }) => {
        if (sourcePath.endsWith('b.mp4')) throw '文件过大'
        return asset(9)
      },
    })
    await lib.upload()
    expect(callsOf('plugin:dialog|open')[0]).toEqual({
      multiple: true,
      filters: [{ name: '所有支持的文件', extensions: expect.arrayContaining(['glb', 'mp4', 'webp']) }],
    })
    expect(callsOf('upload_asset_from_path').map((a) => a.sourcePath)).toEqual(['/in/a.glb', 'C:\\in\\b.mp4', '/in/c.png'])
    expect(ui.notices()).toEqual([
      ['error', '上传失败 (b.mp4): 文件过大'],
      ['success', '成功上传 2 个文件'],
    ])
    expect(callsOf('list_assets')).toHaveLength(1)
    expect(lib.uploading.value).toBe(false)
  })

  it.each([
    [null, 0],
    [[], 0],
  ])('an upload dialog answering %j uploads nothing', async (answer) => {
    await setup({ 'plugin:dialog|open': () => answer, upload_asset_from_path: () => asset(9) })
    await lib.upload()
    expect(env.core.names()).toEqual(['plugin:dialog|open'])
    expect(ui.notices()).toEqual([])
  })

  it.each([
    ['   ', null],
    ['a1', null],
    ['  x  ', 'x'],
    ['新名字', '新名字'],
  ])('renaming a1 to %j sends %j', async (text, sent) => {
    await setup({ rename_asset: () => null })
    const a = lib.assets.value[0]
    lib.startRename(a)
    lib.renameText.value = text
    await lib.finishRename(a)
    await lib.finishRename(a) // the blur after Enter
    expect(callsOf('rename_asset')).toEqual(sent ? [{ id: 1, name: sent }] : [])
    expect(a.name).toBe(sent ?? 'a1')
    expect(ui.notices()).toEqual(sent ? [['success', '重命名成功']] : [])
    expect(lib.renamingId.value).toBe(null)
  })

  it('a failing rename keeps the name and ends rename mode', async () => {
    await setup({
      rename_asset: () => {
        throw '资产不存在'
      },
    })
    const a = lib.assets.value[0]
    lib.startRename(a)
    lib.renameText.value = 'b'
    await lib.finishRename(a)
    expect(a.name).toBe('a1')
    expect(ui.notices()).toEqual([['error', '重命名失败: 资产不存在']])
    expect(lib.renamingId.value).toBe(null)
  })

  it('deletes one asset after the confirmation, drops it from the selection and reloads', async () => {
    await setup({ delete_asset: ({ id }) => void (store = store.filter((a) => a.id !== id)) })
    lib.toggle(1)
    lib.toggle(3)
    await lib.removeOne(lib.assets.value[0])
    expect(ui.shown[0].slice(0, 3)).toEqual(['confirm', '删除确认', '确定删除 "a1"？此操作不可恢复。'])
    expect(callsOf('delete_asset')).toEqual([{ id: 1 }])
    expect(ui.notices()).toEqual([['success', '已删除']])
    expect(lib.assets.value.map((a) => a.id)).toEqual([2, 3])
  })

  it.each(['cancel', 'close'])('a delete confirmation answered %s deletes nothing', async (answer) => {
    await setup({ delete_asset: () => null }, [answer])
    await lib.removeOne(lib.assets.value[0])
    await lib.removeSelected()
    expect(callsOf('delete_asset')).toEqual([])
    expect(ui.notices()).toEqual([])
  })

  it('deletes the selected assets one after another', async () => {
    await setup({ delete_asset: ({ id }) => void (store = store.filter((a) => a.id !== id)) })
    lib.selectAll()
    expect(lib.allSelected.value).toBe(true)
    await lib.removeSelected()
    expect(ui.shown[0].slice(0, 3)).toEqual(['confirm', '批量删除', '确定删除选中的 3 个资源？'])
    expect(callsOf('delete_asset')).toEqual([{ id: 1 }, { id: 2 }, { id: 3 }])
    expect(ui.notices()).toEqual([['success', '已删除 3 个资源']])
    expect(lib.assets.value).toEqual([])
    expect(lib.selected.value.size).toBe(0)
  })

  it('a delete pressed again while the first is on its way deletes once and reports no failure', async () => {
    const held = []
    await setup({
      delete_asset: ({ id }) =>
        new Promise((resolve, reject) =>
          held.push(() => {
            if (!store.some((a) => a.id === id)) return reject('资产不存在')
            store = store.filter((a) => a.id !== id)
            resolve(null)
          }),
        ),
    })
    lib.toggle(2)
    lib.toggle(3)
    const presses = [lib.removeOne(lib.assets.value[0]), lib.removeOne(lib.assets.value[0]), lib.removeSelected(), lib.removeSelected()]
    await vi.waitFor(() => expect(held.length).toBe(2))
    expect([...lib.deleting.value].sort()).toEqual([1, 2, 3])
    while (held.length) {
      held.shift()()
      await new Promise((r) => setTimeout(r, 0))
    }
    await Promise.all(presses)
    expect(callsOf('delete_asset')).toEqual([{ id: 1 }, { id: 2 }, { id: 3 }])
    expect(ui.notices()).toEqual([['success', '已删除'], ['success', '已删除 2 个资源']])
    expect(lib.deleting.value.size).toBe(0)
  })

  it('a failing delete stops the batch, is shown, and the list shows what is left', async () => {
    await setup({
      delete_asset: ({ id }) => {
        if (id === 2) throw '文件被占用'
        store = store.filter((a) => a.id !== id)
      },
    })
    lib.selectAll()
    await lib.removeSelected()
    expect(callsOf('delete_asset')).toEqual([{ id: 1 }, { id: 2 }])
    expect(ui.notices()).toEqual([['error', '删除失败: 文件被占用']])
    expect(lib.assets.value.map((a) => a.id)).toEqual([2, 3])
    expect(lib.selected.value.size).toBe(0)
  })

  it.each([
    // the record went although the file could not be removed, or the other way round
    ['the record is gone', true, [2, 3]],
    ['the record stays', false, [1, 2, 3]],
  ])('a failing single delete is shown and the list reloaded when %s', async (_, dropped, left) => {
    await setup({
      delete_asset: ({ id }) => {
        if (dropped) store = store.filter((a) => a.id !== id)
        throw new Error('删除文件失败: 权限不足')
      },
    })
    await lib.removeOne(lib.assets.value[0])
    expect(ui.notices()).toEqual([['error', '删除失败: 删除文件失败: 权限不足']])
    expect(lib.assets.value.map((a) => a.id)).toEqual(left)
  })

  it('an upload whose every file fails still reloads the list', async () => {
    await setup({
      'plugin:dialog|open': () => ['/in/a.glb'],
      upload_asset_from_path: () => {
        store = [...store, asset(9)] // another window uploaded meanwhile
        throw '文件过大'
      },
    })
    await lib.upload()
    expect(ui.notices()).toEqual([['error', '上传失败 (a.glb): 文件过大']])
    expect(lib.assets.value.map((a) => a.id)).toEqual([1, 2, 3, 9])
    expect(lib.uploading.value).toBe(false)
  })

  it('compresses a video after the confirmation and reports the saving', async () => {
    let finish
    await setup({
      compress_video_asset: () => new Promise((r) => (finish = () => r({ old_size: 10485760, new_size: 4194304 }))),
    })
    const video = lib.assets.value[1]
    const running = lib.compress(video)
    await new Promise((r) => setTimeout(r, 0))
    expect(lib.compressing.value.has(2)).toBe(true)
    await lib.compress(video) // ignored while busy
    finish()
    await running
    const [kind, title, text, options] = ui.shown[0]
    expect([kind, title, text]).toEqual([
      'confirm',
      '压缩视频',
      '确定压缩视频 "clip" 吗？将使用 FFmpeg 按 CRF 25 重新编码，并直接覆盖原文件。此操作不可恢复。',
    ])
    expect(options).toMatchObject({ confirmButtonText: '开始压缩', cancelButtonText: '取消' })
    expect(callsOf('compress_video_asset')).toEqual([{ id: 2 }])
    expect(ui.notices()).toEqual([['success', '压缩完成，节省 6.0 MB（60.0%）']])
    expect(callsOf('list_assets')).toHaveLength(1)
    expect(lib.compressing.value.size).toBe(0)
  })

  it('work that answers after the page went reloads nothing and grabs no frames', async () => {
    const finish = []
    let builds = 0
    await setup({
      compress_video_asset: () => new Promise((r) => finish.push(() => r({ old_size: 10, new_size: 5 }))),
      delete_asset: () => new Promise((r) => finish.push(() => r(null))),
    })
    const { useAssetLibrary } = await import('../src/views/admin/useAssetLibrary.js')
    lib = useAssetLibrary(ui, { thumbnails: kinds.createThumbnailSet(async () => (builds++, new Map())) })
    const loading = lib.load()
    const compressing = lib.compress(store[1])
    const deleting = lib.removeOne(store[0])
    await new Promise((r) => setTimeout(r, 0))
    lib.dispose() // another section is chosen
    await loading
    env.core.calls.length = 0
    builds = 0
    for (const f of finish) f()
    await Promise.all([compressing, deleting])
    expect(callsOf('list_assets')).toEqual([])
    expect(builds).toBe(0)
    // What was done is still told: the compression and the delete did happen.
    expect(ui.notices().map((n) => n[1]).sort()).toEqual(['压缩完成，节省 5 B（50.0%）', '已删除'].sort())
  })

  it.each([
    ['cancel', [], []],
    ['confirm', [{ id: 2 }], [['error', '压缩失败: FFmpeg 压缩失败: bad']]],
  ])('compression answered %s', async (answer, calls, notices) => {
    await setup(
      {
        compress_video_asset: () => {
          throw 'FFmpeg 压缩失败: bad'
        },
      },
      [answer],
    )
    await lib.compress(lib.assets.value[1])
    expect(callsOf('compress_video_asset')).toEqual(calls)
    expect(ui.notices()).toEqual(notices)
    expect(lib.compressing.value.size).toBe(0)
  })
})

describe('thumbnails', () => {
  it('images use their preview, videos a grabbed frame, the rest nothing', async () => {
    await setup()
    const grabbed = []
    const grab = async (url) => {
      grabbed.push(url)
      if (url.includes('bad')) throw new Error('decode')
      return 'blob:frame'
    }
    const map = await kinds.buildThumbnails(
      [
        asset(1, { preview_path: '/sitepack/.assets/thumb_1.jpg' }),
        asset(2),
        asset(3, { asset_type: 'video', file_path: '/sitepack/.assets/v.mp4' }),
        asset(4, { asset_type: 'video', file_path: '/sitepack/.assets/bad.mp4' }),
        asset(5, { asset_type: 'audio', file_path: '/sitepack/.assets/s.mp3' }),
      ],
      undefined,
      { grab },
    )
    expect(Object.fromEntries(map)).toEqual({
      1: 'asset://localhost/data/sitepack/.assets/thumb_1.jpg',
      3: 'blob:frame',
    })
    expect(grabbed).toEqual(['asset://localhost/data/sitepack/.assets/v.mp4', 'asset://localhost/data/sitepack/.assets/bad.mp4'])
  })

  it('a rebuild frees the frames of the previous list, and an overtaken build frees its own', async () => {
    await setup()
    const frame = () => URL.createObjectURL(new Blob(['x']))
    let release
    const gate = new Promise((r) => (release = r))
    const build = async (list, onThumb) => {
      if (list[0].id === 'slow') await gate
      const map = new Map(list.map((a) => [a.id, frame()]))
      for (const [id, url] of map) onThumb(id, url)
      return map
    }
    const set = kinds.createThumbnailSet(build)
    await set.rebuild([{ id: 1 }])
    const first = set.thumbs.value[1]
    const slow = set.rebuild([{ id: 'slow' }])
    expect(globalThis.__testBlobs.has(first)).toBe(false)
    await set.rebuild([{ id: 2 }])
    release()
    await slow
    expect(Object.keys(set.thumbs.value)).toEqual(['2'])
    expect([...globalThis.__testBlobs.keys()]).toEqual([set.thumbs.value[2]])
    set.clear()
    expect(globalThis.__testBlobs.size).toBe(0)
  })
})
