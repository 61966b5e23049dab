import { describe, it, expect, vi, beforeEach } from 'vitest'
import { frameDrawable } from '../src/components/videoFrame.js'
import { grabVideoFrame } from '../src/components/assetKinds.js'
import { createVideoThumbnail } from '../src/config/exhibitConfigDraft.js'
import { makeVideoThumbnail } from '../src/views/mainDisplayData.js'

// A video element whose player state the test sets; events as the engine sends them.
function fakeVideos() {
  const made = []
  const create = document.createElement.bind(document)
  vi.spyOn(document, 'createElement').mockImplementation((tag, ...rest) => {
    const el = create(tag, ...rest)
    if (tag === 'video') {
      let ready = 0
      Object.defineProperty(el, 'readyState', { get: () => ready, configurable: true })
      Object.defineProperty(el, 'videoWidth', { value: 320, configurable: true })
      Object.defineProperty(el, 'videoHeight', { value: 240, configurable: true })
      Object.defineProperty(el, 'duration', { value: 3, configurable: true })
      el.setReady = (n) => (ready = n)
      el.load = () => {}
      el.pause = () => {}
      made.push(el)
    }
    return el
  })
  return made
}

let draws
beforeEach(() => {
  draws = []
  const ctx = { drawImage: (...a) => draws.push(a) }
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(() => ctx)
  vi.spyOn(HTMLCanvasElement.prototype, 'toBlob').mockImplementation((cb) => cb(new Blob(['jpeg'])))
  vi.spyOn(HTMLCanvasElement.prototype, 'toDataURL').mockImplementation(() => 'data:image/jpeg;base64,AA')
})

const tick = () => new Promise((r) => setTimeout(r, 0))
const fire = (el, type) => el.dispatchEvent(new Event(type))

describe('frameDrawable', () => {
  it.each([
    [4, true],
    [3, true],
    [2, false],
    [1, false],
  ])('readyState %i: drawable at once = %s', async (state, now) => {
    const [video] = (fakeVideos(), [document.createElement('video')])
    video.setReady(state)
    let done = false
    frameDrawable(video).then(() => (done = true))
    await tick()
    expect(done).toBe(now)
    fire(video, 'canplay')
    await tick()
    expect(done).toBe(true)
  })
})

// Each thumbnail maker of the page: the asset library and picker, the configuration editor,
// the display's background tiles. The seek can end while the player holds only the current
// position's data; the frame is drawn once it can play, not before (it would come out black).
describe.each([
  ['grabVideoFrame', (url) => grabVideoFrame(url), (r) => expect(r).toMatch(/^blob:/)],
  ['createVideoThumbnail', (url) => createVideoThumbnail(url), (r) => expect(r).toMatch(/^blob:/)],
  ['makeVideoThumbnail', (url) => makeVideoThumbnail(url), (r) => expect(r).toBe('data:image/jpeg;base64,AA')],
])('%s', (_, make, checkResult) => {
  it('draws the seeked frame only once the player can play', async () => {
    const made = fakeVideos()
    const result = make('http://127.0.0.1:1/t/a.mp4')
    const [video] = made
    video.setReady(2)
    fire(video, 'loadeddata')
    fire(video, 'seeked')
    await tick()
    expect(draws).toEqual([])
    video.setReady(3)
    fire(video, 'canplay')
    checkResult(await result)
    expect(draws.length).toBe(1)
    expect(draws[0][0]).toBe(video)
  })

  it('draws at once when the seek ends with data ahead', async () => {
    const made = fakeVideos()
    const result = make('http://127.0.0.1:1/t/a.webm')
    const [video] = made
    video.setReady(4)
    fire(video, 'loadeddata')
    fire(video, 'seeked')
    checkResult(await result)
    expect(draws.length).toBe(1)
  })
})
