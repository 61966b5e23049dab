import { describe, it, expect, beforeEach, vi } from 'vitest'
import { loadWithCore, quietConsole } from './helpers.js'

let env
let rows
let nextId
let ui
let router

function recorder({ confirm = () => Promise.resolve() } = {}) {
  const said = []
  const note = (kind) => (text) => said.push([kind, text])
  return { said, success: note('success'), error: note('error'), warning: note('warning'), info: note('info'), confirm: vi.fn(confirm) }
}

async function setup(handlers = {}, uiOptions) {
  env = await loadWithCore({
    get_exhibits: () => rows,
    save_exhibit: ({ item }) => {
      if (item.id != null) {
        const row = rows.find((r) => r.id === item.id)
        Object.assign(row, item)
        return item.id
      }
      const id = nextId++
      rows.push({ ...item, id, is_default: 0 })
      return id
    },
    upload_asset: ({ originalName }) => ({ id: 1, file_path: `/sitepack/.assets/${originalName}`, preview_path: null }),
    upload_asset_from_path: ({ sourcePath }) => ({ id: 2, file_path: `/sitepack/.assets/from-path-${sourcePath.split('/').pop()}` }),
    get_project_file_info: () => ({ size_mb: 1.5, extension: 'glb' }),
    delete_exhibit: ({ id }) => {
      rows = rows.filter((r) => r.id !== id)
      return null
    },
    check_exhibit_files: () => rows.map((r) => [r.id, r.project_name, r.project_name !== 'gone']),
    set_default_exhibit: ({ id }) => {
      for (const r of rows) r.is_default = r.id === id ? 1 : 0
      return null
    },
    ...handlers,
  })
  ui = recorder(uiOptions)
  router = { push: vi.fn() }
  const mod = await import('../src/views/admin/useExhibitManager.js')
  return { mod, m: mod.useExhibitManager({ ui, router }) }
}

const dropped = (name, { size = 10, path } = {}) => {
  const file = new File([new Uint8Array(Math.min(size, 16))], name)
  Object.defineProperty(file, 'size', { value: size })
  if (path !== undefined) Object.defineProperty(file, 'path', { value: path })
  return file
}
const sent = (name) => env.core.calls.filter((c) => c.cmd === name).map((c) => c.args)

beforeEach(() => {
  quietConsole()
  rows = [{ id: 1, project_name: 'alpha', item_type: 'm3d', is_default: 1, is_enabled: 0, sort_order: 0 }]
  nextId = 2
})

describe('dropping files on the form', () => {
  it('checks the extension in lower case and refuses big files without a local path', async () => {
    const { m } = await setup()
    await m.loadList()
    const cases = [
      ['model_path', dropped('robot.FBX'), 'upload_asset', null],
      ['model_path', dropped('photo.png'), null, ['warning', '不支持的文件格式，请上传 .glb, .gltf, .obj 或 .fbx 文件']],
      ['video_path', dropped('big.mp4', { size: 70e6 }), null, ['error', '上传到资产库失败: 当前拖拽文件未提供本地路径，无法安全上传大文件。请改用资产库上传按钮选择文件。']],
      ['video_path', dropped('big.mp4', { size: 70e6, path: '/home/u/big.mp4' }), 'upload_asset_from_path', null],
      ['preview_path', dropped('p.webp', { path: 'relative/p.webp' }), 'upload_asset', null],
    ]
    for (const [field, file, command, message] of cases) {
      const before = env.core.calls.length
      ui.said.length = 0
      await m.dropUpload(field, [file])
      const uploads = env.core.names().slice(before).filter((n) => n.startsWith('upload_asset'))
      expect(uploads, file.name).toEqual(command ? [command] : [])
      if (message) expect(ui.said, file.name).toEqual([message])
    }
    expect(sent('upload_asset_from_path')).toEqual([{ sourcePath: '/home/u/big.mp4', name: null, tags: null }])
    // A file without a path goes as its bytes, beside the other arguments.
    expect(sent('upload_asset')[0]).toEqual({ fileData: new Uint8Array(10), originalName: 'robot.FBX', name: null, tags: null })
    await m.dropUpload('model_path', [])
    expect(ui.said.at(-1)).toEqual(['warning', '无法获取拖拽的文件'])
  })

  it('creates a new exhibit before linking and saves into it afterwards', async () => {
    const { m } = await setup()
    await m.loadList()
    m.openAdd()
    m.form.value.project_name = 'beta'
    await m.dropUpload('model_path', [dropped('m.glb')])
    expect(ui.said.map((s) => s[1])).toEqual(['正在创建展品...', '展品创建成功', '模型已上传到资产库并关联'])
    expect(m.form.value.id).toBe(2)
    expect(rows.find((r) => r.id === 2).model_path).toBe('/sitepack/.assets/m.glb')
    expect(m.modelInfo.value).toEqual({ size_mb: 1.5, extension: 'glb' })
    await m.save()
    expect(rows).toHaveLength(2)
    expect(ui.said.at(-1)).toEqual(['success', '添加成功'])
    expect(m.dialogVisible.value).toBe(false)
  })

  it('keeps a switched-off exhibit off when a file is linked to it', async () => {
    const { m } = await setup()
    await m.loadList()
    await m.openEdit(m.exhibits.value[0])
    m.picker.field = 'preview_path'
    await m.onPickerSelect('/sitepack/.assets/p.png')
    expect(sent('save_exhibit')[0].item).toMatchObject({ id: 1, preview_path: '/sitepack/.assets/p.png', is_enabled: 0 })
    expect(ui.said.at(-1)).toEqual(['success', '预览图已从资产库关联'])
  })

  it('stops when the exhibit cannot be created', async () => {
    const { m } = await setup({ save_exhibit: () => { throw 'UNIQUE constraint failed: exhibits.project_name' } })
    m.openAdd()
    m.picker.field = 'model_path'
    await m.onPickerSelect('/sitepack/.assets/m.glb')
    expect(ui.said.at(-1)).toEqual(['error', '创建展品失败: UNIQUE constraint failed: exhibits.project_name'])
    expect(sent('save_exhibit')).toHaveLength(1)
    expect(m.fields.model_path.busy).toBe(false)
  })
})

// A command whose answer waits until the test lets it go.
function gate() {
  let open
  const opened = new Promise((r) => (open = r))
  return { open: (v) => open(v), wait: (v) => opened.then(() => v) }
}
const settle = () => new Promise((r) => setTimeout(r, 0))

describe('the dialog and the links it starts', () => {
  it('closing while a dropped file uploads drops its link: nothing is created and the next form stays empty', async () => {
    const upload = gate()
    const { m } = await setup({ upload_asset: ({ originalName }) => upload.wait({ id: 9, file_path: `/sitepack/.assets/${originalName}` }) })
    await m.loadList()
    m.openAdd()
    const dropping = m.dropUpload('video_path', [dropped('hall.mp4')])
    await vi.waitFor(() => expect(sent('upload_asset')).toHaveLength(1))
    expect(m.busyText.value).toBe('文件上传中；现在关闭将不再关联到展品（文件仍会保存到资产库）')
    await m.save() // 保存 waits for the file
    expect(ui.said).toEqual([['warning', '文件正在上传或关联，完成后再保存']])
    expect(m.closeDialog()).toBe(true) // 取消
    m.openAdd() // 添加展品 at once
    const next = m.form.value
    expect(m.fields.video_path.busy).toBe(false)
    upload.open()
    expect(await dropping).toBe(false)
    expect(sent('save_exhibit')).toEqual([])
    expect(rows).toHaveLength(1)
    expect([next.id, next.video_path]).toEqual([null, ''])
    expect(ui.said.at(-1)).toEqual(['info', '"hall.mp4" 已上传到资产库，未关联到展品（对话框已关闭）'])
    expect(m.fields.video_path.busy).toBe(false)
  })

  it('while a link writes the exhibit the dialog stays, saying why, and closes once it is done', async () => {
    const create = gate()
    const { m } = await setup({
      save_exhibit: async ({ item }) => {
        await create.wait()
        if (item.id != null) return item.id
        rows.push({ ...item, id: nextId, is_default: 0 })
        return nextId++
      },
    })
    m.openAdd()
    const linking = m.dropUpload('video_path', [dropped('hall.mp4')])
    await vi.waitFor(() => expect(sent('save_exhibit')).toHaveLength(1))
    expect([m.busy.value, m.busyText.value]).toEqual([true, '正在把文件关联到展品，完成前不能关闭'])
    expect(m.closeDialog()).toBe(false)
    expect(m.dialogVisible.value).toBe(true)
    expect(ui.said.at(-1)).toEqual(['warning', '正在把文件关联到展品，完成前不能关闭'])
    create.open()
    expect(await linking).toBe(true)
    expect(m.closeDialog()).toBe(true)
  })

  it('leaving the page drops a link under way', async () => {
    const upload = gate()
    const { m } = await setup({ upload_asset_from_path: () => upload.wait({ id: 9, file_path: '/sitepack/.assets/m.glb' }) })
    m.openAdd()
    const dropping = m.dropUpload('model_path', [dropped('m.glb', { path: '/home/u/m.glb' })])
    await vi.waitFor(() => expect(sent('upload_asset_from_path')).toHaveLength(1))
    m.dispose()
    upload.open()
    expect(await dropping).toBe(false)
    expect(sent('save_exhibit')).toEqual([])
  })

  it('two links side by side on a new form create one exhibit and both land in it', async () => {
    const create = gate()
    let creates = 0
    const { m } = await setup({
      save_exhibit: async ({ item }) => {
        if (item.id == null) {
          creates++
          await create.wait()
          rows.push({ ...item, id: nextId, is_default: 0 })
          return nextId++
        }
        // as the core does: an empty media path keeps the stored one
        const row = rows.find((r) => r.id === item.id)
        for (const [k, v] of Object.entries(item)) if (v != null || !k.endsWith('_path')) row[k] = v
        return item.id
      },
    })
    await m.loadList()
    m.openAdd()
    m.form.value.project_name = 'gamma'
    const model = m.dropUpload('model_path', [dropped('m.glb')])
    m.picker.field = 'preview_path'
    const preview = m.onPickerSelect('/sitepack/.assets/p.png')
    await vi.waitFor(() => expect(creates).toBe(1))
    await settle()
    create.open()
    expect(await Promise.all([model, preview])).toEqual([true, true])
    expect(creates).toBe(1)
    expect(rows.map((r) => r.project_name)).toEqual(['alpha', 'gamma'])
    expect(rows[1]).toMatchObject({ model_path: '/sitepack/.assets/m.glb', preview_path: '/sitepack/.assets/p.png' })
    expect(ui.said.filter((x) => x[1] === '展品创建成功')).toHaveLength(1)
  })

  it('a field takes no second file while one is on its way; 保存 saves once', async () => {
    const upload = gate()
    const { m } = await setup({ upload_asset: ({ originalName }) => upload.wait({ id: 9, file_path: `/sitepack/.assets/${originalName}` }) })
    await m.openEdit(rows[0])
    const first = m.dropUpload('model_path', [dropped('a.glb')])
    await vi.waitFor(() => expect(sent('upload_asset')).toHaveLength(1))
    expect(await m.dropUpload('model_path', [dropped('b.glb')])).toBe(false)
    m.picker.field = 'model_path'
    expect(await m.onPickerSelect('/sitepack/.assets/c.glb')).toBe(false)
    expect(sent('upload_asset')).toHaveLength(1)
    upload.open()
    await first
    expect(rows[0].model_path).toBe('/sitepack/.assets/a.glb')
    const saves = sent('save_exhibit').length
    await Promise.all([m.save(), m.save()])
    await m.save() // pressed again while the dialog fades out
    expect(sent('save_exhibit').length - saves).toBe(1)
  })

  it('a second 编辑 pressed before the first opened shows only the second exhibit', async () => {
    rows[0].model_path = '/sitepack/.assets/a.glb'
    rows.push({ id: 2, project_name: 'beta', item_type: 'm3d', is_default: 0, is_enabled: 1, preview_path: '/sitepack/.assets/b.png' })
    const info = gate()
    const { m } = await setup({
      get_project_file_info: ({ filePath }) => (filePath.endsWith('a.glb') ? info.wait({ size_mb: 9, extension: 'glb' }) : null),
      'plugin:path|resolve_directory': () => '/data',
      'plugin:fs|read_file': () => [137, 80, 78, 71],
    })
    const first = m.openEdit(rows[0])
    await m.openEdit(rows[1])
    info.open()
    await first
    expect([m.form.value.id, m.modelInfo.value, m.dialogVisible.value]).toEqual([2, null, true])
    expect(m.previewUrl.value).toMatch(/^blob:/)
  })
})

describe('list previews', () => {
  const readFiles = () => env.core.calls.filter((c) => c.cmd === 'plugin:fs|read_file').map((c) => c.args.path)
  const live = () => [...globalThis.__testBlobs.keys()]

  it('show the library thumbnail of a picture and release every URL on reload and when the page goes', async () => {
    rows[0].preview_path = '/data/sitepack/.assets/photo.png' // the list hands paths back resolved
    rows.push({ id: 2, project_name: 'b', item_type: 'm3d', preview_path: '/data/sitepack/e2/own.png', is_default: 0, is_enabled: 1 })
    const { m } = await setup({
      list_assets: ({ assetType }) =>
        assetType === 'image' ? [{ id: 4, file_path: '/sitepack/.assets/photo.png', preview_path: '/sitepack/.assets/thumb_1.jpg' }] : [],
      'plugin:path|resolve_directory': () => '/data',
      'plugin:fs|read_file': () => [137, 80, 78, 71],
    })
    const before = live()
    await m.loadList()
    expect(readFiles().sort()).toEqual(['/data/sitepack/.assets/thumb_1.jpg', '/data/sitepack/e2/own.png'])
    const first = m.exhibits.value.map((r) => r.preview_url)
    expect(first.every((u) => live().includes(u))).toBe(true)
    for (let i = 0; i < 5; i++) await m.loadList()
    expect(live().filter((u) => !before.includes(u))).toHaveLength(2)
    expect(first.some((u) => live().includes(u))).toBe(false)
    await m.openEdit(m.exhibits.value[0])
    expect(live().filter((u) => !before.includes(u))).toHaveLength(3) // the form's own preview
    m.dispose()
    expect(live().filter((u) => !before.includes(u))).toEqual([])
  })

  it('a load overtaken by a newer one frees its own URLs; a thumbnail that is gone falls back to the picture', async () => {
    rows[0].preview_path = '/data/sitepack/.assets/photo.png'
    const lists = []
    const { m } = await setup({
      list_assets: () =>
        new Promise((r) => lists.push(() => r([{ id: 4, file_path: '/sitepack/.assets/photo.png', preview_path: '/sitepack/.assets/thumb_gone.jpg' }]))),
      'plugin:path|resolve_directory': () => '/data',
      'plugin:fs|read_file': ({ path }) => {
        if (path.includes('thumb_gone')) throw '文件不存在'
        return [137, 80, 78, 71]
      },
    })
    const before = live()
    const older = m.loadList()
    const newer = m.loadList()
    await vi.waitFor(() => expect(lists).toHaveLength(2))
    lists[1]()
    await newer
    lists[0]()
    await older
    expect(live().filter((u) => !before.includes(u))).toEqual([m.exhibits.value[0].preview_url])
    expect(readFiles().filter((p) => p.endsWith('photo.png'))).toHaveLength(2)
  })
})

describe('list actions', () => {
  it('clears the preview of a new form without a command', async () => {
    const { m } = await setup()
    m.openAdd()
    m.form.value.preview_path = '/x.png'
    await m.removePreview()
    expect(m.form.value.preview_path).toBe('')
    expect(sent('clear_exhibit_preview')).toEqual([])
  })

  it('asks before deleting and says nothing when cancelled', async () => {
    let answer = () => Promise.reject('cancel')
    const { m } = await setup({}, { confirm: () => answer() })
    await m.loadList()
    await m.remove(rows[0])
    expect(ui.said).toEqual([])
    expect(ui.confirm.mock.calls[0][0]).toBe('确定要删除展品 "alpha" 吗？\n\n注意：这会同时删除数据库记录和对应的文件夹！')
    answer = () => Promise.resolve()
    await m.remove(rows[0])
    expect(ui.said).toEqual([['success', '删除成功']])
    expect(m.exhibits.value).toEqual([])
  })

  it('reports how many records the clean-up removed', async () => {
    rows.push({ id: 5, project_name: 'gone', item_type: 'vd', is_default: 0, is_enabled: 1 })
    const { m } = await setup()
    await m.loadList()
    await m.cleanup()
    expect(ui.said).toEqual([['success', '已清理 1 条无效记录']])
    await m.cleanup()
    expect(ui.said.at(-1)).toEqual(['info', '没有无效记录需要清理'])
    expect(m.exhibits.value.map((r) => r.id)).toEqual([1])
  })

  it('a failing delete is shown and the list reloaded, so a row already gone leaves it', async () => {
    const { m } = await setup({
      delete_exhibit: ({ id }) => {
        rows = rows.filter((r) => r.id !== id)
        throw '删除文件夹失败: 权限不足'
      },
    })
    await m.loadList()
    await m.remove(rows[0])
    expect(ui.said).toEqual([['error', '删除失败: 删除文件夹失败: 权限不足']])
    expect(m.exhibits.value).toEqual([])
  })

  it('a clean-up failing midway is shown and the records removed before it leave the list', async () => {
    rows.push(
      { id: 5, project_name: 'gone', item_type: 'vd', is_default: 0, is_enabled: 1 },
      { id: 6, project_name: 'gone', item_type: 'vd', is_default: 0, is_enabled: 1 },
    )
    const { m } = await setup({
      delete_exhibit: ({ id }) => {
        if (id === 6) throw '数据库已锁定'
        rows = rows.filter((r) => r.id !== id)
      },
    })
    await m.loadList()
    await m.cleanup()
    expect(ui.said).toEqual([['error', '清理失败: 数据库已锁定']])
    expect(m.exhibits.value.map((r) => r.id)).toEqual([1, 6])
    expect(m.loading.value).toBe(false)
  })

  it('a preview that cannot be read gives no preview, in the list and in the form', async () => {
    rows[0].preview_path = '/sitepack/.assets/gone.png'
    rows.push({ id: 2, project_name: 'b', item_type: 'm3d', preview_path: '/sitepack/.assets/p.png', is_default: 0, is_enabled: 1 })
    const { m } = await setup({
      'plugin:path|resolve_directory': () => '/data',
      'plugin:fs|read_file': ({ path }) => {
        if (path.endsWith('gone.png')) throw '文件不存在'
        return [137, 80, 78, 71]
      },
    })
    await m.loadList()
    expect(m.exhibits.value.map((r) => r.preview_url === null)).toEqual([true, false])
    expect(m.exhibits.value[1].preview_url).toMatch(/^blob:/)
    await m.openEdit(m.exhibits.value[0])
    expect(m.previewUrl.value).toBe(null)
  })

  it('keeps the empty line of the delete and clean-up questions', async () => {
    const { readFileSync } = await import('node:fs')
    const css = readFileSync(`${process.cwd()}/src/styles/global.css`, 'utf8').replace(/\s+/g, ' ')
    expect(css).toContain('.lmv-pre-line .el-message-box__message p { white-space: pre-line; }')
    const { m } = await setup({}, { confirm: () => Promise.reject('cancel') })
    await m.loadList()
    const asks = [
      ['delete', () => m.remove(rows[0]), '确认删除'],
      ['clean-up', () => m.cleanup(), '清理无效记录'],
    ]
    for (const [what, ask, title] of asks) {
      ui.confirm.mockClear()
      await ask()
      const [text, boxTitle, options] = ui.confirm.mock.calls[0]
      expect(boxTitle, what).toBe(title)
      expect(text, what).toContain('\n\n')
      expect(options, what).toMatchObject({ type: 'warning', customClass: 'lmv-pre-line' })
    }
  })

  it('a row pressed again while its change is on its way sends it once: switch, default, delete, clean-up', async () => {
    rows.push(
      { id: 7, project_name: 'b', item_type: 'm3d', is_default: 0, is_enabled: 1 },
      { id: 8, project_name: 'c', item_type: 'vd', is_default: 0, is_enabled: 1 },
      { id: 9, project_name: 'gone', item_type: 'vd', is_default: 0, is_enabled: 1 },
    )
    const held = []
    const hold = (work) => (args) =>
      new Promise((resolve, reject) =>
        held.push(() => {
          try {
            resolve(work(args))
          } catch (e) {
            reject(e)
          }
        }),
      )
    const { m } = await setup({
      set_exhibit_enabled: hold(() => null),
      set_default_exhibit: hold(({ id }) => void rows.forEach((r) => (r.is_default = r.id === id ? 1 : 0))),
      delete_exhibit: hold(({ id }) => {
        if (!rows.some((r) => r.id === id)) throw 'Query returned no rows'
        rows = rows.filter((r) => r.id !== id)
      }),
    })
    await m.loadList()
    const [a, b, c] = m.exhibits.value
    const presses = [
      m.setEnabled(a, true), m.setEnabled(a, true), // the switch still shows off until the reload
      m.setDefault(b), m.setDefault(b),
      m.remove(c), m.remove(c),
      m.cleanup(), m.cleanup(),
    ]
    await vi.waitFor(() => expect(held.length).toBeGreaterThanOrEqual(3))
    expect([m.rowBusy(a.id), m.rowBusy(b.id), m.rowBusy(c.id), m.cleaning.value]).toEqual([true, true, true, true])
    while (held.length) {
      held.shift()()
      await new Promise((r) => setTimeout(r, 0))
    }
    await Promise.all(presses)
    expect(sent('set_exhibit_enabled')).toEqual([{ id: 1, enabled: true }])
    expect(sent('set_default_exhibit')).toEqual([{ id: 7 }])
    expect(ui.said.filter(([k]) => k === 'error')).toEqual([])
    expect(ui.said.filter(([, t]) => t === '删除成功' || t.startsWith('已清理'))).toEqual([
      ['success', '删除成功'],
      ['success', '已清理 1 条无效记录'],
    ])
    expect(sent('delete_exhibit')).toEqual([{ id: 8 }, { id: 9 }])
    expect([m.rowBusy(a.id), m.rowBusy(b.id), m.cleaning.value]).toEqual([false, false, false])
  })

  it('makes a row the default and opens the configuration editor', async () => {
    rows.push({ id: 7, project_name: 'a b', item_type: 'm3d', is_default: 0, is_enabled: 1 })
    const { m } = await setup()
    await m.loadList()
    await m.setDefault(rows[0])
    expect(sent('set_default_exhibit')).toEqual([])
    await m.setDefault(rows[1])
    expect(ui.said.at(-1)).toEqual(['success', '"a b" 已设为默认显示产品'])
    expect(m.exhibits.value.find((r) => r.id === 7).is_default).toBe(1)
    m.configure(rows[1])
    expect(router.push).toHaveBeenCalledWith({ path: '/exhibit-config/7/a%20b', query: { returnTo: '/admin' } })
  })
})

describe('exhibit page', () => {
  it('a preview the engine cannot draw shows 无预览', async () => {
    rows[0].preview_path = '/sitepack/.assets/broken.png'
    await setup({ 'plugin:path|resolve_directory': () => '/data', 'plugin:fs|read_file': () => [1, 2, 3] })
    const { mount, flushPromises } = await import('@vue/test-utils')
    const { default: ElementPlus } = await import('element-plus')
    const { default: ExhibitManager } = await import('../src/views/admin/ExhibitManager.vue')
    const w = mount(ExhibitManager, { global: { plugins: [ElementPlus], mocks: { $router: router }, stubs: { AssetPicker: true } }, attachTo: document.body })
    await flushPromises()
    const cell = () => w.find('.el-table__body-wrapper tr .em-thumb')
    const img = cell().find('img')
    expect(img.exists()).toBe(true)
    await img.trigger('error')
    await flushPromises()
    expect(cell().text()).toBe('无预览')
    w.unmount()
  })


  it('lists the rows and links a file dropped on the open form', async () => {
    rows[0].model_path = '/data/sitepack/e1/m.glb'
    rows.push({ id: 3, project_name: 'clip', item_type: 'vd', video_path: '/data/sitepack/e3/v.mp4', is_default: 0, is_enabled: 1 })
    await setup({ set_exhibit_enabled: ({ id, enabled }) => { rows.find((r) => r.id === id).is_enabled = enabled ? 1 : 0 } })
    const { mount, flushPromises } = await import('@vue/test-utils')
    const { default: ElementPlus } = await import('element-plus')
    const { default: ExhibitManager } = await import('../src/views/admin/ExhibitManager.vue')
    const w = mount(ExhibitManager, { global: { plugins: [ElementPlus], mocks: { $router: router }, stubs: { AssetPicker: true } }, attachTo: document.body })
    await flushPromises()
    const body = () => w.find('.el-table__body-wrapper')
    const cells = body().findAll('tr').map((tr) => tr.text())
    expect(cells[0]).toContain('alpha')
    expect(cells[0]).toContain('3D模型')
    expect(cells[1]).toContain('视频')
    const defaults = body().findAll('.em-default input')
    expect(defaults.map((c) => c.element.disabled)).toEqual([true, false])

    await body().findAll('.em-enabled')[0].trigger('click')
    await flushPromises()
    expect(sent('set_exhibit_enabled')).toEqual([{ id: 1, enabled: true }])

    await w.find('.em-add').trigger('click')
    await flushPromises()
    const zone = document.querySelector('.em-model-zone')
    const drop = new Event('drop', { bubbles: true, cancelable: true })
    drop.dataTransfer = { files: [dropped('arm.glb')] }
    zone.dispatchEvent(drop)
    await flushPromises()
    expect(drop.defaultPrevented).toBe(true)
    expect(env.core.names()).toContain('upload_asset')
    expect(rows.find((r) => r.model_path === '/sitepack/.assets/arm.glb')).toBeTruthy()
    w.unmount()
  })
})
