import { describe, it, expect, beforeEach, vi } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import { loadWithCore, quietConsole } from './helpers.js'
import { fakeFeedback } from './adminFixtures.js'

let env, mod, ui, s, stored

async function setup(handlers = {}, answers = [], initial = {}) {
  stored = { ...initial }
  env = await loadWithCore({
    get_setting: ({ key }) => (key in stored ? stored[key] : null),
    set_setting: ({ key, value }) => void (stored[key] = value),
    get_project_directory: () => '/data/sitepack',
    get_ffmpeg_status: () => ({ exists: true, path: '/opt/ffmpeg.exe', source: 'resource_dir', size: 2048 }),
    ...handlers,
  })
  mod = await import('../src/views/admin/useSystemSettings.js')
  ui = fakeFeedback(answers)
  s = mod.useSystemSettings(ui)
}

const names = () => env.core.names()
const callsOf = (name) => env.core.calls.filter((c) => c.cmd === name).map((c) => c.args)

beforeEach(() => quietConsole())

describe('settings form', () => {
  it('an empty settings table keeps every default; saving writes all twenty keys in order', async () => {
    await setup()
    await s.loadSettings()
    expect({ ...s.form }).toEqual(mod.defaultSettings())
    env.core.calls.length = 0
    await s.saveSettings()
    expect(callsOf('set_setting').map((a) => a.key)).toEqual(mod.SETTINGS.map((x) => x.key))
    expect(callsOf('set_setting').slice(0, 3)).toEqual([
      { key: 'loop_time', value: '8.5' },
      { key: 'auto_loop', value: 'false' },
      { key: 'page_scale', value: '1' },
    ])
    expect(ui.notices()).toEqual([['success', '设置已保存']])
    expect(callsOf('get_setting')).toHaveLength(20) // loaded again after saving
    expect(s.saving.value).toBe(false)
  })

  it.each([
    ['auto_loop', '1', false],
    ['auto_loop', 'true', true],
    ['bloom_enabled', 'TRUE', false],
    ['loop_time', '12.5', 12.5],
    ['loop_time', 'abc', 8.5],
    ['camera_auto_rotate_delay', '1500.7', 1500],
    ['default_hdr', ' x.jpg', ' x.jpg'],
  ])('stored %s = %j loads as %j', async (key, text, value) => {
    await setup({}, [], { [key]: text })
    await s.loadSettings()
    expect(s.form[key]).toBe(value)
  })

  it.each([
    // a cleared number box holds null (or, typed over, an empty text): its key's default is stored
    ['loop_time', null, '8.5'],
    ['loop_time', undefined, '8.5'],
    ['background_music_volume', '', '20'],
    ['camera_auto_restore_delay', null, '5000'],
    ['page_scale', Number.NaN, '1'],
    ['loop_time', 0.5, '0.5'],
    ['background_music_volume', 0, '0'],
    ['page_scale', '1.25', '1.25'],
    ['default_hdr', '', ''],
  ])('a form value %s = %j is stored as %j', async (key, value, text) => {
    await setup()
    await s.loadSettings()
    s.form[key] = value
    await s.saveSettings()
    expect(callsOf('set_setting').find((a) => a.key === key).value).toBe(text)
    expect(s.form[key]).toBe(mod.parseSetting(mod.SETTINGS.find((x) => x.key === key).type, text, null))
  })

  it('the first failing read ends the loading, the rest keep their values', async () => {
    await setup({
      get_setting: ({ key }) => {
        if (key === 'page_scale') throw 'locked'
        return { loop_time: '3', bloom_enabled: 'false' }[key] ?? null
      },
    })
    await s.loadSettings()
    expect(s.form.loop_time).toBe(3)
    expect(s.form.bloom_enabled).toBe(true)
    expect(callsOf('get_setting').map((a) => a.key)).toEqual(['loop_time', 'auto_loop', 'page_scale'])
    expect(console.error).toHaveBeenCalledWith('加载设置失败:', 'locked')
    // The screen says so, and a form that is partly defaults is never saved.
    expect([s.loaded.value, s.loading.value, s.loadError.value]).toEqual([false, false, 'locked'])
    await s.saveSettings()
    expect(callsOf('set_setting')).toEqual([])
    expect(ui.notices()).toEqual([['warning', '设置未能读取，未保存任何设置']])
    // A retry that gets through makes the form savable again.
    env.core.handlers.get_setting = () => null
    await s.loadSettings()
    expect([s.loaded.value, s.loadError.value]).toEqual([true, ''])
  })

  it('while the reads wait behind other work the form is busy and saving writes nothing', async () => {
    const waiting = []
    let hold = true
    const stored = { loop_time: '12', auto_loop: 'true' }
    await setup({
      get_setting: ({ key }) => (hold ? new Promise((r) => waiting.push(() => r(stored[key] ?? null))) : stored[key] ?? null),
    })
    const loading = s.loadSettings()
    await vi.waitFor(() => expect(waiting).toHaveLength(1))
    expect([s.loading.value, s.loaded.value]).toEqual([true, false])
    await s.saveSettings()
    expect(callsOf('set_setting')).toEqual([])
    expect(ui.notices()).toEqual([['warning', '设置仍在读取中，请稍候再保存']])
    while (s.loading.value) {
      waiting.shift()?.()
      await new Promise((r) => setTimeout(r, 0))
    }
    await loading
    hold = false
    expect([s.loaded.value, s.form.loop_time, s.form.auto_loop]).toEqual([true, 12, true])
    await s.saveSettings()
    expect(callsOf('set_setting').slice(0, 2)).toEqual([
      { key: 'loop_time', value: '12' },
      { key: 'auto_loop', value: 'true' },
    ])
  })

  it('a load overtaken by a newer one, or by the screen going, writes nothing into the form', async () => {
    let answer = '3'
    const gates = []
    await setup({ get_setting: ({ key }) => (key === 'loop_time' ? new Promise((r) => gates.push(() => r(answer))) : null) })
    const first = s.loadSettings()
    answer = '5'
    const second = s.loadSettings()
    await vi.waitFor(() => expect(gates).toHaveLength(2))
    gates[1]()
    await second
    gates[0]()
    await first
    expect([s.form.loop_time, s.loaded.value, s.loading.value]).toEqual([5, true, false])
    const third = s.loadSettings()
    await vi.waitFor(() => expect(gates).toHaveLength(3))
    s.dispose()
    answer = '9'
    gates[2]()
    await third
    expect(s.form.loop_time).toBe(5)
    expect(callsOf('get_setting').filter((a) => a.key === 'auto_loop')).toHaveLength(1) // the third stopped at its first key
  })

  it('a double press of 保存设置 saves once', async () => {
    await setup()
    await s.loadSettings()
    await Promise.all([s.saveSettings(), s.saveSettings()])
    expect(callsOf('set_setting')).toHaveLength(20)
    expect(ui.notices()).toEqual([['success', '设置已保存']])
  })

  it('a failing write stops the saving and is shown', async () => {
    await setup({
      set_setting: ({ key }) => {
        if (key === 'bloom_enabled') throw '磁盘已满'
      },
    })
    await s.loadSettings()
    await s.saveSettings()
    expect(callsOf('set_setting').map((a) => a.key)).toEqual(['loop_time', 'auto_loop', 'page_scale', 'bloom_enabled'])
    expect(ui.notices()).toEqual([['error', '保存失败: 磁盘已满']])
    expect(s.saving.value).toBe(false)
  })

  it.each([
    ['  /sitepack/.assets/a.png ', '/sitepack/.assets/a.png'],
    [{ file_path: ' /f.png' }, '/f.png'],
    [{ path: '/p.png' }, '/p.png'],
    [{ value: '/v.png' }, '/v.png'],
    [42, ''],
    [null, ''],
  ])('a picker choice %j is the path %j', async (choice, path) => {
    mod = await import('../src/views/admin/useSystemSettings.js')
    expect(mod.pickedPath(choice)).toBe(path)
  })
})

describe('settings page', () => {
  it('a stored value outside a control\'s range is shown within it but stored as it was until edited', async () => {
    const outside = {
      loop_time: '0.2', page_scale: '3', bloom_strength: '-1', background_music_volume: '250',
      camera_auto_rotate_delay: '9000', camera_auto_restore_delay: '500', camera_rotate_speed: '2.2',
    }
    await setup({}, [], outside)
    const { default: Page } = await import('../src/views/admin/SystemSettings.vue')
    const w = mount(Page, { global: { plugins: [ElementPlus] }, attachTo: document.body })
    await vi.waitFor(() => expect(w.vm.settings.loaded.value).toBe(true))
    await flushPromises()
    const boxes = [...document.querySelectorAll('.settings-form .el-input-number input')].map((i) => i.value)
    expect(boxes).toContain('1') // the loop time, shown within 1 … 60
    w.vm.settings.form.auto_loop = true // the one thing the operator changes
    await flushPromises()
    await w.find('.settings-save-btn').trigger('click')
    await vi.waitFor(() => expect(ui.notices().length + document.querySelectorAll('.el-message').length).toBeGreaterThan(0))
    await flushPromises()
    for (const [key, text] of Object.entries(outside)) expect(stored[key], key).toBe(text)
    expect(stored.auto_loop).toBe('true')
    w.unmount()
    document.body.innerHTML = ''
  })
})

describe('video tool status', () => {
  it.each([
    [null, ''],
    [-1, ''],
    ['x', ''],
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [83886080, '80.0 MB'],
    [3221225472, '3.00 GB'],
  ])('size %j reads %j', async (size, text) => {
    mod = await import('../src/views/admin/useSystemSettings.js')
    expect(mod.ffmpegSizeText(size)).toBe(text)
  })

  it.each([
    ['resource_dir', '打包资源目录'],
    ['exe_dir', '程序目录'],
    ['missing', '未找到'],
    ['elsewhere', 'elsewhere'],
    ['', '未知来源'],
  ])('source %j is labelled %s', async (source, label) => {
    mod = await import('../src/views/admin/useSystemSettings.js')
    expect(mod.ffmpegSourceLabel(source)).toBe(label)
  })

  it('reads the status, and a failure reads as not found', async () => {
    await setup()
    await s.refreshFfmpeg()
    expect(s.ffmpeg.value).toEqual({ exists: true, path: '/opt/ffmpeg.exe', source: 'resource_dir', sourceLabel: '打包资源目录', sizeText: '2.0 KB' })
    env.core.handlers.get_ffmpeg_status = () => {
      throw 'no'
    }
    await s.refreshFfmpeg()
    expect(s.ffmpeg.value).toEqual({ exists: false, path: '读取失败', source: 'missing', sourceLabel: '读取失败', sizeText: '' })
    expect(s.refreshingFfmpeg.value).toBe(false)
  })
})

describe('project directory', () => {
  async function withChosen(dir, handlers, answers) {
    await setup(
      {
        'plugin:dialog|open': () => dir,
        migrate_project_directory: () => ({ old_dir_deleted: true }),
        set_project_directory: () => null,
        ...handlers,
      },
      answers,
    )
    await s.loadProjectDir()
    await s.chooseDir()
  }

  it('asks the folder dialog for one folder', async () => {
    await withChosen('/mnt/new')
    expect(callsOf('plugin:dialog|open')).toEqual([{ directory: true, multiple: false, title: '选择项目文件目录' }])
    expect([s.chosenDir.value, s.currentDir.value]).toEqual(['/mnt/new', '/data/sitepack'])
  })

  it.each([
    [['confirm', 'confirm'], { newDir: '/mnt/new', deleteOld: true }, ['项目目录已迁移', '旧目录已删除']],
    [['confirm', 'cancel'], { newDir: '/mnt/new', deleteOld: false }, ['项目目录已迁移']],
    [['confirm', 'close'], { newDir: '/mnt/new', deleteOld: false }, ['项目目录已迁移']],
  ])('migration answered %j sends %j', async (answers, args, notices) => {
    await withChosen('/mnt/new', {}, answers)
    await s.saveDir()
    expect(ui.shown[0][1]).toBe('确认迁移')
    expect(ui.shown[0][2]).toBe(
      '确定要迁移项目文件到新目录吗？\n\n从: /data/sitepack\n到: /mnt/new\n\n此操作会：\n• 复制所有展品文件到新目录\n• 更新数据库中的路径信息\n• 修改项目目录设置',
    )
    expect(callsOf('migrate_project_directory')).toEqual([args])
    expect(ui.notices().map((n) => n[1])).toEqual(notices)
    expect(s.currentDir.value).toBe('/mnt/new')
  })

  it.each([
    [
      { old_dir_deleted: false, old_dir_kept_reason: '应用数据目录和其中的默认项目目录受保护，文件已保留在原处' },
      ['warning', '旧目录未删除: 应用数据目录和其中的默认项目目录受保护，文件已保留在原处'],
    ],
    [{ old_dir_deleted: false }, ['warning', '旧目录未删除: 原因见系统日志']],
    [null, ['warning', '旧目录未删除: 原因见系统日志']],
  ])('a move asked to delete the old folder that kept it (%j) says so', async (result, notice) => {
    await withChosen('/mnt/new', { migrate_project_directory: () => result }, ['confirm', 'confirm'])
    await s.saveDir()
    expect(ui.notices()).toEqual([['success', '项目目录已迁移'], notice])
  })

  it('保存 is busy while the move runs, and a second press meanwhile starts nothing', async () => {
    let finish
    await withChosen('/mnt/new', { migrate_project_directory: () => new Promise((r) => (finish = r)) }, ['confirm', 'cancel'])
    const first = s.saveDir()
    await vi.waitFor(() => expect(finish).toBeTypeOf('function'))
    expect(s.movingDir.value).toBe(true)
    await s.saveDir()
    finish({ old_dir_deleted: false })
    await first
    expect(s.movingDir.value).toBe(false)
    expect(callsOf('migrate_project_directory')).toHaveLength(1)
    expect(ui.shown.filter((x) => x[0] === 'confirm')).toHaveLength(2)
  })

  it('until the current directory is read nothing is moved; a folder chosen meanwhile stays chosen', async () => {
    let answer
    await setup({
      get_project_directory: () => new Promise((r) => (answer = r)),
      'plugin:dialog|open': () => '/mnt/new',
      set_project_directory: () => null,
    })
    const reading = s.loadProjectDir()
    await s.chooseDir()
    await s.saveDir()
    expect(ui.notices()).toEqual([['warning', '当前项目目录未能读取，请重新打开本页后再试']])
    await vi.waitFor(() => expect(answer).toBeTypeOf('function'))
    answer('/data/sitepack')
    await reading
    expect([s.chosenDir.value, s.currentDir.value, s.dirKnown.value]).toEqual(['/mnt/new', '/data/sitepack', true])
  })

  it.each([
    ['cancel', ['set_project_directory'], ['项目目录已保存（未迁移文件）'], '/mnt/new'],
    ['close', [], [], '/data/sitepack'],
  ])('the first box answered %s', async (answer, commands, notices, current) => {
    await withChosen('/mnt/new', {}, [answer])
    env.core.calls.length = 0
    await s.saveDir()
    expect(names()).toEqual(commands)
    expect(ui.notices().map((n) => n[1])).toEqual(notices)
    expect(s.currentDir.value).toBe(current)
  })

  it('clears the path caches after a change, so URLs resolve against the new place', async () => {
    await withChosen('/mnt/new', {}, ['cancel'])
    const client = await import('../src/api/commandClient.js')
    expect(await client.resolveProjectPath('e1/a.png')).toBe('/data/sitepack/e1/a.png')
    env.core.handlers.get_project_directory = () => '/mnt/new'
    await s.saveDir()
    expect(await client.resolveProjectPath('e1/a.png')).toBe('/mnt/new/e1/a.png')
  })

  it.each([
    [null, '', ['warning', '请先选择目录']],
    ['/data/sitepack', '/data/sitepack', ['info', '新目录与当前目录相同']],
  ])('with the dialog answering %j saving only tells', async (answer, chosen, notice) => {
    await withChosen(answer)
    if (!answer) s.chosenDir.value = ''
    await s.saveDir()
    expect(s.chosenDir.value).toBe(chosen)
    expect(ui.notices()).toEqual([notice])
    expect(names()).not.toContain('set_project_directory')
  })

  it('a failing command is shown', async () => {
    await withChosen('/mnt/new', { set_project_directory: () => {
      throw '目录不可写'
    } }, ['cancel'])
    await s.saveDir()
    expect(ui.notices()).toEqual([['error', '保存失败: 目录不可写']])
    expect(s.currentDir.value).toBe('/data/sitepack')
  })
})

describe('picture previews', () => {
  it('a quick second choice shows only the second picture and frees the first', async () => {
    mod = await import('../src/views/admin/useSystemSettings.js')
    const gates = {}
    const made = {}
    const toUrl = (path) =>
      new Promise((r) => (gates[path] = () => r((made[path] = URL.createObjectURL(new Blob([path]))))))
    const p = mod.createPicturePreview('抬头图像', { toUrl, loadImage: async () => {} })
    const first = p.update('/a.png')
    const second = p.update('/b.png')
    gates['/b.png']()
    await second
    gates['/a.png']()
    await first
    expect(p.url.value).toBe(made['/b.png'])
    expect(globalThis.__testBlobs.has(made['/a.png'])).toBe(false)
    const shownUrl = p.url.value
    await p.update('')
    expect(p.url.value).toBe('')
    expect(globalThis.__testBlobs.has(shownUrl)).toBe(false)
  })

  it('a picture that does not load leaves the preview empty and is logged', async () => {
    mod = await import('../src/views/admin/useSystemSettings.js')
    const p = mod.createPicturePreview('联系我们图片', {
      toUrl: async (x) => x,
      loadImage: async (url) => {
        throw new Error(`图片预览失败: ${url}`)
      },
    })
    await p.update('/broken.png')
    expect(p.url.value).toBe('')
    expect(console.warn).toHaveBeenCalledWith('联系我们图片预览加载失败:', '/broken.png', expect.any(Error))
  })
})
