import { describe, it, expect, afterEach, vi } from 'vitest'
import { createFakeCore } from '../src/bridge/fakeCore.js'
import { invoke, binaryArgsBody, PIECE_BYTES, convertFileSrc, isMediaPath, mediaBase, isShellPresent, setTransport, open, save, readFile, appDataDir } from '../src/bridge/index.js'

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

  it.each([
    ['a typed array', { fileData: new Uint8Array([1, 2, 255]), originalName: '模型.glb', name: null },
      '{"fileData":[],"originalName":"模型.glb","name":null}', [[12, [1, 2, 255]]]],
    ['a view into a larger buffer', { data: new Uint8Array([9, 8, 7, 6]).subarray(1, 3) }, '{"data":[]}', [[8, [8, 7]]]],
    ['a Blob and an ArrayBuffer after a key that is not ASCII',
      { 'ключ"': new Blob([new Uint8Array([5])]), b: new Uint8Array([4, 3]).buffer, n: 1 },
      '{"ключ\\"":[],"b":[],"n":1}', [[14, [5]], [21, [4, 3]]]],
  ])('sends bytes among the arguments beside their JSON text (%s)', async (_, args, text, parts) => {
    const f = recordingFetch(200, 'null')
    setTransport(f.fn)
    await invoke('upload_asset', args)
    const { headers, body } = f.calls[0].init
    const all = body
    const json = new TextEncoder().encode(text)
    expect(headers['Content-Type']).toBe(
      `application/x-lmv-args; json=${json.length}; binary=${parts.map(([at, b]) => `${at}:${b.length}`).join(',')}`,
    )
    expect(new TextDecoder().decode(all.subarray(0, json.length))).toBe(text)
    for (const [at] of parts) expect(new TextDecoder().decode(json.subarray(at, at + 2))).toBe('[]')
    expect(Array.from(all.subarray(json.length))).toEqual(parts.flatMap(([, b]) => b))
  })

  it('sends arguments without bytes as plain JSON, and the fake core reads both forms alike', async () => {
    expect(await binaryArgsBody({ a: [1, 2], b: 'x' })).toBeNull()
    expect(await binaryArgsBody(new Uint8Array([1]))).toBeNull()
    const core = createFakeCore({ upload_asset: (a) => ({ bytes: Array.from(a.fileData), name: a.originalName }) })
    setTransport(core.fetch)
    await expect(invoke('upload_asset', { fileData: new File([new Uint8Array([3, 4])], 'a.glb'), originalName: 'a.glb' }))
      .resolves.toEqual({ bytes: [3, 4], name: 'a.glb' })
  })

  it('sends a large byte value ahead in pieces that the call then names', async () => {
    const big = new Uint8Array(PIECE_BYTES * 2 + 5)
    for (let i = 0; i < big.length; i += 4099) big[i] = i % 251
    const f = recordingFetch(200, 'null')
    setTransport(f.fn)
    await invoke('upload_asset', { fileData: new File([big], 'big.glb'), originalName: 'big.glb' })
    const types = f.calls.map((c) => c.init.headers['Content-Type'])
    const id = types[0].match(/id=([0-9a-f]+)/)[1]
    expect(types).toEqual([
      `application/x-lmv-piece; id=${id}; offset=0; total=${big.length}`,
      `application/x-lmv-piece; id=${id}; offset=${PIECE_BYTES}; total=${big.length}`,
      `application/x-lmv-piece; id=${id}; offset=${PIECE_BYTES * 2}; total=${big.length}`,
      `application/x-lmv-args; json=40; binary=12:${big.length}:${id}`,
    ])
    expect(new TextDecoder().decode(f.calls[3].init.body)).toBe('{"fileData":[],"originalName":"big.glb"}')
    const core = createFakeCore({
      upload_asset: (a) => a.fileData.length === big.length && a.fileData.every((b, i) => b === big[i]),
    })
    setTransport(core.fetch)
    await expect(invoke('upload_asset', { fileData: big, originalName: 'big.glb' })).resolves.toBe(true)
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
