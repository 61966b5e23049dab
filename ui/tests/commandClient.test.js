import { describe, it, expect, beforeEach, vi } from 'vitest'
import { loadWithCore, quietConsole } from './helpers.js'

beforeEach(() => quietConsole())

describe('saveExhibit', () => {
  const full = {
    id: 7,
    project_name: '龙门',
    display_name: '不发送',
    description: '说明',
    preview_path: 'D:\\data\\sitepack\\e1\\preview.png',
    model_path: '/home/op/.local/share/com.wepo.lmv/sitepack/e1/model.glb',
    video_path: 'sitepack/e1/v.mp4',
    item_type: 'vd',
    audio_path: '/sitepack/e1/a.mp3',
    config_json: '{"a":1}',
    sort_order: 3,
    is_default: 1,
    is_enabled: 0,
    folder_name: 'exhibit_abc',
    created_at: '2024-01-01',
    updated_at: '2024-01-02',
  }

  it('sends the thirteen keys in order, paths in the stored form', async () => {
    const { client, core } = await loadWithCore({ save_exhibit: () => 7 })
    await expect(client.saveExhibit(full)).resolves.toBe(7)
    const item = core.calls[0].args.item
    expect(Object.keys(item)).toEqual([
      'id', 'project_name', 'description', 'preview_path', 'model_path', 'video_path',
      'item_type', 'audio_path', 'config_json', 'sort_order', 'is_default', 'is_enabled', 'folder_name',
    ])
    expect(item).toEqual({
      id: 7,
      project_name: '龙门',
      description: '说明',
      preview_path: '/sitepack/e1/preview.png',
      model_path: '/sitepack/e1/model.glb',
      video_path: '/sitepack/e1/v.mp4',
      item_type: 'vd',
      audio_path: '/sitepack/e1/a.mp3',
      config_json: '{"a":1}',
      sort_order: 3,
      is_default: 1,
      is_enabled: 0,
      folder_name: 'exhibit_abc',
    })
  })

  it.each([
    ['an empty object', {}, { id: null, project_name: '', description: null, item_type: 'm3d', sort_order: 0, is_default: 0, is_enabled: 1, preview_path: null }],
    ['is_enabled 0 kept', { is_enabled: 0 }, { is_enabled: 0 }],
    ['empty texts', { description: '', preview_path: '', config_json: '', folder_name: '' }, { description: null, preview_path: null, config_json: null, folder_name: null }],
    ['an unknown absolute path kept', { model_path: '/opt/models/a.glb' }, { model_path: '/opt/models/a.glb' }],
  ])('substitutes for %s', async (_, input, expected) => {
    const { client, core } = await loadWithCore({ save_exhibit: () => 1 })
    await client.saveExhibit(input)
    expect(core.calls[0].args.item).toMatchObject(expected)
  })

  it('passes the command error text on unchanged', async () => {
    const { client } = await loadWithCore({
      save_exhibit: () => {
        throw 'UNIQUE constraint failed: exhibits.project_name'
      },
    })
    await expect(client.saveExhibit({ project_name: 'x' })).rejects.toBe('UNIQUE constraint failed: exhibits.project_name')
  })
})

describe('command arguments', () => {
  it.each([
    ['listAssets with empty filters', (c) => c.listAssets('', ''), 'list_assets', { assetType: null, search: null }],
    ['listAssets with filters', (c) => c.listAssets('model', '龙'), 'list_assets', { assetType: 'model', search: '龙' }],
    ['uploadAssetFromPath', (c) => c.uploadAssetFromPath('/tmp/a.glb'), 'upload_asset_from_path', { sourcePath: '/tmp/a.glb', name: null, tags: null }],
    ['getProjectFileInfo', (c) => c.getProjectFileInfo('D:\\d\\sitepack\\e1\\a.png'), 'get_project_file_info', { filePath: '/sitepack/e1/a.png' }],
    ['getExhibitConfig', (c) => c.getExhibitConfig(4), 'get_exhibit_config', { exhibitId: 4 }],
    ['setSetting', (c) => c.setSetting('loop_time', '8.5'), 'set_setting', { key: 'loop_time', value: '8.5' }],
    ['setFullscreen', (c) => c.setFullscreen(true), 'set_fullscreen', { fullscreen: true }],
    ['deleteAsset', (c) => c.deleteAsset(9), 'delete_asset', { id: 9 }],
  ])('%s', async (_, call, cmd, args) => {
    const { client, core } = await loadWithCore({ [cmd]: () => null })
    await call(client)
    expect(core.calls).toEqual([{ cmd, args }])
  })
})

describe('toAssetUrl cache', () => {
  it('resolves concurrent requests for one path once', async () => {
    let release
    const gate = new Promise((r) => (release = r))
    const { client, core } = await loadWithCore({
      'plugin:path|resolve_directory': async () => {
        await gate
        return '/data'
      },
    })
    const a = client.toAssetUrl('/sitepack/e1/a.png')
    const b = client.toAssetUrl('/sitepack/e1/a.png')
    release()
    expect(await a).toBe('asset://localhost/data/sitepack/e1/a.png')
    expect(await b).toBe(await a)
    expect(core.names()).toEqual(['plugin:path|resolve_directory'])
  })

  it('tries again after a failed resolution', async () => {
    let fail = true
    const { client } = await loadWithCore({
      'plugin:path|resolve_directory': () => {
        if (fail) throw '无法确定应用数据目录'
        return '/data'
      },
    })
    await expect(client.toAssetUrl('/sitepack/a.png')).rejects.toBe('无法确定应用数据目录')
    fail = false
    await expect(client.toAssetUrl('/sitepack/a.png')).resolves.toBe('asset://localhost/data/sitepack/a.png')
  })

  it('clearPathCaches forgets cached URLs and both directories', async () => {
    let dir = '/old'
    const { client, core } = await loadWithCore({ 'plugin:path|resolve_directory': () => dir, get_project_directory: () => dir + '/p' })
    expect(await client.toAssetUrl('/sitepack/a.png')).toBe('asset://localhost/old/sitepack/a.png')
    expect(await client.toAssetUrl('e/b.png')).toBe('asset://localhost/old/p/e/b.png')
    dir = '/new'
    client.clearPathCaches()
    expect(await client.toAssetUrl('/sitepack/a.png')).toBe('asset://localhost/new/sitepack/a.png')
    expect(await client.toAssetUrl('e/b.png')).toBe('asset://localhost/new/p/e/b.png')
    expect(core.names().filter((n) => n === 'get_project_directory')).toHaveLength(2)
  })
})

describe('getImageBlobUrl', () => {
  const core = {
    'plugin:path|resolve_directory': () => '/data',
    'plugin:fs|read_file': ({ path }) => {
      if (path.includes('missing')) throw '文件不存在'
      return [1, 2, 3]
    },
  }
  it.each([
    ['/p/a.PNG', 'image/png'],
    ['/p/a.jpeg', 'image/jpeg'],
    ['/p/a.webp', 'image/webp'],
    ['/p/a.gif', 'image/gif'],
    ['/p/a.bmp', 'image/jpeg'],
  ])('%s becomes a Blob of type %s', async (path, type) => {
    const { client } = await loadWithCore(core)
    const url = await client.getImageBlobUrl(path)
    expect(globalThis.__testBlobs.get(url).type).toBe(type)
  })

  it.each(['/p/missing.png', 'blob:x/1', 'http://h/a.png', 'data:image/png;base64,AA', ''])(
    'returns %s itself when it is a URL or unreadable',
    async (path) => {
      const { client } = await loadWithCore(core)
      await expect(client.getImageBlobUrl(path)).resolves.toBe(path)
    },
  )
})

describe('exportFullPackage', () => {
  it('returns null and invokes nothing when the dialog is cancelled', async () => {
    const { client, core } = await loadWithCore({ 'plugin:dialog|save': () => null })
    await expect(client.exportFullPackage()).resolves.toBeNull()
    expect(core.names()).toEqual(['plugin:dialog|save'])
  })

  it('offers both filters and a dated default name, then exports to the chosen path', async () => {
    vi.useFakeTimers({ now: new Date('2025-03-04T23:30:00-05:00') })
    try {
      const { client, core } = await loadWithCore({
        'plugin:dialog|save': () => '/tmp/out.lmvp',
        export_full_package_cmd: () => ({ ok: true }),
      })
      await expect(client.exportFullPackage()).resolves.toEqual({ ok: true })
      expect(core.calls[0].args).toEqual({
        filters: [
          { name: 'LMVPackage', extensions: ['lmvp'] },
          { name: 'ZIP', extensions: ['zip'] },
        ],
        defaultPath: 'lmv-package-2025-03-05.lmvp',
      })
      expect(core.calls[1]).toEqual({ cmd: 'export_full_package_cmd', args: { outputPath: '/tmp/out.lmvp' } })
    } finally {
      vi.useRealTimers()
    }
  })
})

describe('cleanInvalidExhibits', () => {
  it('deletes no record when every folder exists', async () => {
    const { client, core } = await loadWithCore({ check_exhibit_files: () => [[1, 'a', true], [2, 'b', true]] })
    await expect(client.cleanInvalidExhibits()).resolves.toBe(0)
    expect(core.names()).toEqual(['check_exhibit_files'])
  })

  it('deletes the missing ones in order and counts them', async () => {
    const { client, core } = await loadWithCore({
      check_exhibit_files: () => [[1, 'a', false], [2, 'b', true], [3, 'c', false]],
      delete_exhibit: () => null,
    })
    await expect(client.cleanInvalidExhibits()).resolves.toBe(2)
    expect(core.calls.slice(1)).toEqual([
      { cmd: 'delete_exhibit', args: { id: 1 } },
      { cmd: 'delete_exhibit', args: { id: 3 } },
    ])
  })

  it('stops at a failing deletion and rejects with its text', async () => {
    const { client, core } = await loadWithCore({
      check_exhibit_files: () => [[1, 'a', false], [3, 'c', false]],
      delete_exhibit: ({ id }) => {
        if (id === 1) throw '删除文件夹失败: busy'
      },
    })
    await expect(client.cleanInvalidExhibits()).rejects.toBe('删除文件夹失败: busy')
    expect(core.names()).toEqual(['check_exhibit_files', 'delete_exhibit'])
  })
})

describe('outside the application window', () => {
  it('every command function rejects', async () => {
    vi.resetModules()
    const bridge = await import('../src/bridge/index.js')
    bridge.setTransport(async () => {
      throw new TypeError('Failed to fetch')
    })
    const client = await import('../src/api/commandClient.js')
    await expect(client.getExhibits()).rejects.toThrow()
  })
})
