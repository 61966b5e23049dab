import { describe, it, expect, afterEach, vi } from 'vitest'
import { invoke, convertFileSrc, isMediaPath, mediaBase, isShellPresent, setTransport, open, save, readFile, appDataDir } from '../src/bridge/index.js'

function recordingFetch(status, body, headers = { 'Content-Type': 'application/json' }) {
  const calls = []
  const fn = async (url, init) => {
    calls.push({ url, init })
    return new Response(body, { status, headers })
  }
  return { fn, calls }
}

afterEach(() => {
  setTransport(null)
  delete window.__LMV__
})

describe('invoke over the ipc: carrier', () => {
  it('posts the JSON argument object to ipc://localhost/<command> and resolves with the result', async () => {
    const f = recordingFetch(200, JSON.stringify({ id: 3, name: '展品' }))
    setTransport(f.fn)
    await expect(invoke('get_exhibit_config', { exhibitId: 3 })).resolves.toEqual({ id: 3, name: '展品' })
    expect(f.calls[0].url).toBe('ipc://localhost/get_exhibit_config')
    expect(f.calls[0].init.method).toBe('POST')
    expect(f.calls[0].init.headers['Content-Type']).toBe('application/json')
    expect(JSON.parse(f.calls[0].init.body)).toEqual({ exhibitId: 3 })
  })

  it('sends {} when there are no arguments and reads an empty body as null', async () => {
    const f = recordingFetch(200, '')
    setTransport(f.fn)
    await expect(invoke('init_app')).resolves.toBeNull()
    expect(f.calls[0].init.body).toBe('{}')
  })

  it('percent-encodes built-in command names', async () => {
    const f = recordingFetch(200, 'null')
    setTransport(f.fn)
    await open({ multiple: true, title: '选择文件' })
    await save({ defaultPath: 'a.lmvp' })
    expect(f.calls.map((c) => c.url)).toEqual([
      'ipc://localhost/plugin%3Adialog%7Copen',
      'ipc://localhost/plugin%3Adialog%7Csave',
    ])
    expect(JSON.parse(f.calls[0].init.body)).toEqual({ multiple: true, title: '选择文件' })
  })

  it.each([
    ['a JSON string body', 400, JSON.stringify('展品不存在'), '展品不存在'],
    ['a non-JSON body', 500, 'plain failure', 'plain failure'],
    ['a JSON non-string body', 500, '{"x":1}', '{"x":1}'],
    ['an empty body', 403, '', '403'],
  ])('rejects a non-2xx answer with the plain error text (%s)', async (_, status, body, text) => {
    setTransport(recordingFetch(status, body).fn)
    await expect(invoke('set_exhibit_enabled', { id: 1, enabled: true })).rejects.toBe(text)
  })

  it('passes a failure of the carrier itself on', async () => {
    setTransport(async () => {
      throw new TypeError('Failed to fetch')
    })
    await expect(invoke('get_exhibits')).rejects.toThrow('Failed to fetch')
  })

  it('sends a byte buffer as a raw body', async () => {
    const f = recordingFetch(200, '7')
    setTransport(f.fn)
    const bytes = new Uint8Array([1, 2, 255])
    await expect(invoke('upload_asset', bytes)).resolves.toBe(7)
    expect(f.calls[0].init.body).toBe(bytes)
    expect(f.calls[0].init.headers['Content-Type']).toBe('application/octet-stream')
  })

  it('readFile accepts a byte list or a raw octet-stream answer', async () => {
    setTransport(recordingFetch(200, '[137,80,78,71]').fn)
    await expect(readFile('/x.png')).resolves.toEqual(new Uint8Array([137, 80, 78, 71]))
    setTransport(recordingFetch(200, new Uint8Array([9, 8]), { 'Content-Type': 'application/octet-stream' }).fn)
    await expect(readFile('/x.png')).resolves.toEqual(new Uint8Array([9, 8]))
  })

  it('asks the path resolver for the application data directory', async () => {
    const f = recordingFetch(200, JSON.stringify('/home/u/.local/share/com.wepo.lmv'))
    setTransport(f.fn)
    await expect(appDataDir()).resolves.toBe('/home/u/.local/share/com.wepo.lmv')
    expect(f.calls[0].url).toBe('ipc://localhost/plugin%3Apath%7Cresolve_directory')
  })
})

describe('convertFileSrc', () => {
  it.each([
    ['/home/u/.local/share/com.wepo.lmv/sitepack/e1/model.glb', 'asset://localhost/home/u/.local/share/com.wepo.lmv/sitepack/e1/model.glb'],
    ['/tmp/a b/播放 #1.png', 'asset://localhost/tmp/a%20b/%E6%92%AD%E6%94%BE%20%231.png'],
    ['/x/100%.jpg', 'asset://localhost/x/100%25.jpg'],
    ['C:/data/sitepack/e1/a.png', 'asset://localhost/C%3A/data/sitepack/e1/a.png'],
    ['D:\\proj\\a.png', 'asset://localhost/D%3A%5Cproj%5Ca.png'],
  ])('%s', (path, url) => {
    expect(convertFileSrc(path)).toBe(url)
  })

  describe('video and audio inside the window', () => {
    const base = 'http://127.0.0.1:41234/0f3a9c'
    afterEach(() => delete window.__LMV__)

    it.each([
      ['/srv/sitepack/e1/片头 1.MP4', `${base}/srv/sitepack/e1/%E7%89%87%E5%A4%B4%201.MP4`],
      ['/srv/a.webm', `${base}/srv/a.webm`],
      ['/srv/a.mov', `${base}/srv/a.mov`],
      ['/srv/a.mkv', `${base}/srv/a.mkv`],
      ['/srv/music/bg.mp3', `${base}/srv/music/bg.mp3`],
      ['/srv/music/bg.ogg', `${base}/srv/music/bg.ogg`],
      ['/srv/music/bg.wav', `${base}/srv/music/bg.wav`],
      // Models and pictures stay on the asset scheme: fetch and img read it.
      ['/srv/e1/model.glb', 'asset://localhost/srv/e1/model.glb'],
      ['/srv/e1/mp4.png', 'asset://localhost/srv/e1/mp4.png'],
      ['/srv/e1/mp4', 'asset://localhost/srv/e1/mp4'],
    ])('%s', (path, url) => {
      window.__LMV__ = { shell: true, media: base }
      expect(convertFileSrc(path)).toBe(url)
    })

    it('keeps the asset scheme without a media origin, or with one that is not loopback', () => {
      for (const media of [undefined, '', 'http://evil.example:80/abc', 'http://127.0.0.1:1/x y', 42]) {
        window.__LMV__ = { shell: true, media }
        expect(mediaBase()).toBe(null)
        expect(convertFileSrc('/srv/a.mp4')).toBe('asset://localhost/srv/a.mp4')
      }
    })

    it('leaves another protocol alone', () => {
      window.__LMV__ = { shell: true, media: base }
      expect(convertFileSrc('/srv/a.mp4', 'stream')).toBe('stream://localhost/srv/a.mp4')
    })
  })
})

describe('isMediaPath', () => {
  it.each([
    ['a.mp4', true], ['A.MoV', true], ['x/y.webm?t=1', true], ['C:\\v\\b.m4a', true], ['/d.x/flac', false],
    ['.mp4', false], ['clip.mp4.glb', false], ['', false], [null, false],
  ])('%s → %s', (path, media) => expect(isMediaPath(path)).toBe(media))
})

describe('isShellPresent', () => {
  it('is false in a plain browser page', () => {
    expect(isShellPresent()).toBe(false)
  })
  it('is true when the window injected its marker', () => {
    window.__LMV__ = { shell: true }
    expect(isShellPresent()).toBe(true)
  })
  it('is true on the app: origin', () => {
    vi.stubGlobal('location', { protocol: 'app:' })
    try {
      expect(isShellPresent()).toBe(true)
    } finally {
      vi.unstubAllGlobals()
    }
  })
})
