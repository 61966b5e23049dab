import { describe, it, expect, vi } from 'vitest'
import {
  parsePageScale,
  pageScaleStyle,
  musicVolume,
  loopTimeSeconds,
  getCameraSettings,
  CAMERA_DEFAULTS,
  backgroundMenuItem,
} from '../src/views/mainDisplayData.js'
import { loadWithCore, quietConsole } from './helpers.js'

describe('main display settings', () => {
  it.each([['3', 2], ['0.1', 0.5], ['abc', 1], ['1.5', 1.5], [null, 1], ['', 1], ['0.75x', 0.75]])(
    'page scale %s → %s', (v, s) => expect(parsePageScale(v)).toBe(s))

  it('lays the page out for a window 1/s the size and magnifies it from the top-left corner', () => {
    expect(pageScaleStyle(1)).toEqual({})
    expect(pageScaleStyle(2)).toEqual({ width: '50%', height: '50%', transform: 'scale(2)', transformOrigin: '0 0' })
  })

  it.each([['0.3', 0.3], ['30', 0.3], ['1', 1], ['250', 1], ['0.5', 0.5], ['50', 0.5], ['2', 0.02], ['-5', 0], ['x', 0.2], [null, 0.2]])(
    'music volume %s → %s', (v, want) => expect(musicVolume(v)).toBeCloseTo(want))

  it.each([[null, 8.5], ['0', 8.5], ['abc', 8.5], ['0.2', 1], ['12', 12]])(
    'loop time %s → %s s', (v, want) => expect(loopTimeSeconds(v)).toBe(want))

  it('camera settings: absent and unparsable values keep their defaults; only "true" turns rotation on', async () => {
    const stored = {
      camera_rotate_speed: '3.5',
      camera_auto_rotate_speed: 'fast',
      camera_auto_rotate_delay: 'soon',
      camera_enable_auto_rotate: 'yes',
    }
    const s = await getCameraSettings(async (k) => stored[k] ?? null)
    expect(s).toEqual({ ...CAMERA_DEFAULTS, rotateSpeed: 3.5, enableAutoRotate: false })
  })

  // A resume delay of 0 means "never resume"; any other number stored as 0 keeps its default.
  it.each([
    ['camera_auto_rotate_delay', 'autoRotateDelay', 0],
    ['camera_rotate_speed', 'rotateSpeed', CAMERA_DEFAULTS.rotateSpeed],
    ['camera_auto_rotate_speed', 'autoRotateSpeed', CAMERA_DEFAULTS.autoRotateSpeed],
    ['camera_auto_restore_delay', 'autoRestoreDelay', CAMERA_DEFAULTS.autoRestoreDelay],
  ])('camera setting %s stored as "0" → %s %s', async (key, name, want) => {
    const s = await getCameraSettings(async (k) => (k === key ? '0' : null))
    expect(s).toEqual({ ...CAMERA_DEFAULTS, [name]: want })
  })

  it('a failing read logs the warning and keeps what was read so far', async () => {
    quietConsole()
    const read = vi.fn(async (k) => {
      if (k === 'camera_auto_rotate_delay') throw 'db locked'
      return k === 'camera_rotate_speed' ? '4' : null
    })
    const s = await getCameraSettings(read)
    expect(s).toEqual({ ...CAMERA_DEFAULTS, rotateSpeed: 4 })
    expect(console.warn).toHaveBeenCalledWith('[getCameraSettings] 读取设置失败，使用默认值:', 'db locked')
    expect(read).toHaveBeenCalledTimes(3)
  })

  it('background tiles without a preview are black', () => {
    expect(backgroundMenuItem({ projectName: '夜景' }, '')).toEqual({ label: '夜景', value: '夜景', color: '#000000' })
    expect(backgroundMenuItem({ projectName: 'a', value: 'v' }, 'asset://x')).toEqual({ label: 'a', value: 'v', img: 'asset://x' })
  })
})

describe('exhibit and background lists', () => {
  it('keeps enabled exhibits in order, resolves preview and model, leaves video and audio stored', async () => {
    quietConsole()
    await loadWithCore({
      'plugin:path|resolve_directory': () => '/data',
      get_exhibits: () => [
        { id: 1, project_name: 'A', is_enabled: 1, is_default: 0, item_type: 'm3d', preview_path: '/sitepack/a/p.png', model_path: '/sitepack/a/m.glb', video_path: '/sitepack/a/v.mp4', audio_path: null },
        { id: 2, project_name: 'B', is_enabled: 0, item_type: 'm3d' },
        { id: 3, project_name: 'C', display_name: '丙', is_enabled: 1, item_type: 'vd', video_path: '/sitepack/c/v.mp4' },
      ],
      get_backgrounds: () => [
        { id: 1, name: '白', item_type: 'img', src_path: '/whitebg.png' },
        { id: 2, name: '山', item_type: 'img', src_path: '/sitepack/bg/s.jpg', preview_path: null },
        { id: 3, name: '海', item_type: 'video', src_path: '/sitepack/bg/h.mp4', preview_path: null },
      ],
    })
    const data = await import('../src/views/mainDisplayData.js')
    const list = await data.getSitepackList()
    expect(list.map((e) => [e.id, e.projectName, e.displayName, e.type, e.preview, e.model, e.video])).toEqual([
      [1, 'A', '', 'm3d', 'asset://localhost/data/sitepack/a/p.png', 'asset://localhost/data/sitepack/a/m.glb', '/sitepack/a/v.mp4'],
      [3, 'C', '丙', 'vd', '', '', '/sitepack/c/v.mp4'],
    ])
    expect(data.exhibitMenuItems(list)[0]).toEqual({ label: 'A', value: 'A', img: 'asset://localhost/data/sitepack/a/p.png' })
    const bgs = await data.fetchBackgrounds()
    expect(bgs.map((b) => [b.projectName, b.type, b.src, b.preview])).toEqual([
      ['山', 'img', 'asset://localhost/data/sitepack/bg/s.jpg', 'asset://localhost/data/sitepack/bg/s.jpg'],
      ['海', 'video', 'asset://localhost/data/sitepack/bg/h.mp4', ''],
    ])
    // an asset: video source gets no page-made thumbnail
    const thumb = vi.fn()
    expect(await data.backgroundPreview(bgs[1], thumb)).toBe('')
    expect(thumb).not.toHaveBeenCalled()
  })
})
