import { describe, it, expect, beforeEach } from 'vitest'
import { loadWithCore, quietConsole } from './helpers.js'

const WIN_DATA = 'C:\\Users\\op\\AppData\\Roaming\\com.wepo.lmv'
const POSIX_DATA = '/home/op/.local/share/com.wepo.lmv'

let client
beforeEach(async () => {
  quietConsole()
  ;({ client } = await loadWithCore({}))
})

describe('toForwardSlashes', () => {
  it.each([
    ['D:\\data\\sitepack\\e1\\a.png', 'D:/data/sitepack/e1/a.png'],
    ['\\\\server\\share\\x', '//server/share/x'],
    ['/already/forward', '/already/forward'],
  ])('%s', (input, out) => expect(client.toForwardSlashes(input)).toBe(out))
})

describe('isAbsolutePath', () => {
  it.each([
    // Windows forms are absolute on every host
    ['C:\\x\\a.png', true],
    ['c:/x/a.png', true],
    ['\\\\server\\share\\a.png', true],
    ['//server/share/a.png', true],
    ['C:', false],
    ['C:relative', false],
    ['\\single\\lead', false],
    // POSIX host paths are absolute; only the media-tree short form is not
    ['/home/op/a.png', true],
    ['/sitepack/e1/a.png', false],
    ['/sitepackages/a.png', true],
    ['/sitepack', true],
    ['sitepack/e1/a.png', false],
    ['e1/a.png', false],
    ['', false],
  ])('%s → %s', (input, out) => expect(client.isAbsolutePath(input)).toBe(out))
})

describe('toSitepackPath', () => {
  it.each([
    ['D:\\data\\sitepack\\e1\\model.glb', '/sitepack/e1/model.glb'],
    ['D:/data/sitepack/e1/sub/a.png', '/sitepack/e1/sub/a.png'],
    ['\\\\srv\\share\\sitepack\\e1\\a.png', '/sitepack/e1/a.png'],
    ['sitepack/e1/a.png', '/sitepack/e1/a.png'],
    ['/sitepack/e1/a.png', '/sitepack/e1/a.png'],
    ['D:\\data\\models\\a.glb', 'D:\\data\\models\\a.glb'],
    ['D:\\data\\Sitepack\\e1\\a.png', 'D:\\data\\Sitepack\\e1\\a.png'],
    ['D:\\data\\mysitepack\\e1\\a.png', 'D:\\data\\mysitepack\\e1\\a.png'],
    [`${POSIX_DATA}/sitepack/e1/model.glb`, '/sitepack/e1/model.glb'],
    ['/media/usb/sitepack/sitepack/a.png', '/sitepack/sitepack/a.png'],
    ['/home/op/models/a.glb', '/home/op/models/a.glb'],
    ['e1/sitepack/a.png', 'e1/sitepack/a.png'],
    ['', ''],
    [null, null],
  ])('%s → %s', (input, out) => expect(client.toSitepackPath(input)).toBe(out))
})

describe('resolveProjectPath', () => {
  it.each([
    ['D:\\proj\\', '/sitepack/e1/a.png', 'D:/proj/sitepack/e1/a.png'],
    ['D:\\proj', 'e1\\a.png', 'D:/proj/e1/a.png'],
    ['D:\\proj', 'C:\\other\\a.png', 'C:/other/a.png'],
    ['/srv/lmv/project', '/sitepack/e1/a.png', '/srv/lmv/project/sitepack/e1/a.png'],
    ['/srv/lmv/project/', 'e1/a.png', '/srv/lmv/project/e1/a.png'],
    ['/srv/lmv/project', '/home/op/a.png', '/home/op/a.png'],
    ['/srv/lmv/project', '', ''],
  ])('dir %s, %s → %s', async (dir, input, out) => {
    ;({ client } = await loadWithCore({ get_project_directory: () => dir }))
    await expect(client.resolveProjectPath(input)).resolves.toBe(out)
  })

  it('asks for the project directory once and forgets it on clearPathCaches', async () => {
    const { client: c, core } = await loadWithCore({ get_project_directory: () => '/p' })
    await c.resolveProjectPath('a')
    await c.resolveProjectPath('b')
    expect(core.names()).toEqual(['get_project_directory'])
    c.clearPathCaches()
    await c.resolveProjectPath('c')
    expect(core.names()).toEqual(['get_project_directory', 'get_project_directory'])
  })
})

describe('toAssetUrl', () => {
  const cases = [
    // [data dir, project dir, input, path handed to the asset protocol]
    [POSIX_DATA, '/srv/p', '/sitepack/e1/a b.png', `${POSIX_DATA}/sitepack/e1/a b.png`],
    [POSIX_DATA, '/srv/p', 'sitepack/e1/a.png', `${POSIX_DATA}/sitepack/e1/a.png`],
    [POSIX_DATA, '/srv/p', '/mnt/media/clip.mp4', '/mnt/media/clip.mp4'],
    [POSIX_DATA, '/srv/p', 'e1/a.png', '/srv/p/e1/a.png'],
    [WIN_DATA, 'D:\\proj', 'D:\\media\\clip.mp4', 'D:\\media\\clip.mp4'],
    [WIN_DATA, 'D:\\proj', '\\\\srv\\share\\a.png', '//srv/share/a.png'],
    [WIN_DATA, 'D:\\proj', 'e1\\a.png', 'D:/proj/e1/a.png'],
  ]
  it.each(cases)('data %s, project %s: %s', async (data, proj, input, filePath) => {
    const { client: c, bridge } = await loadWithCore({
      'plugin:path|resolve_directory': () => data,
      get_project_directory: () => proj,
    })
    await expect(c.toAssetUrl(input)).resolves.toBe(bridge.convertFileSrc(filePath))
  })

  it.each(['http://x/a.png', 'https://x/a.png', 'data:image/png;base64,AA', 'asset://localhost/a.png'])(
    'passes the URL %s through without asking the core',
    async (url) => {
      const { client: c, core } = await loadWithCore({})
      await expect(c.toAssetUrl(url)).resolves.toBe(url)
      expect(core.calls).toHaveLength(0)
    },
  )
})

describe('toFileUrl', () => {
  it.each([
    ['', ''],
    ['http://x/a.png', 'http://x/a.png'],
    ['file:///tmp/a.png', 'file:///tmp/a.png'],
    ['/tmp/a.png', 'asset://localhost/tmp/a.png'],
    ['\\\\srv\\a.png', 'asset://localhost/srv/a.png'],
    ['C:\\x\\a.png', 'asset://localhost/C%3A%5Cx%5Ca.png'],
  ])('%s → %s', (input, out) => expect(client.toFileUrl(input)).toBe(out))
})

describe('getImageBlobUrl: the file it reads', () => {
  it.each([
    [POSIX_DATA, '/srv/p', '/sitepack/e1/a.png', `${POSIX_DATA}/sitepack/e1/a.png`],
    [POSIX_DATA, '/srv/p', 'sitepack/e1/a.png', `${POSIX_DATA}/sitepack/e1/a.png`],
    [POSIX_DATA, '/srv/p', '/home/op/pic.jpg', '/home/op/pic.jpg'],
    [POSIX_DATA, '/srv/p', 'e1/a.png', '/srv/p/e1/a.png'],
    [WIN_DATA, 'D:\\proj', '/sitepack/e1/a.png', `${WIN_DATA}\\sitepack\\e1\\a.png`],
    [WIN_DATA, 'D:\\proj', 'D:/pics/a.png', 'D:\\pics\\a.png'],
    [WIN_DATA, 'D:\\proj', 'e1/a.png', 'D:\\proj\\e1\\a.png'],
  ])('data %s, project %s: %s reads %s', async (data, proj, input, readPath) => {
    const read = []
    const { client: c } = await loadWithCore({
      'plugin:path|resolve_directory': () => data,
      get_project_directory: () => proj,
      'plugin:fs|read_file': ({ path }) => {
        read.push(path)
        return [1, 2, 3]
      },
    })
    const url = await c.getImageBlobUrl(input)
    expect(url.startsWith('blob:')).toBe(true)
    expect(read).toEqual([readPath])
  })
})
