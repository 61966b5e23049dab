import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import PlusVideoOverlay from '../src/overlays/PlusVideoOverlay.vue'
import MediaViewer from '../src/overlays/MediaViewer.vue'
import { PerspectiveCamera, Object3D, Group, Vector3 } from 'three'
import { labelFontPx, labelText, makePointLabel, projectLabels, pointerFraction } from '../src/overlays/pointLabels.js'
import { resolveMediaItems, normalizeViewerLength } from '../src/overlays/mediaItems.js'
import { useExhibitOverlays, buttonsFromConfig } from '../src/overlays/useExhibitOverlays.js'
import { useCameraControls } from '../src/three/useCameraControls.js'
import gsap from 'gsap'
import { mount } from '@vue/test-utils'
import { quietConsole } from './helpers.js'

const W = 1000
const H = 500

function cameraAt(z = 10) {
  const c = new PerspectiveCamera(50, W / H, 0.1, 100)
  c.position.set(0, 0, z)
  c.lookAt(0, 0, 0)
  c.updateMatrixWorld(true)
  return c
}

function modelWithNode(name, pos) {
  const root = new Group()
  const node = new Object3D()
  node.name = name
  node.position.copy(pos)
  root.add(node)
  root.updateMatrixWorld(true)
  return { root, node }
}

afterEach(() => vi.useRealTimers())

describe('label text and size', () => {
  it.each([[5, 10], [60, 48], ['abc', 13], [12.4, 12], ['20', 20], [undefined, 13], [null, 13]])(
    'font size %s → %s px', (v, px) => expect(labelFontPx(v)).toBe(px))

  it('turns "/n" into a line break and falls back to the name', () => {
    expect(labelText({ info: '青铜/n礼器', name: 'x' })).toBe('青铜\n礼器')
    expect(labelText({ info: '', name: '鼎' })).toBe('鼎')
  })
})

describe('label projection', () => {
  it('first frame jumps to the node, later frames ease by 0.18', () => {
    const { root, node } = modelWithNode('Part001', new Vector3(0, 0, 0))
    const l = makePointLabel('Part001', { screenPos: { x: 0.2, y: 0.5 } }, root, { width: W, height: H })
    expect([l.startX, l.startY, l.endX, l.endY]).toEqual([200, 250, 320, 220])
    const cam = cameraAt()
    projectLabels([l], cam, W, H)
    expect(l.startX).toBeCloseTo(500)
    expect(l.startY).toBeCloseTo(250)
    expect([l.endX, l.endY]).toEqual([200, 250])
    expect(l.attachRight).toBe(true)
    expect(l.sideProgress).toBe(1)
    node.position.set(-2, 0, 0)
    root.updateMatrixWorld(true)
    const target = new Vector3(-2, 0, 0).project(cam)
    const px = ((target.x + 1) / 2) * W
    projectLabels([l], cam, W, H)
    expect(l.startX).toBeCloseTo(500 + (px - 500) * 0.18)
  })

  it('a node behind the camera hides the label; it comes back without a glide', () => {
    const { root, node } = modelWithNode('P', new Vector3(1, 0, 0))
    const l = makePointLabel('P', { screenPos: { x: 0.5, y: 0.5 } }, root, { width: W, height: H })
    const cam = cameraAt()
    projectLabels([l], cam, W, H)
    node.position.set(0, 0, 20)
    root.updateMatrixWorld(true)
    projectLabels([l], cam, W, H)
    expect(l.visible).toBe(false)
    expect(l.projectedReady).toBe(false)
    node.position.set(-1, 0, 0)
    root.updateMatrixWorld(true)
    projectLabels([l], cam, W, H)
    const p = new Vector3(-1, 0, 0).project(cam)
    expect(l.visible).toBe(true)
    expect(l.startX).toBeCloseTo(((p.x + 1) / 2) * W)
  })

  it('changes side only past the margin, then slides over several frames', () => {
    const cam = cameraAt()
    const { root, node } = modelWithNode('P', new Vector3(0, 0, 0))
    // anchor at x = 500 px; margin = 0.03 × 1000 = 30 px
    const l = makePointLabel('P', { screenPos: { x: 0.5, y: 0.5 } }, root, { width: W, height: H })
    // world x at depth 0 that projects onto the given pixel column
    const xFor = (px) => ((px / W) * 2 - 1) * 10 * Math.tan((25 * Math.PI) / 180) * (W / H)
    const place = (px) => {
      node.position.set(xFor(px), 0, 0)
      root.updateMatrixWorld(true)
      // many frames so the eased start settles on the node
      for (let i = 0; i < 80; i++) projectLabels([l], cam, W, H)
    }
    place(560)
    expect(l.attachRight).toBe(true)
    place(480) // 20 px left of the anchor: inside the margin
    expect(l.attachRight).toBe(true)
    node.position.set(xFor(420), 0, 0)
    root.updateMatrixWorld(true)
    for (let i = 0; i < 30; i++) projectLabels([l], cam, W, H)
    expect(l.attachRight).toBe(false)
    expect(l.sideProgress).toBeGreaterThan(0)
    expect(l.sideProgress).toBeLessThan(1)
  })

  it('a label without a node keeps its placement', () => {
    const l = makePointLabel('Nope', { screenPos: { x: 0.1, y: 0.1 } }, new Group(), { width: W, height: H })
    projectLabels([l], cameraAt(), W, H)
    expect([l.startX, l.endX, l.projectedReady]).toEqual([100, 220, false])
  })

  it('places labels whose stored position lies off the screen at its edge, and junk at the centre', () => {
    const { root } = modelWithNode('P', new Vector3(0, 0, 0))
    const cases = [
      [{ x: -1e308, y: 5 }, [0, H]],
      [{ x: 'abc', y: null }, [W / 2, H / 2]],
      [{ x: '0.25', y: 0.75 }, [W / 4, (3 * H) / 4]],
    ]
    for (const [screenPos, end] of cases) {
      const unprojected = makePointLabel('Nope', { screenPos }, root, { width: W, height: H })
      expect([unprojected.startX, unprojected.startY], JSON.stringify(screenPos)).toEqual(end)
      const l = makePointLabel('P', { screenPos }, root, { width: W, height: H })
      projectLabels([l], cameraAt(), W, H)
      expect([l.endX, l.endY], JSON.stringify(screenPos)).toEqual(end)
    }
    // The stored values are the point's own and stay as they were.
    const point = { screenPos: { x: -1e308, y: 5 } }
    projectLabels([makePointLabel('P', point, root, { useSourceRefs: true, width: W, height: H })], cameraAt(), W, H)
    expect(point.screenPos).toEqual({ x: -1e308, y: 5 })
  })

  it.each([
    [0, 0, { x: 0.05, y: 0.05 }],
    [500, 250, { x: 0.5, y: 0.5 }],
    [2000, 100, { x: 0.95, y: 0.2 }],
  ])('pointer %s,%s → %o of the container', (x, y, want) => {
    expect(pointerFraction(x, y, { left: 0, top: 0, width: W, height: H })).toEqual(want)
  })
})

describe('media items', () => {
  it('text, object and junk entries', async () => {
    quietConsole()
    const items = await resolveMediaItems(
      ['/sitepack/e/a.MP4', { path: '/sitepack/e/b.jpg', viewerPos: { x: 12, y: '10%' } }, 42, { path: '/bad.png' }],
      {
        toAssetUrl: async (p) => {
          if (p === '/bad.png') throw 'no'
          return 'asset://localhost' + p
        },
        getImageBlobUrl: async () => {
          throw 'unreadable'
        },
      },
    )
    expect(items.map((i) => [i.id, i.type, i.viewerPos, i.src])).toEqual([
      ['media-0', 'video', { x: '0px', y: '0px' }, 'asset://localhost/sitepack/e/a.MP4'],
      ['media-1', 'image', { x: '12px', y: '10%' }, 'asset://localhost/sitepack/e/b.jpg'],
    ])
  })

  it.each([[' -3.5PX ', '-3.5PX'], ['7', '7px'], ['', '0px'], ['1em', '0px'], [NaN, '0px'], [null, '0px']])(
    'viewer length %s → %s', (v, want) => expect(normalizeViewerLength(v)).toBe(want))
})

function fakeScene() {
  const camera = cameraAt(10)
  const controls = { target: new Vector3(0, 0, 0), enableZoom: true, autoRotate: true }
  const frames = []
  return {
    camera,
    controls,
    frames,
    zoom: [],
    setZoomEnabled(f) {
      this.zoom.push(f)
    },
    addFrameCallback: (f) => frames.push(f),
    removeFrameCallback: (f) => frames.splice(frames.indexOf(f), 1),
  }
}

function fakeAudio() {
  const made = []
  return {
    made,
    createAudio: (url) => {
      const a = { url, paused: true, loop: false, currentTime: 3, play: vi.fn(async () => (a.paused = false)), pause: vi.fn(() => (a.paused = true)) }
      // The source as an element holds it: emptied only by removing it and loading again.
      let src = url
      Object.assign(a, {
        hasAttribute: (name) => name === 'src' && src !== null,
        removeAttribute: (name) => name === 'src' && (src = null),
        load: vi.fn(() => (a.player = src)),
        player: url,
      })
      made.push(a)
      return a
    },
  }
}

function overlays(extra = {}) {
  const scene = fakeScene()
  const audio = fakeAudio()
  const stopLoop = vi.fn()
  const o = useExhibitOverlays({
    getScene: () => scene,
    getCanvasSize: () => ({ width: W, height: H }),
    stopLoop,
    toAssetUrl: async (p) => 'asset://localhost' + p,
    createAudio: audio.createAudio,
    tween: (target, vars) => Object.assign(target, { x: vars.x, y: vars.y, z: vars.z }),
    ...extra,
  })
  return { o, scene, audio, stopLoop }
}

describe('focus view', () => {
  it('focusScale 4 ends at a quarter of the distance; leaving restores camera, zoom and rotation', () => {
    const { o, scene } = overlays()
    const { root } = modelWithNode('P', new Vector3(1, 0, 0))
    o.buildPointLabels({ P: { name: '鼎', focusScale: 4, audio: '/a.mp3', text: 'x/ny' } }, root)
    expect(scene.frames).toHaveLength(1)
    o.enterPointFocus(o.state.pointLabels[0])
    expect(o.state.focus).toMatchObject({ active: true, name: '鼎', audio: '/a.mp3', audioLoop: false })
    expect(scene.controls.target.toArray()).toEqual([1, 0, 0])
    expect(scene.camera.position.distanceTo(new Vector3(1, 0, 0))).toBeCloseTo(10 / 4)
    expect([scene.controls.enableZoom, scene.controls.autoRotate]).toEqual([false, false])
    o.exitPointFocus()
    expect(scene.camera.position.toArray()).toEqual([0, 0, 10])
    expect(scene.controls.target.toArray()).toEqual([0, 0, 0])
    expect([scene.controls.enableZoom, scene.controls.autoRotate]).toEqual([true, true])
    expect(scene.zoom).toEqual([false, true])
    expect(o.state.focus.active).toBe(false)
  })

  it('flies no nearer than a fifth nor farther than twice the distance, whatever the stored zoom', () => {
    // [stored focusScale, the camera's distance to the point as a share of the former one]
    const cases = [[0.01, 2], [-1, 2], [10, 0.2], [0, 0.5], ['abc', 0.5], [undefined, 0.5], ['4', 0.25], [1, 1]]
    for (const [focusScale, share] of cases) {
      const { o, scene } = overlays()
      const { root } = modelWithNode('P', new Vector3(1, 0, 0))
      const before = scene.camera.position.distanceTo(scene.controls.target)
      o.buildPointLabels({ P: { name: 'p', focusScale } }, root)
      o.enterPointFocus(o.state.pointLabels[0])
      expect(scene.camera.position.distanceTo(new Vector3(1, 0, 0)), String(focusScale)).toBeCloseTo(before * share, 5)
      o.dispose()
    }
  })

  it('clicks are ignored while suppressed, while any point is edited, and when already focused', () => {
    let suppressed = true
    let editing = 'E'
    const { o, stopLoop } = overlays({ isClickSuppressed: () => suppressed, positionEditKey: () => editing })
    o.buildPointLabels({ P: { name: 'p' }, E: { name: 'e' } }, null)
    o.enterPointFocus(o.state.pointLabels[0])
    expect(o.state.focus.active).toBe(false)
    suppressed = false
    // The edited label and any other: focus view would hide the label being placed.
    o.enterPointFocus(o.state.pointLabels[1])
    o.enterPointFocus(o.state.pointLabels[0])
    expect(o.state.focus.active).toBe(false)
    editing = ''
    o.enterPointFocus(o.state.pointLabels[0])
    expect(o.state.focus.name).toBe('p')
    o.state.pointLabels[1].name = 'other'
    o.enterPointFocus(o.state.pointLabels[1])
    expect(o.state.focus.name).toBe('p')
    expect(stopLoop).toHaveBeenCalledTimes(5)
  })

  it('a tap during focus stops only focus narration; overlays hide 5 s after a tap unless focused', async () => {
    vi.useFakeTimers()
    const { o, audio } = overlays()
    o.buildPointLabels({ P: { name: 'p', audio: '/p.mp3', audioMode: 'loop' } }, null)
    o.onSceneAreaTap()
    vi.advanceTimersByTime(4999)
    expect(o.state.overlaysVisible).toBe(true)
    vi.advanceTimersByTime(1)
    expect(o.state.overlaysVisible).toBe(false)
    o.onSceneAreaTap()
    o.enterPointFocus(o.state.pointLabels[0])
    await o.playFocusAudio()
    expect(audio.made[0]).toMatchObject({ url: 'asset://localhost/p.mp3', loop: true })
    vi.advanceTimersByTime(6000)
    expect(o.state.overlaysVisible).toBe(true)
    o.onSceneAreaTap()
    expect(audio.made[0].pause).toHaveBeenCalled()
    expect(o.narration.playing).toBe(null)
  })
})

describe('overlays while the visual editor runs', () => {
  it('never hide on their own, also when the editor turns on after a tap armed the timer', () => {
    vi.useFakeTimers()
    let keep = false
    const { o } = overlays({ keepOverlaysShown: () => keep })
    o.onSceneAreaTap()
    keep = true
    vi.advanceTimersByTime(6000)
    expect(o.state.overlaysVisible).toBe(true)
    // Every later tap (the closing click of a drag among them) starts no timer either.
    o.onSceneAreaTap()
    vi.advanceTimersByTime(60000)
    expect(o.state.overlaysVisible).toBe(true)
    keep = false
    o.onSceneAreaTap()
    vi.advanceTimersByTime(5000)
    expect(o.state.overlaysVisible).toBe(false)
  })

  it('a moved point moves its own label only; a label without a node is placed anew', () => {
    const draws = vi.fn()
    const { o } = overlays({ drawLabels: draws })
    const { root } = modelWithNode('P', new Vector3(0, 0, 0))
    const points = [
      { key: 'P', screenPos: { x: 0.2, y: 0.2 } },
      { key: 'Q', screenPos: { x: 0.6, y: 0.6 } },
      { key: 'Nope', screenPos: { x: 0.1, y: 0.1 } },
    ]
    o.buildPointLabels(points, root, { useSourceRefs: true })
    const [p, q, nope] = o.state.pointLabels
    const untouched = { ...q }
    draws.mockClear()
    // The draft replaces a dragged point's position object at each step.
    points[0].screenPos = { x: 0.5, y: 0.4 }
    expect(o.refreshPointLabel(points[0], points[0].screenPos)).toBe(true)
    expect([p.endX, p.endY]).toEqual([0.5 * W, 0.4 * H])
    expect(p.screenPos).toBe(points[0].screenPos)
    points[2].screenPos = { x: 0.3, y: 0.5 }
    o.refreshPointLabel(points[2], points[2].screenPos)
    expect([nope.startX, nope.startY, nope.endX, nope.endY]).toEqual([0.3 * W, 0.5 * H, 0.3 * W + 120, 0.5 * H - 30])
    expect(o.state.pointLabels[1]).toBe(q)
    expect({ ...q }).toEqual(untouched)
    expect(draws).toHaveBeenCalledTimes(2)
    expect(o.refreshPointLabel({ key: 'gone' })).toBe(false)
  })
})

describe('the annotation layer', () => {
  // jsdom has no canvas: a context that records what is painted.
  let painted
  beforeEach(() => {
    painted = []
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(function () {
      const canvas = this
      const log = (name) => (...args) => painted.push([name, ...args])
      return { canvas, setTransform() {}, clearRect: log('clear'), beginPath() {}, moveTo: log('moveTo'), lineTo: log('lineTo'), arc: log('arc'), stroke: log('stroke'), fill: log('fill') }
    })
  })
  afterEach(() => vi.useRealTimers())
  // The lines' path: what is traced before the first stroke (the dots come after).
  const linesPainted = () => painted.slice(0, painted.findIndex(([n]) => n === 'stroke')).filter(([n]) => n !== 'clear')
  const paints = () => painted.filter(([n]) => n === 'clear').length

  async function mountLayer(labels, props = {}) {
    const { default: AnnotationLayer } = await import('../src/overlays/AnnotationLayer.vue')
    return mount(AnnotationLayer, { props: { labels, ...props } })
  }
  const label = (id, extra) => makePointLabel(id, { name: id, screenPos: { x: 0.1, y: 0.1 } }, null, { width: W, height: H, ...extra })

  it('writes what moved straight to the page, only there, and draws no hidden label', async () => {
    const labels = [label('A'), label('B'), label('C')]
    Object.assign(labels[0], { startX: 10, startY: 20, endX: 110, endY: 120, sideProgress: 1 })
    Object.assign(labels[1], { startX: 30, startY: 40, endX: 130, endY: 140, sideProgress: 0 })
    labels[2].visible = false
    const w = await mountLayer(labels)
    const boxes = w.findAll('.point-label').map((b) => b.element)
    expect(linesPainted()).toEqual([['moveTo', 10, 20], ['lineTo', 110, 120], ['moveTo', 30, 40], ['lineTo', 130, 140]])
    expect([boxes[0].style.left, boxes[0].style.top, boxes[0].dataset.side]).toEqual(['110px', '120px', 'right'])
    expect([boxes[1].style.transform, boxes[1].dataset.side]).toEqual(['translate(0%, -50%)', 'left'])
    expect(boxes[2].style.display).toBe('none')

    const seen = []
    const watcher = new MutationObserver((records) => records.forEach((r) => seen.push([boxes.indexOf(r.target), r.attributeName])))
    boxes.forEach((b) => watcher.observe(b, { attributes: true }))
    labels[1].endX = 150
    labels[2].visible = true
    painted = []
    w.vm.draw()
    w.vm.draw()
    await Promise.resolve()
    watcher.disconnect()
    // Box A did not move and is not touched; B moved; C appeared; the lines were painted once.
    expect(seen.filter(([i]) => i === 0)).toEqual([])
    expect(boxes[1].style.left).toBe('150px')
    expect(boxes[2].style.display).toBe('')
    expect(paints()).toBe(1)
    expect(painted).toContainEqual(['lineTo', 150, 140])
    // Nothing moved: nothing is painted.
    painted = []
    w.vm.draw()
    expect(painted).toEqual([])

    // Hidden overlays are not drawn; shown again, everything is written anew.
    await w.setProps({ shown: false })
    labels[0].endX = 300
    w.vm.draw()
    expect(boxes[0].style.left).toBe('110px')
    await w.setProps({ shown: true })
    expect(w.findAll('.point-label')[0].element.style.left).toBe('300px')
  })

  it('a label moved between frames moves its box at once and has its lines painted once, with the next frame', async () => {
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame'] })
    const labels = [label('A'), label('B')]
    const w = await mountLayer(labels)
    const box = w.findAll('.point-label')[0].element
    painted = []
    for (const x of [300, 310, 320]) {
      labels[0].endX = x
      w.vm.draw({ deferLines: true })
      expect(box.style.left).toBe(`${x}px`)
    }
    expect(paints()).toBe(0)
    vi.advanceTimersToNextFrame()
    expect(paints()).toBe(1)
    expect(painted).toContainEqual(['lineTo', 320, labels[0].endY])
    // A frame's own draw before the deferred one takes its place.
    labels[0].endX = 330
    w.vm.draw({ deferLines: true })
    w.vm.draw()
    vi.advanceTimersToNextFrame()
    expect(paints()).toBe(2)
  })
})

describe('focus moves (real GSAP)', () => {
  const running = (target) => gsap.getTweensOf(target).filter((t) => t.isActive() || t.progress() < 1)
  const near = (v, xyz) => v.toArray().forEach((c, i) => expect(c).toBeCloseTo(xyz[i]))

  it('a new move kills the running one; a click during the way back keeps the original framing', () => {
    const { o, scene } = overlays({ tween: (target, vars) => gsap.to(target, vars) })
    const { camera, controls } = scene
    const { root } = modelWithNode('P', new Vector3(1, 0, 0))
    o.buildPointLabels({ P: { name: 'p', focusScale: 4 } }, root)
    const label = o.state.pointLabels[0]
    const finish = () => [...running(camera.position), ...running(controls.target)].forEach((t) => t.progress(1))
    const halfway = () => [...running(camera.position), ...running(controls.target)].forEach((t) => t.progress(0.5))

    o.enterPointFocus(label)
    halfway()
    o.exitPointFocus() // leaving half-way in: only the way back runs
    expect([running(camera.position).length, running(controls.target).length]).toEqual([1, 1])
    finish()
    near(camera.position, [0, 0, 10])

    o.enterPointFocus(label)
    finish()
    near(camera.position, [1, 0, 2.5])
    o.exitPointFocus()
    halfway()
    expect(camera.position.distanceTo(new Vector3(0, 0, 10))).toBeGreaterThan(1)
    o.enterPointFocus(label) // during the way back
    expect(running(camera.position)).toHaveLength(1)
    finish()
    near(camera.position, [1, 0, 2.5])
    near(controls.target, [1, 0, 0])
    o.exitPointFocus()
    finish()
    near(camera.position, [0, 0, 10])
    near(controls.target, [0, 0, 0])
    expect([controls.enableZoom, controls.autoRotate]).toEqual([true, true])
  })
})

describe('focus view and automatic rotation (real camera controls)', () => {
  function focusRig() {
    const canvas = document.createElement('canvas')
    const camera = cameraAt(10)
    const cc = useCameraControls(camera, { domElement: canvas }, { autoRotateDelay: 1000 }, {
      createControls: () => ({ target: new Vector3(), update() {}, dispose() {} }),
    })
    cc.init()
    const scene = {
      camera,
      controls: cc.controls,
      setZoomEnabled: cc.setZoomEnabled,
      holdAutoRotate: cc.holdAutoRotate,
      addFrameCallback() {},
      removeFrameCallback() {},
    }
    const o = useExhibitOverlays({ getScene: () => scene, getCanvasSize: () => ({ width: W, height: H }), tween: () => null })
    o.buildPointLabels({ P: { name: 'p' } }, null)
    return { o, canvas, controls: cc.controls, label: o.state.pointLabels[0] }
  }

  it.each([
    ['rotating', 1000, true],
    ['waiting to resume after a touch', 500, false],
  ])('entered while %s: taps on the canvas do not bring rotation back until focus ends', (_, before, rotatingAfterExit) => {
    vi.useFakeTimers()
    const { o, canvas, controls, label } = focusRig()
    canvas.dispatchEvent(new Event('mousedown'))
    vi.advanceTimersByTime(before)
    o.enterPointFocus(label)
    expect(controls.autoRotate).toBe(false)
    for (const type of ['mousedown', 'touchstart', 'wheel', 'mousedown']) {
      canvas.dispatchEvent(new Event(type))
      vi.advanceTimersByTime(3000)
    }
    expect(controls.autoRotate).toBe(false)
    o.exitPointFocus()
    expect(controls.autoRotate).toBe(rotatingAfterExit)
    vi.advanceTimersByTime(1000)
    expect(controls.autoRotate).toBe(true)
  })
})

describe('introduction', () => {
  it.each([
    ['intro text and looping audio', { text: ' 讲解 ', audio: '/i.mp3', mode: 'loop' }, '描述', { shown: true, text: '讲解' }, true],
    ['description only', { text: '', audio: '' }, '描述', { shown: true, text: '描述' }, false],
    ['audio only', { text: '', audio: '/i.mp3' }, '', { shown: false, text: '' }, true],
    ['nothing', null, '', { shown: false, text: '' }, false],
  ])('%s', async (_n, config, description, want, plays) => {
    const { o, audio } = overlays()
    o.resetForExhibit({ title: 't', description })
    o.state.intro.config = config
    o.toggleIntro()
    await Promise.resolve()
    await Promise.resolve()
    expect({ shown: o.state.intro.shown, text: o.state.intro.text }).toEqual(want)
    expect(audio.made.length > 0).toBe(plays)
    if (plays) expect(audio.made[0].loop).toBe(config.mode === 'loop')
    // The second toggle ends the introduction, also one that is only a narration.
    o.toggleIntro()
    await Promise.resolve()
    await Promise.resolve()
    expect(o.state.intro.shown).toBe(false)
    if (want.shown) expect(o.state.intro.text).toBe(description)
    expect(audio.made).toHaveLength(plays ? 1 : 0)
    if (plays) expect(audio.made[0].pause).toHaveBeenCalled()
    expect(o.narration.playing).toBe(null)
  })

  it.each([
    ['a second toggle', (o) => o.toggleIntro()],
    ['an exhibit switch', (o) => o.resetForExhibit({ title: 'u', description: '' })],
    ['its end', (o, a) => a.onended()],
    ['an error of its file', (o, a) => a.onerror()],
  ])('a narration let go by %s has its player freed', async (_, act) => {
    const { o, audio } = overlays()
    o.resetForExhibit({ title: 't', description: '' })
    o.state.intro.config = { audio: '/i.mp3' }
    o.toggleIntro()
    await new Promise((r) => setTimeout(r, 0))
    const [a] = audio.made
    expect(a.player).toBe('asset://localhost/i.mp3')
    act(o, a)
    expect(o.narration.playing).toBe(null)
    expect([a.player, a.paused]).toEqual([null, true])
  })

  it('a narration whose play is refused is over: the next press of 介绍 tries it again', async () => {
    quietConsole()
    const audio = fakeAudio()
    const refused = (url) => {
      const a = audio.createAudio(url)
      a.play = vi.fn(async () => {
        throw new DOMException('The operation is not supported.', 'NotSupportedError')
      })
      return a
    }
    const { o } = overlays({ createAudio: refused })
    o.resetForExhibit({ title: 't', description: '' })
    o.state.intro.config = { audio: '/gone.mp3' }
    o.toggleIntro()
    await new Promise((r) => setTimeout(r, 0))
    expect(o.narration.playing).toBe(null)
    expect(audio.made[0].player).toBe(null)
    // Not taken for a running introduction to be ended: it is asked for again.
    o.toggleIntro()
    await new Promise((r) => setTimeout(r, 0))
    expect(audio.made).toHaveLength(2)
    vi.restoreAllMocks()
  })

  it.each([
    ['a second toggle', (o) => o.toggleIntro()],
    ['an exhibit switch', (o) => o.resetForExhibit({ title: 'u', description: '' })],
  ])('%s while the narration URL is still resolving: nothing plays', async (_, act) => {
    let resolveUrl
    const { o, audio } = overlays({ toAssetUrl: () => new Promise((r) => (resolveUrl = r)) })
    o.resetForExhibit({ title: 't', description: '' })
    o.state.intro.config = { audio: '/i.mp3' }
    o.toggleIntro()
    act(o)
    resolveUrl('asset://localhost/i.mp3')
    await new Promise((r) => setTimeout(r, 0))
    expect(audio.made).toEqual([])
    // and the next toggle starts it again
    o.state.intro.config = { audio: '/i.mp3' }
    o.toggleIntro()
    resolveUrl('asset://localhost/i.mp3')
    await new Promise((r) => setTimeout(r, 0))
    expect(audio.made).toHaveLength(1)
  })
})

describe('plus buttons and the media viewer', () => {
  it('buttons from the configuration open the video overlay, repeating for "loop"', async () => {
    const { o } = overlays()
    o.setPlusButtons(buttonsFromConfig({ 拆解: { video: '/v.mp4', mode: 'loop' }, 其他: {} }), null)
    expect(o.state.plusButtons.map((b) => [b.label, b.mode, b.position])).toEqual([
      ['拆解', 'loop', { left: '20px', top: '30%' }],
      ['其他', 'once', { left: '20px', top: '30%' }],
    ])
    await o.onPlusButton(o.state.plusButtons[0])
    expect(o.state.plusVideo).toEqual({ show: true, src: 'asset://localhost/v.mp4', loop: true })
    await o.onPlusButton(o.state.plusButtons[1])
    expect(o.state.plusVideo).toEqual({ show: true, src: '', loop: false })
  })

  it('releases the object URLs of pictures read into the page once their items are dropped', async () => {
    quietConsole()
    // A file the asset scheme cannot reach is read into the page; a blob: path given as such
    // belongs to whoever made it.
    const { o } = overlays({
      toAssetUrl: async (p) => {
        if (p.startsWith('C:/') || p.startsWith('blob:')) throw 'outside the scope'
        return 'asset://localhost' + p
      },
      getImageBlobUrl: async (p) => (p.startsWith('blob:') ? p : URL.createObjectURL(new Blob([p]))),
    })
    const foreign = URL.createObjectURL(new Blob(['theirs']))
    const list = ['C:/scan/a.png', '/sitepack/b.png', foreign]
    const live = () => [...globalThis.__testBlobs.keys()].filter((u) => u !== foreign)
    const cases = [
      ['replaced by a new list', (items) => o.setMediaItems(items.slice(1))],
      ['exhibit switched', () => o.resetForExhibit({})],
      ['screen closed', () => o.dispose()],
    ]
    for (const [what, drop] of cases) {
      const items = await o.resolveMediaItems(list)
      o.setMediaItems(items)
      expect(live(), what).toHaveLength(1)
      drop(items)
      expect(live(), what).toEqual([])
      expect(globalThis.__testBlobs.has(foreign), what).toBe(true)
    }
    // Resolved after the screen closed: released at once.
    o.setMediaItems(await o.resolveMediaItems(list))
    expect(live()).toEqual([])
    expect(o.state.viewer.images).toEqual([])
  })

  const viewer = (index, show = true) => ({
    show,
    index,
    images: [
      { id: 'v1', type: 'video', src: 'asset://localhost/v1.mp4' },
      { id: 'v2', type: 'video', src: 'asset://localhost/v2.mp4' },
      { id: 'p', type: 'image', src: 'asset://localhost/p.png' },
    ],
  })
  it.each([
    ['the plus video closed', PlusVideoOverlay, { video: { show: true, src: 'asset://localhost/v.mp4', loop: false } }, { video: { show: false, src: 'asset://localhost/v.mp4', loop: false } }],
    ['the viewer stepped to the next video', MediaViewer, { viewer: viewer(0) }, { viewer: viewer(1) }],
    ['the viewer stepped to a picture', MediaViewer, { viewer: viewer(1) }, { viewer: viewer(2) }],
    ['the viewer closed', MediaViewer, { viewer: viewer(0) }, { viewer: viewer(0, false) }],
  ])('a video element dropped when %s has its player freed', async (_, Component, props, next) => {
    vi.spyOn(HTMLMediaElement.prototype, 'play').mockResolvedValue(undefined)
    vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {})
    const load = vi.spyOn(HTMLMediaElement.prototype, 'load').mockImplementation(() => {})
    const w = mount(Component, { props })
    await nextTick()
    const el = w.find('video').element
    expect(el.hasAttribute('src')).toBe(true)
    await w.setProps(next)
    expect(el.hasAttribute('src')).toBe(false)
    expect(load.mock.contexts).toContain(el)
    w.unmount()
  })

  it('places the buttons and the pictures within the editor\'s ranges; the stored values stay', async () => {
    const { o } = overlays()
    const cases = [
      [{ left: '-99999px', top: '5000px' }, { left: '0px', top: '800px' }],
      [{ left: '-1e308px', top: 5000 }, { left: '20px', top: '800px' }],
      [{ left: '250%', top: '-3%' }, { left: '100%', top: '0%' }],
      [{ left: 'abc', top: '' }, { left: '20px', top: '30%' }],
      [{ left: 15, top: ' 12.5PX ' }, { left: '15px', top: '12.5px' }],
      [null, { left: '20px', top: '30%' }],
    ]
    for (const [position, want] of cases) {
      const stored = JSON.stringify(position)
      o.setPlusButtons([{ label: 'b' }], position)
      expect(o.state.plusButtons[0].position, stored).toEqual(want)
      expect(JSON.stringify(position)).toBe(stored)
    }
    const items = await o.resolveMediaItems([{ path: '/a.jpg', viewerPos: { x: '1e308', y: '9000%' } }, { path: '/b.jpg', viewerPos: { x: '-700px', y: '12%' } }])
    expect(items.map((i) => i.viewerPos)).toEqual([{ x: '0px', y: '50%' }, { x: '-600px', y: '12%' }])
  })

  it('opens at an index limited to the items, and not at all without items', () => {
    const { o, stopLoop } = overlays()
    o.openMediaViewer(0)
    expect(o.state.viewer.show).toBe(false)
    expect(stopLoop).toHaveBeenCalled()
    o.setMediaItems([{ id: 'a' }, { id: 'b' }])
    o.openMediaViewer(7)
    expect([o.state.viewer.show, o.state.viewer.index]).toEqual([true, 1])
  })
})
