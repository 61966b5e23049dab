import { describe, test, expect, vi, beforeEach, afterEach } from 'vitest'
import {
  Scene,
  Texture,
  MeshStandardMaterial,
  MeshPhysicalMaterial,
  MeshBasicMaterial,
  MeshLambertMaterial,
  MeshPhongMaterial,
  Mesh,
  BoxGeometry,
  Group,
  DoubleSide,
  BufferGeometry,
  BufferAttribute,
  InterleavedBuffer,
  InterleavedBufferAttribute,
} from 'three'
import { useModelLoader, modelFilePath, releaseModel, prepareModel, uploadTextures } from '../../src/three/useModelLoader.js'
import { makeBoxGlb, makeBoxGltf, makeBoxObj, makeBoxFbx, fakeGltfLoader, fakeModelLoaders, parseGlb } from './fixtures.js'
import { modelFormat, externalResources, separateFilesMessage, NOTHING_TO_SHOW_MESSAGE, SingleFileGltfLoader, fetchBytes, createModelLoaders, asLoadedModel } from '../../src/three/modelFormats.js'

const glb = makeBoxGlb()
const urls = ['a.glb', 'b.glb', 'c.glb', 'd.glb', 'e.glb']

function setup(files = Object.fromEntries(urls.map((u) => [u, glb])), options = {}) {
  const scene = new Scene()
  const fake = fakeGltfLoader(files)
  const loader = useModelLoader(scene, { loader: fake, ...options })
  return { scene, fake, loader }
}

const meshOf = (model) => {
  let mesh = null
  model.traverse((o) => {
    if (o.isMesh && !mesh) mesh = o
  })
  return mesh
}

// Buffers handed back with ArrayBuffer.prototype.transfer, which detaches them as the engine
// does; Node 20 has no transfer of its own, so a stand-in moves the bytes away the same way.
function watchReleases() {
  const own = Object.getOwnPropertyDescriptor(ArrayBuffer.prototype, 'transfer')
  const released = []
  Object.defineProperty(ArrayBuffer.prototype, 'transfer', {
    configurable: true,
    writable: true,
    value(length = this.byteLength) {
      released.push(this)
      return structuredClone(this, { transfer: [this] }).slice(0, length)
    },
  })
  const restore = () => (own ? Object.defineProperty(ArrayBuffer.prototype, 'transfer', own) : delete ArrayBuffer.prototype.transfer)
  return { released, restore }
}

/** Every attribute of the model's meshes still holds all of its values. */
function vertexDataIntact(model) {
  const attributes = []
  model.traverse((o) => {
    if (o.isMesh) attributes.push(o.geometry.index, ...Object.values(o.geometry.attributes))
  })
  return attributes.filter(Boolean).every((a) => a.array.length === a.count * a.itemSize && a.count > 0)
}

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

describe('file path behind a model URL', () => {
  test.each([
    ['asset://localhost/home/u/%E6%A8%A1%E5%9E%8B.glb', '/home/u/模型.glb'],
    ['asset://localhost/%2Fhome%2Fu%2Fa%20b.glb', '/home/u/a b.glb'],
    ['asset://localhost/C%3A/data/%E5%B1%95%E5%93%81.glb', 'C:\\data\\展品.glb'],
    ['http://asset.localhost/C%3A%2Fdata%2Fx.glb', 'C:\\data\\x.glb'],
    ['https://asset.localhost/%2FD%3A%2Fx.glb', 'D:\\x.glb'],
    ['D:/sitepack/e1/model.glb', 'D:\\sitepack\\e1\\model.glb'],
    ['\\\\server\\share\\m.glb', '\\\\server\\share\\m.glb'],
  ])('%s → %s', (input, expected) => {
    expect(modelFilePath(input)).toBe(expected)
  })
})

describe('loading', () => {
  test('an empty path yields null and loads nothing', async () => {
    const { loader, fake } = setup()
    expect(await loader.load('')).toBeNull()
    expect(await loader.load(null)).toBeNull()
    expect(fake.fetches.size).toBe(0)
  })

  test('two loads of one path before the first settles share one fetch and one object', async () => {
    const { loader, fake, scene } = setup()
    const onLoad = vi.fn()
    const release = fake.hold('a.glb')
    const first = loader.load('a.glb', { onLoad })
    const second = loader.load('a.glb', { onLoad })
    expect(loader.pendingLoads.size).toBe(1)
    release()
    const [m1, m2] = await Promise.all([first, second])
    expect(m1).toBe(m2)
    expect(fake.fetches.get('a.glb')).toBe(1)
    expect(onLoad).toHaveBeenCalledTimes(1)
    expect(loader.pendingLoads.size).toBe(0)
    expect(m1.parent).toBe(scene)
    expect(m1.visible).toBe(false)
    expect(m1.userData.cachePath).toBe('a.glb')
  })

  test('a failed load leaves nothing pending or cached; the next call tries again', async () => {
    const { loader, fake } = setup({})
    await expect(loader.load('missing.glb')).rejects.toThrow('refused: missing.glb')
    expect(loader.pendingLoads.size).toBe(0)
    expect(loader.cache.size).toBe(0)
    fake.files['missing.glb'] = glb
    const model = await loader.load('missing.glb')
    expect(model).toBeTruthy()
    expect(fake.fetches.get('missing.glb')).toBe(2)
  })

  test('a cache hit re-attaches a detached model, keeps its visibility and skips onLoad and the upload', async () => {
    const upload = vi.fn()
    const { loader, scene, fake } = setup(undefined, { upload })
    const model = await loader.load('a.glb')
    expect(upload.mock.calls).toEqual([[model]])
    scene.remove(model)
    model.visible = true
    const onLoad = vi.fn()
    expect(await loader.load('a.glb', { onLoad })).toBe(model)
    expect(model.parent).toBe(scene)
    expect(model.visible).toBe(true)
    expect(onLoad).not.toHaveBeenCalled()
    expect(upload).toHaveBeenCalledTimes(1)
    expect(fake.fetches.get('a.glb')).toBe(1)
  })
})

describe('asset URLs the web view refuses', () => {
  const url = 'asset://localhost/home/u/%E5%B1%95%E5%93%81.glb'

  test('are read through the shell in the application window, decoded', async () => {
    const { loader, fake } = setup({})
    vi.spyOn(URL, 'createObjectURL').mockImplementation((blob) => fake.createObjectURL(blob))
    const revoke = vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {})
    const readFile = vi.fn(async () => glb)
    const model = await loader.load(url, { readFile, inShell: true })
    expect(model).toBeTruthy()
    expect(readFile).toHaveBeenCalledWith('/home/u/展品.glb')
    const [[blobUrl]] = revoke.mock.calls
    expect(fake.blobs.get(blobUrl).type).toBe('model/gltf-binary')
    expect(console.warn).toHaveBeenCalledWith('[useModelLoader] 直连加载失败，回退 Blob:', expect.any(Error))
    expect(loader.cache.get(url).model).toBe(model)
  })

  test.each([
    ['in a plain browser', { inShell: false }],
    ['without a file reader', { inShell: true }],
  ])('fail with the first error %s', async (_, options) => {
    const { loader } = setup({})
    const readFile = vi.fn()
    await expect(loader.load(url, { readFile, ...options, ...(options.inShell ? { readFile: undefined } : {}) })).rejects.toThrow(
      `refused: ${url}`,
    )
    expect(readFile).not.toHaveBeenCalled()
  })

  test('a Windows path is read through the shell right away; the object URL is revoked after a failure too', async () => {
    const { loader, fake } = setup({})
    vi.spyOn(URL, 'createObjectURL').mockImplementation((blob) => fake.createObjectURL(blob))
    const revoke = vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {})
    const readFile = vi.fn(async () => new Uint8Array([1, 2, 3]))
    await expect(loader.load('D:/e1/model.glb', { readFile, inShell: true })).rejects.toThrow()
    expect(readFile).toHaveBeenCalledWith('D:\\e1\\model.glb')
    expect(revoke).toHaveBeenCalledTimes(1)
    expect(loader.cache.size).toBe(0)
  })
})

describe('cache bounds', () => {
  test('a fourth model evicts the least recently used one, releasing it; asking again loads afresh', async () => {
    const { loader, fake } = setup()
    const a = await loader.load('a.glb')
    const texture = new Texture()
    const disposeTexture = vi.spyOn(texture, 'dispose')
    const mesh = meshOf(a)
    mesh.material.map = texture
    mesh.material.emissiveMap = texture
    const disposeGeometry = vi.spyOn(mesh.geometry, 'dispose')
    await loader.load('b.glb')
    await loader.load('c.glb')
    await loader.load('a.glb') // a becomes the most recent: b is now the oldest
    await loader.load('d.glb')
    expect([...loader.cache.keys()]).toEqual(['c.glb', 'a.glb', 'd.glb'])
    const b = fake.fetches.get('b.glb')
    await loader.load('b.glb')
    expect(fake.fetches.get('b.glb')).toBe(b + 1)
    // The reload of b evicted c; a stays and was never released.
    expect(disposeGeometry).not.toHaveBeenCalled()
    await loader.load('e.glb') // evicts a
    expect(loader.cache.has('a.glb')).toBe(false)
    expect(a.parent).toBeNull()
    expect(disposeGeometry).toHaveBeenCalledTimes(1)
    expect(disposeTexture).toHaveBeenCalledTimes(1)
  })

  test('protected models and the active path may keep the cache above its capacity', async () => {
    const { loader } = setup()
    const a = await loader.load('a.glb')
    loader.setActivePath('a.glb')
    const b = await loader.load('b.glb')
    const c = await loader.load('c.glb', { protectedModels: [b] })
    const d = await loader.load('d.glb', { protectedModels: [b, c] })
    await loader.load('e.glb', { protectedModels: [b, c, d] })
    expect(loader.cache.size).toBe(5)
    loader.trimCache({ protectedModels: [] })
    expect([...loader.cache.keys()]).toEqual(['a.glb', 'd.glb', 'e.glb'].sort())
    expect(loader.cache.get('a.glb').model).toBe(a)
  })

  test('the capacity can be raised by the owner', async () => {
    const { loader } = setup(undefined, { capacity: 4 })
    for (const u of urls) await loader.load(u)
    expect([...loader.cache.keys()]).toEqual(['b.glb', 'c.glb', 'd.glb', 'e.glb'])
  })

  test('dispose releases every model and forgets pending loads; a load finishing later reaches nothing', async () => {
    const { loader, fake, scene } = setup()
    const a = await loader.load('a.glb')
    const release = fake.hold('b.glb')
    const pending = loader.load('b.glb')
    loader.dispose()
    expect(loader.cache.size).toBe(0)
    expect(loader.pendingLoads.size).toBe(0)
    expect(a.parent).toBeNull()
    release()
    expect(await pending).toBeNull()
    expect(scene.children).toHaveLength(0)
  })
})

describe('preparation', () => {
  test.each([
    ['unlit (basic) material', 'unlit', MeshStandardMaterial, [0.2, 0.4, 0.6]],
    ['standard material', 'standard', MeshStandardMaterial, [0.2, 0.4, 0.6]],
  ])('%s becomes a lit standard material of its colour', async (_, material, type, color) => {
    const { loader } = setup({ 'm.glb': makeBoxGlb({ material, color }) })
    const model = await loader.load('m.glb')
    const mat = meshOf(model).material
    expect(mat).toBeInstanceOf(type)
    expect(mat.type).toBe('MeshStandardMaterial')
    expect(mat.depthWrite).toBe(true)
    expect([mat.color.r, mat.color.g, mat.color.b].map((v) => +v.toFixed(3))).toEqual(color)
  })

  // A textured or see-through scan keeps its picture, transparency, sides and glow under the
  // display's lighting.
  test.each([
    ['unlit', MeshBasicMaterial, false],
    ['Lambert', MeshLambertMaterial, true],
    ['Phong', MeshPhongMaterial, true],
  ])('a textured, transparent %s material hands its look to the standard one', (_, Type, glows) => {
    const map = new Texture()
    const emissiveMap = new Texture()
    const old = new Type({ color: 0x336699, map, transparent: true, opacity: 0.4, alphaTest: 0.25, side: DoubleSide })
    if (glows) Object.assign(old, { emissiveMap, emissiveIntensity: 2 }).emissive.setHex(0x112233)
    const dispose = vi.spyOn(old, 'dispose')
    const mapDispose = vi.spyOn(map, 'dispose')
    const mesh = new Mesh(new BoxGeometry(), old)
    const root = new Group().add(mesh)
    prepareModel({ scene: root, animations: [] }, 't.glb')
    const m = mesh.material
    expect(m).toBeInstanceOf(MeshStandardMaterial)
    expect({ map: m.map, transparent: m.transparent, opacity: m.opacity, alphaTest: m.alphaTest, side: m.side }).toEqual({
      map,
      transparent: true,
      opacity: 0.4,
      alphaTest: 0.25,
      side: DoubleSide,
    })
    expect(m.color.getHex()).toBe(0x336699)
    expect([m.emissive.getHex(), m.emissiveMap, m.emissiveIntensity]).toEqual(glows ? [0x112233, emissiveMap, 2] : [0, null, 1])
    expect(m.depthWrite).toBe(true)
    // The old material goes, the textures it handed on stay.
    expect(dispose).toHaveBeenCalled()
    expect(mapDispose).not.toHaveBeenCalled()
  })

  test('a physical material stays the same object; position, scale and clips are set', async () => {
    const gltf = await parseGlb(makeBoxGlb({ material: 'clearcoat', frames: 10 }))
    const before = meshOf(gltf.scene).material
    expect(before).toBeInstanceOf(MeshPhysicalMaterial)
    before.depthWrite = false
    const root = prepareModel(gltf, 'x.glb')
    expect(meshOf(root).material).toBe(before)
    expect(before.depthWrite).toBe(true)
    expect(root.position.toArray()).toEqual([0, 0.5, 0])
    expect(root.scale.toArray()).toEqual([0.9, 0.9, 0.9])
    expect(root.userData.restScale).toBe(0.9)
    expect(root.userData.clips).toHaveLength(1)
    expect(root.userData.cachePath).toBe('x.glb')
  })

  test('a mesh without a colour gets grey; a list of materials is replaced by one grey standard material', () => {
    const root = new Group()
    const noColour = new Mesh(new BoxGeometry(), { isMaterial: true, dispose() {} })
    const listed = new Mesh(new BoxGeometry(), [new MeshStandardMaterial(), new MeshStandardMaterial()])
    root.add(noColour, listed)
    prepareModel({ scene: root, animations: [] }, 'y.glb')
    for (const mesh of [noColour, listed]) {
      expect(mesh.material).toBeInstanceOf(MeshStandardMaterial)
      expect(mesh.material.color.getHex()).toBe(0xcccccc)
    }
  })

  test("releasing a model hands back its vertex data at once, a buffer several attributes share once; other models keep theirs", async () => {
    const watch = watchReleases()
    try {
      const { loader } = setup()
      const a = await loader.load('a.glb')
      const interleaved = new InterleavedBuffer(new Float32Array(24), 6)
      const shared = new BufferGeometry()
      shared.setAttribute('position', new InterleavedBufferAttribute(interleaved, 3, 0))
      shared.setAttribute('normal', new InterleavedBufferAttribute(interleaved, 3, 3))
      shared.setIndex(new BufferAttribute(new Uint16Array(interleaved.array.buffer, 0, 6), 1))
      a.add(new Mesh(shared, new MeshStandardMaterial()), new Mesh(shared, new MeshStandardMaterial()))
      const buffers = new Set()
      a.traverse((o) => {
        if (!o.isMesh) return
        for (const x of [o.geometry.index, ...Object.values(o.geometry.attributes)]) if (x) buffers.add((x.data || x).array.buffer)
      })
      for (const path of ['b.glb', 'c.glb', 'd.glb']) await loader.load(path) // d evicts a
      expect(watch.released.length).toBe(buffers.size)
      expect(new Set(watch.released)).toEqual(buffers)
      expect([...buffers].every((b) => b.byteLength === 0)).toBe(true)
      for (const { model } of loader.cache.values()) expect(vertexDataIntact(model)).toBe(true)
    } finally {
      watch.restore()
    }
  })

  test('releasing a model disposes a texture shared by two materials once', () => {
    const texture = new Texture()
    const dispose = vi.spyOn(texture, 'dispose')
    const root = new Group()
    const m1 = new MeshStandardMaterial({ map: texture })
    const m2 = new MeshStandardMaterial({ roughnessMap: texture })
    root.add(new Mesh(new BoxGeometry(), m1), new Mesh(new BoxGeometry(), [m1, m2]))
    const d1 = vi.spyOn(m1, 'dispose')
    releaseModel(root)
    expect(dispose).toHaveBeenCalledTimes(1)
    expect(d1).toHaveBeenCalledTimes(1)
  })

  describe('decoded pictures', () => {
    // The engine hands glTF pictures over as ImageBitmaps, whose pixels stay until closed.
    class FakeBitmap {
      close = vi.fn()
    }
    beforeEach(() => vi.stubGlobal('ImageBitmap', FakeBitmap))
    afterEach(() => vi.unstubAllGlobals())

    test('releasing a model closes each picture once, also one that cloned textures share', () => {
      const colour = new Texture(new FakeBitmap())
      const clone = colour.clone() // the same picture under other sampler settings
      const normal = new Texture(new FakeBitmap())
      const root = new Group()
      root.add(
        new Mesh(new BoxGeometry(), new MeshStandardMaterial({ map: colour, normalMap: normal })),
        new Mesh(new BoxGeometry(), new MeshStandardMaterial({ map: clone })),
      )
      const bitmaps = [colour.image, normal.image]
      releaseModel(root)
      expect(bitmaps.map((b) => b.close.mock.calls.length)).toEqual([1, 1])
      expect([colour.image, clone.image, normal.image]).toEqual([null, null, null])
    })

    test('uploading a model hands each picture to the GPU, clones too, then closes it once', () => {
      const colour = new Texture(new FakeBitmap())
      const clone = colour.clone()
      const drawn = new Texture(document.createElement('canvas')) // not a decoded picture: left alone
      const root = new Group().add(
        new Mesh(new BoxGeometry(), new MeshStandardMaterial({ map: colour, emissiveMap: drawn })),
        new Mesh(new BoxGeometry(), new MeshStandardMaterial({ map: clone })),
      )
      const bitmap = colour.image
      const uploaded = []
      // The GPU takes the picture while it is still open.
      const renderer = { initTexture: (t) => uploaded.push([t, t.image === bitmap && bitmap.close.mock.calls.length === 0]) }
      uploadTextures(renderer, root)
      expect(uploaded).toEqual([
        [colour, true],
        [clone, true],
      ])
      expect(bitmap.close).toHaveBeenCalledTimes(1)
      expect([colour.image, clone.image, drawn.image]).toEqual([null, null, drawn.image])
      expect(drawn.image).toBeInstanceOf(HTMLCanvasElement)
    })

    test('preparing a model closes the pictures of the materials it drops, not one a kept material shows', () => {
      const shared = new Texture(new FakeBitmap())
      const onlyInList = new Texture(new FakeBitmap())
      const handedOn = new Texture(new FakeBitmap())
      const bump = new Texture(new FakeBitmap())
      const root = new Group()
      const kept = new MeshStandardMaterial({ map: shared })
      const listed = [new MeshStandardMaterial({ map: shared }), new MeshStandardMaterial({ map: onlyInList })]
      const phong = new MeshPhongMaterial({ map: handedOn, bumpMap: bump })
      const meshes = [new Mesh(new BoxGeometry(), kept), new Mesh(new BoxGeometry(), listed), new Mesh(new BoxGeometry(), phong)]
      root.add(...meshes)
      const [s, o, h, b] = [shared, onlyInList, handedOn, bump].map((t) => t.image)
      prepareModel({ scene: root, animations: [] }, 'p.glb')
      expect([s, o, h, b].map((x) => x.close.mock.calls.length)).toEqual([0, 1, 0, 1])
      expect(meshes[2].material.map.image).toBe(h)
      expect(meshes[0].material.map.image).toBe(s)
    })
  })
})

describe('model forms', () => {
  test.each([
    ['asset://localhost/home/u/%E6%A8%A1%E5%9E%8B.glb', 'gltf'],
    ['asset://localhost/home/u/box.gltf', 'gltf'],
    ['asset://localhost/home/u/%E6%A8%A1%E5%9E%8B.OBJ', 'obj'],
    ['http://asset.localhost/C%3A%2Fdata%2Fbox.Fbx', 'fbx'],
    ['D:\\sitepack\\e1\\model.fbx', 'fbx'],
    ['/home/u/box.obj?v=2#top', 'obj'],
    ['/home/u/box.fbx/model', 'gltf'],
    ['asset://localhost/%2Fhome%2Fu%2Fbox.fbx%2Fmodel', 'gltf'],
    ['asset://localhost/%2Fhome%2Fu%2Fbox.obj', 'obj'],
    ['/home/u/100%.fbx', 'fbx'],
    ['/home/u/.obj', 'gltf'],
    ['blob:app://localhost/4f1c-obj', 'gltf'],
    ['/home/u/no-extension', 'gltf'],
  ])('%s is read as %s', (path, form) => {
    expect(modelFormat(path)).toBe(form)
  })

  const forms = [
    ['.glb', 'a/box.glb', () => makeBoxGlb({ frames: 10 }), 'gltf', 1],
    ['self-contained .gltf', 'a/box.gltf', () => makeBoxGltf({ frames: 10 }), 'gltf', 1],
    ['.obj', 'a/box.obj', () => makeBoxObj(), 'obj', 0],
    ['.fbx', 'a/box.FBX', () => makeBoxFbx({ frames: 10 }), 'fbx', 1],
    ['binary .fbx', 'a/box-binary.fbx', () => makeBoxFbx({ frames: 10, binary: true }), 'fbx', 1],
  ]

  test.each(forms)('%s goes to its own loader and is prepared like every model', async (_, url, bytes, form, clips) => {
    const scene = new Scene()
    const fake = fakeModelLoaders({ [url]: bytes() })
    const loader = useModelLoader(scene, { loaders: fake.loaders })
    const onLoad = vi.fn()
    const model = await loader.load(url, { onLoad })
    expect(fake.used).toEqual([[form, url]])
    expect(model.parent).toBe(scene)
    expect(model.visible).toBe(false)
    expect(model.position.toArray()).toEqual([0, 0.5, 0])
    expect(model.scale.toArray()).toEqual([0.9, 0.9, 0.9])
    expect(model.userData.cachePath).toBe(url)
    expect(model.userData.clips).toHaveLength(clips)
    const mesh = meshOf(model)
    expect(mesh.geometry.attributes.position.count).toBe(36)
    expect(mesh.material.isMeshStandardMaterial).toBe(true)
    expect(onLoad).toHaveBeenCalledWith(model)
    // A second request is a cache hit; releasing on eviction works for every form.
    expect(await loader.load(url)).toBe(model)
    expect(fake.used).toHaveLength(1)
    const dispose = vi.spyOn(mesh.geometry, 'dispose')
    loader.dispose()
    expect(dispose).toHaveBeenCalled()
  })

  test.each([
    ['.obj', 'asset://localhost/home/u/%E7%9B%92.obj', makeBoxObj(), 'obj', 'model/obj', '/home/u/盒.obj'],
    ['.fbx', 'asset://localhost/home/u/box.fbx', makeBoxFbx(), 'fbx', 'application/octet-stream', '/home/u/box.fbx'],
    ['.gltf', 'asset://localhost/home/u/box.gltf', makeBoxGltf(), 'gltf', 'model/gltf+json', '/home/u/box.gltf'],
  ])('a refused %s URL is read through the shell and still goes to its own loader', async (_, url, bytes, form, type, file) => {
    const fake = fakeModelLoaders({})
    vi.spyOn(URL, 'createObjectURL').mockImplementation((blob) => fake.createObjectURL(blob))
    vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {})
    const loader = useModelLoader(new Scene(), { loaders: fake.loaders })
    const readFile = vi.fn(async () => bytes)
    const model = await loader.load(url, { readFile, inShell: true })
    expect(readFile).toHaveBeenCalledWith(file)
    expect(fake.used.map((u) => u[0])).toEqual([form, form])
    const blobUrl = fake.used[1][1]
    expect(fake.blobs.get(blobUrl).type).toBe(type)
    expect(meshOf(model).geometry.attributes.position.count).toBe(36)
  })

  test.each([
    ['a .gltf with its buffer in a file beside it', 'a/box.gltf', () => makeBoxGltf({ bufferFile: 'box.bin' }).gltf, ['box.bin']],
    ['a .gltf naming a picture beside it', 'a/box.gltf', () => makeBoxGltf({ image: 'tex/wood.png' }), ['tex/wood.png']],
    ['a .glb naming a picture beside it', 'a/box.glb', () => makeBoxGlb({ image: 'wood.png' }), ['wood.png']],
  ])('%s fails with a message naming those files', async (_, url, bytes, names) => {
    const fake = fakeModelLoaders({ [url]: bytes(), 'a/box.bin': new Uint8Array(8) })
    const loader = useModelLoader(new Scene(), { loaders: fake.loaders })
    await expect(loader.load(url)).rejects.toThrow(separateFilesMessage(names))
    // Refused before anything beside it was asked for; nothing left behind.
    expect(fake.used).toEqual([['gltf', url]])
    expect(loader.cache.size).toBe(0)
    expect(loader.pendingLoads.size).toBe(0)
  })

  test.each([
    ['embedded buffer and picture', { buffers: [{ uri: 'data:application/octet-stream;base64,AAAA' }], images: [{ uri: 'data:image/png;base64,iVBO' }] }, []],
    ['binary chunk and a picture in a buffer view', { buffers: [{ byteLength: 4 }], images: [{ bufferView: 0 }] }, []],
    ['separate buffer and picture', { buffers: [{ uri: 'box.bin' }], images: [{ uri: 'tex/wood.png' }, { uri: 'DATA:image/png;base64,x' }] }, ['box.bin', 'tex/wood.png']],
    ['no buffers at all', {}, []],
  ])('external resources of a glTF document: %s', (_, json, expected) => {
    expect(externalResources(json)).toEqual(expected)
  })

  const glb = makeBoxGlb()
  test.each([
    ['truncated .glb', 'a/cut.glb', glb.slice(0, 200)],
    ['text that is no model, as .glb', 'a/note.glb', new TextEncoder().encode('hello')],
    ['text that is no model, as .gltf', 'a/note.gltf', new TextEncoder().encode('{"asset": 1')],
    ['a .glb renamed to .fbx', 'a/box.fbx', glb],
    ['an empty .obj', 'a/empty.obj', new Uint8Array(0), NOTHING_TO_SHOW_MESSAGE],
    ['a picture renamed .obj', 'a/pic.obj', new Uint8Array([0x89, 0x50, 0x4e, 0x47, 13, 10, 26, 10, 0, 0]), NOTHING_TO_SHOW_MESSAGE],
  ])('%s fails and leaves nothing cached or pending', async (_, url, bytes, message) => {
    const fake = fakeModelLoaders({ [url]: bytes })
    const loader = useModelLoader(new Scene(), { loaders: fake.loaders })
    await expect(loader.load(url)).rejects.toThrow(...(message ? [message] : []))
    expect(loader.cache.size).toBe(0)
    expect(loader.pendingLoads.size).toBe(0)
  })
})

describe("a model's bytes on their way to the parser", () => {
  afterEach(() => vi.unstubAllGlobals())

  const copy = (b) => {
    const out = new ArrayBuffer(b.byteLength)
    new Uint8Array(out).set(b)
    return out
  }

  // Each load's copies wait for the collector: the whole binary chunk was copied once more
  // before every view was cut from that copy.
  test.each([
    ['a still', {}],
    ['an animated', { frames: 10 }],
  ])('%s .glb is cut into its views straight from the file: nothing else is copied, the model is the same', async (_, options) => {
    const bytes = makeBoxGlb(options)
    const expected = await parseGlb(bytes)
    const data = copy(bytes)
    const slice = vi.spyOn(ArrayBuffer.prototype, 'slice')
    const gltf = await new SingleFileGltfLoader().parseAsync(data, '')
    const copied = slice.mock.calls.filter((_, i) => slice.mock.contexts[i] === data)
    slice.mockRestore()
    const views = JSON.parse(new TextDecoder().decode(bytes.subarray(20, 20 + new DataView(data).getUint32(12, true)))).bufferViews
    expect(copied.map(([a, b]) => b - a).sort()).toEqual(views.map((v) => v.byteLength).sort())
    const geometry = (g) => meshOf(g.scene).geometry.attributes
    expect(Array.from(geometry(gltf).position.array)).toEqual(Array.from(geometry(expected).position.array))
    expect(Array.from(geometry(gltf).uv.array)).toEqual(Array.from(geometry(expected).uv.array))
    expect(gltf.animations.map((c) => c.duration)).toEqual(expected.animations.map((c) => c.duration))
  })

  const answering = (body, reads) => (status, statusText = '') => ({
    ok: status >= 200 && status < 300,
    status,
    statusText,
    url: 'asset://localhost/m/box',
    body: { getReader: () => reads.push('stream') },
    arrayBuffer: async () => (reads.push('whole'), body),
  })

  test('the file is fetched once and read whole; an answer that is not a success fails with its status', async () => {
    const body = copy(makeBoxGlb())
    const reads = []
    const answer = answering(body, reads)
    let next = answer(200)
    const fetch = vi.fn(async () => next)
    vi.stubGlobal('fetch', fetch)
    expect(await fetchBytes('asset://localhost/m/box.glb')).toBe(body)
    expect(fetch).toHaveBeenCalledTimes(1)
    expect(reads).toEqual(['whole'])
    next = answer(0)
    expect(await fetchBytes('file:///m/box.glb')).toBe(body)
    next = answer(404, 'Not Found')
    await expect(fetchBytes('asset://localhost/m/box.glb')).rejects.toThrow('responded with 404: Not Found')
    const gltf = await (next = answer(200), new SingleFileGltfLoader().loadAsync('asset://localhost/m/box.glb'))
    expect(meshOf(gltf.scene).geometry.attributes.position.count).toBe(36)
  })

  // A model's file is handed back as soon as it is parsed; what the model keeps is its own.
  test.each([
    ['gltf', 'box.glb', () => makeBoxGlb({ frames: 10 })],
    ['gltf', 'box.gltf', () => makeBoxGltf()],
    ['obj', 'box.obj', () => makeBoxObj()],
    ['fbx', 'box.fbx', () => makeBoxFbx({ binary: true })],
  ])('the %s loader reads %s whole and hands its bytes back once parsed, the model intact', async (form, name, bytes) => {
    const reads = []
    const url = `asset://localhost/m/${name}`
    const ownFetch = globalThis.fetch
    const body = copy(bytes())
    // The .gltf's embedded buffer (a data: URI) is the glTF loader's own business.
    const fetch = vi.fn(async (u) => (u === url ? answering(body, reads)(200) : ownFetch(u)))
    vi.stubGlobal('fetch', fetch)
    const watch = watchReleases()
    let loaded
    try {
      loaded = asLoadedModel(form, await createModelLoaders()(form).loadAsync(url))
    } finally {
      watch.restore()
    }
    expect(fetch.mock.calls.filter(([u]) => u === url)).toHaveLength(1)
    expect(reads).toEqual(['whole'])
    expect(watch.released.filter((b) => b === body)).toHaveLength(1)
    expect(body.byteLength).toBe(0)
    expect(vertexDataIntact(loaded.scene)).toBe(true)
    for (const clip of loaded.animations) for (const track of clip.tracks) expect(track.times.length).toBeGreaterThan(0)
  })
})
