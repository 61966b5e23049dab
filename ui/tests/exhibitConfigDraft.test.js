import { describe, it, expect, beforeEach } from 'vitest'
import { nextTick } from 'vue'
import { flushPromises } from '@vue/test-utils'
import { loadWithCore, quietConsole } from './helpers.js'

// What the core returns for an exhibit that was created but never configured.
const freshRecord = (id = 1) => ({
  id,
  project_name: 'p' + id,
  description: null,
  name: null,
  title_name: false,
  plus: true,
  hdrmap: null,
  item_type: 'm3d',
  sao: { stu: true },
  bloom: { stu: true },
  anim: { mode: 'loop' },
  intro: { text: null, audio: null, mode: 'once' },
})

let stored
let env
let mod

async function setup(handlers = {}) {
  env = await loadWithCore({
    'plugin:path|resolve_directory': () => '/data',
    get_project_directory: () => '/data/sitepack',
    get_hdri_list: () => ['HDRIs/GSG_PRO_STUDIOS_METAL_001.jpg', 'HDRIs/GSG_PRO_STUDIOS_METAL_039.jpg'],
    get_exhibit_config: ({ exhibitId }) => ({ ...freshRecord(exhibitId), ...(stored[exhibitId] || {}) }),
    save_exhibit_config: ({ exhibitId, config }) => {
      stored[exhibitId] = config
      return null
    },
    save_tpoint_screen_pos: ({ exhibitId, pointKey }) => {
      if (!stored[exhibitId]?.plus_tpoints?.[pointKey]) throw '标注点尚未入库，请先保存完整配置'
      return null
    },
    ...handlers,
  })
  mod = await import('../src/config/exhibitConfigDraft.js')
  return mod
}

const commands = (name) => env.core.calls.filter((c) => c.cmd === name)

beforeEach(() => {
  quietConsole()
  stored = {}
})

describe('value normalisation', () => {
  it('turns any input into a length of px or %', async () => {
    const { normalizeLengthValue } = await setup()
    const cases = [
      [12, '12px'], [-3.5, '-3.5px'], [NaN, '0px'], [Infinity, '0px'],
      [' 30% ', '30%'], ['12PX', '12PX'], ['-1.25px', '-1.25px'], ['15', '15px'],
      ['abc', '0px'], ['12em', '0px'], ['.5px', '0px'], ['', '0px'], [null, '0px'], [undefined, '0px'], [{}, '0px'],
    ]
    for (const [input, want] of cases) expect(normalizeLengthValue(input), String(input)).toBe(want)
    expect(normalizeLengthValue('x', '20px')).toBe('20px')
  })

  it('rounds and clamps label font sizes', async () => {
    const { normalizeLabelFontSize } = await setup()
    const cases = [[60, 48], [5, 10], ['abc', 13], [12.4, 12], [undefined, 13], [null, 10], ['', 10], ['20', 20], [12.5, 13]]
    for (const [input, want] of cases) expect(normalizeLabelFontSize(input), String(input)).toBe(want)
  })

  it('clamps dragged label positions to the visible band', async () => {
    const { clampScreenPos } = await setup()
    const cases = [[0, 0.05], [1, 0.95], [0.123456, 0.1235], [0.5, 0.5], [NaN, 0.5], ['0.2', 0.5], [-3, 0.05]]
    for (const [input, want] of cases) expect(clampScreenPos(input), String(input)).toBe(want)
  })

  it('reads media entries from paths and objects', async () => {
    const { normalizeMediaItem } = await setup()
    const at0 = { x: '0px', y: '0px' }
    const cases = [
      ['/sitepack/a/clip.MOV', { path: '/sitepack/a/clip.MOV', type: 'video', viewerPos: at0 }],
      ['photo.jpeg', { path: 'photo.jpeg', type: 'image', viewerPos: at0 }],
      ['   ', null],
      [{ file_name: ' b.webm ', viewerPos: { x: 10, y: '5%' } }, { path: 'b.webm', type: 'video', viewerPos: { x: '10px', y: '5%' } }],
      [{ path: 'c.mp4', type: 'image' }, { path: 'c.mp4', type: 'image', viewerPos: at0 }],
      [{ path: 'd.png', type: 'gif' }, { path: 'd.png', type: 'image', viewerPos: at0 }],
      [{ path: 3, file_name: 'e.png' }, null],
      [42, null],
    ]
    for (const [input, want] of cases) expect(normalizeMediaItem(input), JSON.stringify(input)).toEqual(want)
  })
})

describe('loading a draft', () => {
  it('lets the core values win and fills only what it leaves out', async () => {
    const { getExhibitConfigDraft } = await setup()
    const draft = getExhibitConfigDraft(1)
    await draft.ensureLoaded()
    const c = draft.state.config
    expect(c.title_name).toBe(false)
    expect(c.plus).toBe(true)
    expect(c.hdrmap).toBeNull()
    expect(c.name).toBeNull()
    expect(c.sao).toEqual({ stu: true })
    expect(c.bloom).toEqual({ stu: true, threshold: 2, strength: 0.4, radius: 0.9 })
    expect(c.anim.mode).toBe('loop')
    expect(c.intro).toEqual({ text: null, audio: null, mode: 'once' })
    expect(c.buttonsPosition).toEqual({ left: '20px', top: '30%' })
    expect(c.plus_anim).toEqual({ fps: 30, spite: [1, 50, 51, 100], idel: [101, 200] })
    expect(draft.state.initialized).toBe(true)
    expect(draft.state.dirty).toBe(false)
    expect(draft.state.exhibitName).toBe('展品')
    expect(draft.state.itemType).toBe('m3d')
    expect(draft.state.hdrOptions).toEqual([
      { label: 'Metal 001', value: 'HDRIs/GSG_PRO_STUDIOS_METAL_001.jpg' },
      { label: 'Metal 039', value: 'HDRIs/GSG_PRO_STUDIOS_METAL_039.jpg' },
    ])
  })

  it('normalises points and buttons as received and keeps one draft per exhibit', async () => {
    stored[4] = {
      plus_tpoints: {
        A: { name: null, labelFontSize: 60, screenPos: { x: 0.2, y: null }, videoPos: { x: '', y: 12 } },
        B: {},
      },
      buttons: { Go: { video: null } },
      im: 'nope',
    }
    const { getExhibitConfigDraft } = await setup()
    const draft = getExhibitConfigDraft(4, { exhibitName: '恐龙' })
    expect(getExhibitConfigDraft('4')).toBe(draft)
    await Promise.all([draft.ensureLoaded(), draft.ensureLoaded()])
    expect(commands('get_exhibit_config')).toHaveLength(1)
    const [a, b] = draft.state.tpointsList
    expect(a).toMatchObject({ key: 'A', name: '', labelFontSize: 48, screenPos: { x: 0.2, y: 0.3 }, videoPos: { x: '', y: '12px' } })
    expect(b).toMatchObject({ key: 'B', labelFontSize: 13, screenPos: { x: 0.5, y: 0.3 }, damping: 0.3, focusScale: 2, audioMode: 'once' })
    expect(a._draftId).toBe('tp-4-1')
    expect(draft.state.buttonsList).toEqual([{ label: 'Go', video: '', mode: 'once' }])
    expect(draft.state.config.im).toEqual([])
    expect(draft.state.exhibitName).toBe('恐龙')
  })

  it('gives a nested object that is null or no object its defaults', async () => {
    const { getExhibitConfigDraft, fillConfigDefaults, createDefaultConfig } = await setup()
    const defaults = createDefaultConfig()
    for (const key of ['intro', 'sao', 'bloom', 'anim', 'plus_anim', 'buttonsPosition']) {
      for (const bad of [null, 'x', 3, [1, 2], true]) {
        expect(fillConfigDefaults({ [key]: bad })[key], `${key}: ${JSON.stringify(bad)}`).toEqual(defaults[key])
      }
    }
    // Top-level values and the members inside a nested object still keep a null.
    expect(fillConfigDefaults({ name: null, intro: { text: null } })).toMatchObject({ name: null, intro: { text: null, audio: '', mode: 'once' } })
    const draft = getExhibitConfigDraft(1)
    await draft.ensureLoaded()
    const edited = JSON.parse(draft.getJsonPreview())
    Object.assign(edited, { intro: null, bloom: null, buttonsPosition: 'top' })
    draft.applyJsonPreview(JSON.stringify(edited))
    expect(draft.state.config.intro).toEqual({ text: '', audio: '', mode: 'once' })
    expect(draft.state.config.bloom).toEqual(defaults.bloom)
    expect(draft.state.config.buttonsPosition).toEqual(defaults.buttonsPosition)
  })

  it('keeps the draft as it was when the load fails', async () => {
    const { getExhibitConfigDraft } = await setup({ get_exhibit_config: () => { throw 'Query returned no rows' } })
    const draft = getExhibitConfigDraft(9)
    await expect(draft.ensureLoaded()).rejects.toBe('Query returned no rows')
    expect(draft.state.initialized).toBe(false)
    expect(draft.state.loading).toBe(false)
  })

  it('falls back to one HDRI choice and asks the core only once', async () => {
    const { getExhibitConfigDraft } = await setup({ get_hdri_list: () => { throw 'boom' } })
    await getExhibitConfigDraft(1).ensureLoaded()
    await getExhibitConfigDraft(2).ensureLoaded()
    expect(getExhibitConfigDraft(2).state.hdrOptions).toEqual([{ label: 'Metal 039', value: 'HDRIs/GSG_PRO_STUDIOS_METAL_039.jpg' }])
    expect(commands('get_hdri_list')).toHaveLength(1)
  })
})

describe('editing and saving', () => {
  it('tracks unsaved changes against what was stored', async () => {
    const { getExhibitConfigDraft } = await setup()
    const draft = getExhibitConfigDraft(1)
    await draft.ensureLoaded()
    draft.state.config.name = '新名字'
    expect(draft.state.dirty).toBe(true)
    draft.state.config.name = null
    expect(draft.state.dirty).toBe(false)
    draft.addButton()
    expect(draft.state.activeTab).toBe('buttons')
    expect(draft.state.dirty).toBe(true)
    const sent = await draft.save()
    expect(draft.state.dirty).toBe(false)
    expect(sent.buttons).toEqual({ 按钮1: { video: '', mode: 'once' } })
    expect(commands('save_exhibit_config')[0].args).toEqual({ exhibitId: 1, config: sent })
  })

  it('leaves the working copy and dirty flag alone when the save fails', async () => {
    const { getExhibitConfigDraft } = await setup({ save_exhibit_config: () => { throw 'FOREIGN KEY constraint failed' } })
    const draft = getExhibitConfigDraft(1)
    await draft.ensureLoaded()
    draft.state.config.title_name = true
    await expect(draft.save()).rejects.toBe('FOREIGN KEY constraint failed')
    expect(draft.state.dirty).toBe(true)
    expect(draft.state.saving).toBe(false)
    expect(draft.state.config.title_name).toBe(true)
  })

  it('names a new button with the lowest unused number', async () => {
    const { getExhibitConfigDraft } = await setup()
    const draft = getExhibitConfigDraft(1)
    await draft.ensureLoaded()
    const cases = [
      [[], '按钮1'],
      [['按钮2'], '按钮1'],
      [['按钮1', '按钮2'], '按钮3'],
      [['按钮1', '按钮3'], '按钮2'],
      [['按钮2', '按钮3'], '按钮1'],
      [['播放', '按钮1'], '按钮2'],
    ]
    for (const [labels, want] of cases) {
      draft.state.buttonsList = labels.map((label) => ({ label, video: label + '.mp4', mode: 'once' }))
      draft.addButton()
      expect(draft.state.buttonsList.at(-1).label, labels.join(',')).toBe(want)
      // Every button survives the save's label map with its own video.
      expect(Object.keys(draft.getPlainConfig().buttons)).toHaveLength(labels.length + 1)
    }
  })

  it('stores two buttons of one label as the later one', async () => {
    const { getExhibitConfigDraft } = await setup()
    const draft = getExhibitConfigDraft(1)
    await draft.ensureLoaded()
    draft.addButton()
    draft.addButton()
    draft.state.buttonsList[0].label = 'X'
    draft.state.buttonsList[0].video = 'first.mp4'
    draft.state.buttonsList[1].label = 'X'
    draft.state.buttonsList[1].mode = 'loop'
    expect(draft.getPlainConfig().buttons).toEqual({ X: { video: '', mode: 'loop' } })
  })

  it('gives new points the next free key', async () => {
    stored[1] = { plus_tpoints: { Part001: {}, Part003: {} } }
    const { getExhibitConfigDraft } = await setup()
    const draft = getExhibitConfigDraft(1)
    await draft.ensureLoaded()
    draft.addTpoint()
    const added = draft.state.tpointsList[2]
    expect(added).toMatchObject({ key: 'Part004', name: '标注点3', labelFontSize: 13, screenPos: { x: 0.5, y: 0.3 } })
    expect(draft.state.activeTab).toBe('tpoints')
    expect(draft.state.expandedTpointRowKeys).toEqual([added._draftId])
    draft.removeTpoint(2)
    expect(draft.state.expandedTpointRowKeys).toEqual([])
    expect(draft.state.dirty).toBe(false)
  })

  it('moves media within the list only', async () => {
    const { getExhibitConfigDraft } = await setup()
    const draft = getExhibitConfigDraft(1)
    await draft.ensureLoaded()
    draft.addMedia('a.png')
    draft.addMedia({ file_name: 'b.mp4' })
    draft.addMedia('  ')
    const paths = () => draft.state.config.im.map((m) => m.path)
    expect(paths()).toEqual(['a.png', 'b.mp4'])
    draft.moveMedia(0, -1)
    draft.moveMedia(1, 1)
    expect(paths()).toEqual(['a.png', 'b.mp4'])
    draft.moveMedia(0, 1)
    expect(paths()).toEqual(['b.mp4', 'a.png'])
    const id = draft.state.config.im[1]._draftId
    expect(draft.findMediaIndexByDraftId(id)).toBe(1)
    expect(draft.getPlainConfig().im).toEqual([
      { path: 'b.mp4', type: 'video', viewerPos: { x: '0px', y: '0px' } },
      { path: 'a.png', type: 'image', viewerPos: { x: '0px', y: '0px' } },
    ])
  })

  it('applies pasted JSON without moving the snapshot and refuses text that does not parse', async () => {
    const { getExhibitConfigDraft } = await setup()
    const draft = getExhibitConfigDraft(1)
    await draft.ensureLoaded()
    const before = draft.getJsonPreview()
    expect(() => draft.applyJsonPreview(before.slice(0, -2))).toThrow()
    expect(draft.getJsonPreview()).toBe(before)
    expect(draft.state.dirty).toBe(false)
    const edited = JSON.parse(before)
    edited.plus = false
    edited.id = 99
    edited.plus_tpoints = { K: { labelFontSize: 5 } }
    draft.applyJsonPreview(JSON.stringify(edited))
    expect(draft.state.dirty).toBe(true)
    expect(draft.state.config.plus).toBe(false)
    expect(draft.state.config.id).toBe(1)
    expect(draft.state.tpointsList[0]).toMatchObject({ key: 'K', labelFontSize: 10 })
    draft.applyJsonPreview(before)
    expect(draft.state.dirty).toBe(false)
  })
})

describe('a save in flight', () => {
  it('counts as stored only the points it sent', async () => {
    let release
    const { getExhibitConfigDraft } = await setup()
    const realSave = env.core.handlers.save_exhibit_config
    env.core.handlers.save_exhibit_config = async (args) => {
      await new Promise((r) => (release = r))
      return realSave(args)
    }
    const draft = getExhibitConfigDraft(1)
    await draft.ensureLoaded()
    draft.addTpoint()
    const saving = draft.save()
    await flushPromises()
    draft.addTpoint()
    release()
    const sent = await saving
    expect(Object.keys(sent.plus_tpoints)).toEqual(['Part001'])
    expect(draft.state.dirty).toBe(true)
    // Part002 is not stored yet: editing its position stores the configuration first.
    env.core.handlers.save_exhibit_config = realSave
    await draft.startPointPositionEdit('Part002')
    expect(commands('save_exhibit_config')).toHaveLength(2)
    draft.updatePointScreenPos('Part002', 0.25, 0.75)
    expect(await draft.confirmPointPositionEdit()).toEqual({ pointKey: 'Part002', x: 0.25, y: 0.75 })
    expect(draft.state.dirty).toBe(false)
  })
})

describe('moving a point label', () => {
  it('stores a new point first, then only its position', async () => {
    const { getExhibitConfigDraft } = await setup()
    const draft = getExhibitConfigDraft(1)
    await draft.ensureLoaded()
    draft.addTpoint()
    const point = await draft.startPointPositionEdit('Part001')
    expect(point.key).toBe('Part001')
    expect(env.core.names().filter((n) => n.startsWith('save_'))).toEqual(['save_exhibit_config'])
    expect(draft.state.positionEditor).toMatchObject({ active: true, pointKey: 'Part001', originalPosition: { x: 0.5, y: 0.3 } })
    draft.updatePointScreenPos('Part001', 1, 0.123456)
    draft.state.config.name = 'unsaved'
    const result = await draft.confirmPointPositionEdit()
    expect(result).toEqual({ pointKey: 'Part001', x: 0.95, y: 0.1235 })
    expect(commands('save_tpoint_screen_pos')[0].args).toEqual({ exhibitId: 1, pointKey: 'Part001', x: 0.95, y: 0.1235 })
    expect(draft.state.positionEditor.active).toBe(false)
    // The position counts as stored; the name does not.
    expect(draft.state.dirty).toBe(true)
    draft.state.config.name = null
    expect(draft.state.dirty).toBe(false)
  })

  it('cancels back to the exact position from before the first start', async () => {
    const cases = [
      ['a position off the drag band', { x: 0.02, y: 0.99 }],
      ['more decimals than a drag keeps', { x: 0.123456, y: 0.654321 }],
      ['an ordinary position', { x: 0.4, y: 0.6 }],
    ]
    for (const [what, original] of cases) {
      stored[1] = { plus_tpoints: { P: { screenPos: original } } }
      const { getExhibitConfigDraft } = await setup()
      const draft = getExhibitConfigDraft(1)
      await draft.ensureLoaded()
      await draft.startPointPositionEdit('P')
      draft.updatePointScreenPos('P', 0.7, 0.7)
      // The display starts the same edit again after the editor did: the original stays.
      await draft.startPointPositionEdit('P')
      expect(draft.state.positionEditor.originalPosition, what).toEqual(original)
      draft.updatePointScreenPos('P', 0.8, 0.8)
      draft.cancelPointPositionEdit()
      expect(draft.getTpoint('P').screenPos, what).toEqual(original)
      expect(draft.state.dirty, what).toBe(false)
      expect(commands('save_tpoint_screen_pos'), what).toEqual([])
    }
  })

  // Exhibit 1's draft with its stored point P (at 0.4, 0.6) under edit, dragged to 0.7, 0.7.
  async function draggingP() {
    stored[1] = { plus_tpoints: { P: { screenPos: { x: 0.4, y: 0.6 } } } }
    const { getExhibitConfigDraft } = await setup()
    const draft = getExhibitConfigDraft(1)
    await draft.ensureLoaded()
    await draft.startPointPositionEdit('P')
    draft.updatePointScreenPos('P', 0.7, 0.7)
    return draft
  }

  it('a whole save during the edit stores the point where it was; 确定并保存 or 取消 settle it', async () => {
    const draft = await draggingP()
    draft.state.config.name = 'saved with it'
    const sent = await draft.save()
    expect(sent.plus_tpoints.P.screenPos).toEqual({ x: 0.4, y: 0.6 })
    expect(stored[1].name).toBe('saved with it')
    // The label is still where it was dragged, and that is not stored.
    expect(draft.getTpoint('P').screenPos).toEqual({ x: 0.7, y: 0.7 })
    expect(draft.state.positionEditor).toMatchObject({ active: true, pointKey: 'P' })
    expect(draft.state.dirty).toBe(true)
    draft.cancelPointPositionEdit()
    expect(draft.state.dirty).toBe(false)
    // The same with the position confirmed after the save.
    await draft.startPointPositionEdit('P')
    draft.updatePointScreenPos('P', 0.25, 0.75)
    await draft.save()
    expect(stored[1].plus_tpoints.P.screenPos).toEqual({ x: 0.4, y: 0.6 })
    await draft.confirmPointPositionEdit()
    expect(commands('save_tpoint_screen_pos').at(-1).args).toMatchObject({ pointKey: 'P', x: 0.25, y: 0.75 })
    expect(draft.state.dirty).toBe(false)
  })

  it('reports a failure when the point under edit was renamed', async () => {
    const draft = await draggingP()
    draft.getTpoint('P').key = 'Q'
    await expect(draft.confirmPointPositionEdit()).rejects.toThrow('未找到对应的标注点')
    expect(commands('save_tpoint_screen_pos')).toEqual([])
    expect(draft.state.positionEditor).toMatchObject({ active: true, pointKey: 'P', saving: false })
    draft.cancelPointPositionEdit()
    expect(draft.state.positionEditor.active).toBe(false)
  })

  it('goes on through applied text that still holds the point, and ends as 取消 when it does not', async () => {
    stored[1] = { plus_tpoints: { P: { screenPos: { x: 0.4, y: 0.6 } }, Q: { name: 'q' } }, im: ['/sitepack/a.jpg'] }
    const { getExhibitConfigDraft } = await setup()
    const draft = getExhibitConfigDraft(1)
    await draft.ensureLoaded()
    await draft.startPointPositionEdit('P')
    draft.updatePointScreenPos('P', 0.7, 0.7)
    const rows = draft.state.tpointsList.map((p) => p._draftId)
    draft.setExpandedTpointRows(rows)
    const mediaId = draft.state.config.im[0]._draftId
    const running = { active: true, pointKey: 'P', originalPosition: { x: 0.4, y: 0.6 } }

    // The tab's own text handed back: nothing is applied, nothing rebuilt.
    const points = draft.state.tpointsList
    expect(draft.applyJsonPreview(draft.getJsonPreview())).toBe(false)
    expect(draft.state.tpointsList).toBe(points)
    expect(draft.state.positionEditor).toMatchObject(running)

    // A text that changes something else and still holds P: the edit goes on with the dragged
    // position, the rows stay expanded, the media card keeps its id.
    const edited = JSON.parse(draft.getJsonPreview())
    edited.name = 'renamed'
    edited.plus_tpoints.Q.name = 'q2'
    expect(draft.applyJsonPreview(JSON.stringify(edited))).toBe(true)
    expect(draft.state.positionEditor).toMatchObject(running)
    expect(draft.getTpoint('P').screenPos).toEqual({ x: 0.7, y: 0.7 })
    expect(draft.state.tpointsList.map((p) => p._draftId)).toEqual(rows)
    expect(draft.state.expandedTpointRowKeys).toEqual(rows)
    expect(draft.state.config.im[0]._draftId).toBe(mediaId)
    draft.cancelPointPositionEdit()
    expect(draft.getTpoint('P').screenPos).toEqual({ x: 0.4, y: 0.6 })

    // A text without the point under edit cancels it: 取消's way, nothing of the drag is kept.
    await draft.startPointPositionEdit('P')
    draft.updatePointScreenPos('P', 0.9, 0.9)
    const without = JSON.parse(draft.getJsonPreview())
    delete without.plus_tpoints.P
    draft.applyJsonPreview(JSON.stringify(without))
    expect(draft.state.positionEditor.active).toBe(false)
    expect(draft.state.tpointsList.map((p) => p.key)).toEqual(['Q'])
    expect(draft.state.expandedTpointRowKeys).toEqual([rows[1]])
    expect(commands('save_tpoint_screen_pos')).toEqual([])
  })

  it('takes the exhibit\'s kind afresh without touching unsaved edits', async () => {
    const { getExhibitConfigDraft } = await setup()
    stored[1] = { item_type: 'vd' }
    const draft = getExhibitConfigDraft(1, { exhibitName: 'x' })
    await draft.ensureLoaded()
    expect(draft.state.itemType).toBe('vd')
    draft.state.config.name = 'unsaved'
    stored[1] = { item_type: 'm3d', name: 'stored' }
    await draft.refreshFromStore()
    expect(draft.state.itemType).toBe('m3d')
    expect(draft.state.config.name).toBe('unsaved')
    // A forced reload later does not bring the old kind back.
    await draft.ensureLoaded(true)
    expect(draft.state.itemType).toBe('m3d')
  })

  it('shows what was stored meanwhile when nothing is unsaved, keeping ids and expanded rows', async () => {
    stored[1] = { name: 'a', plus_tpoints: { P: { name: 'p' }, Q: { name: 'q' } }, im: ['/sitepack/a.jpg'] }
    let gone = false
    const { getExhibitConfigDraft } = await setup({
      get_exhibit_config: ({ exhibitId }) => {
        if (gone) throw 'Query returned no rows'
        return { ...freshRecord(exhibitId), ...stored[exhibitId] }
      },
    })
    const draft = getExhibitConfigDraft(1)
    await draft.ensureLoaded()
    const [p, q] = draft.state.tpointsList.map((t) => t._draftId)
    draft.setExpandedTpointRows([q])
    const media = draft.state.config.im[0]._draftId
    // Stored by someone else: another instance on the same library.
    stored[1] = { name: 'b', plus_tpoints: { Q: { name: 'q2' }, R: { name: 'r' } }, im: ['/sitepack/a.jpg'] }
    await draft.refreshFromStore()
    expect(draft.state.config.name).toBe('b')
    expect(draft.state.tpointsList.map((t) => [t.key, t.name])).toEqual([['Q', 'q2'], ['R', 'r']])
    expect(draft.state.tpointsList[0]._draftId).toBe(q)
    expect(draft.state.tpointsList[1]._draftId).not.toBe(p)
    expect(draft.state.expandedTpointRowKeys).toEqual([q])
    expect(draft.state.config.im[0]._draftId).toBe(media)
    expect(draft.state.dirty).toBe(false)
    // During a position edit nothing is replaced either.
    await draft.startPointPositionEdit('Q')
    stored[1] = { name: 'c' }
    await draft.refreshFromStore()
    expect(draft.state.config.name).toBe('b')
    expect(draft.state.positionEditor.active).toBe(true)
    // An exhibit deleted meanwhile: the read fails and the draft stays as it was.
    draft.cancelPointPositionEdit()
    gone = true
    await expect(draft.refreshFromStore()).rejects.toBe('Query returned no rows')
    expect(draft.state.config.name).toBe('b')
  })

  it('puts the old position back on cancel and keeps the edit when the store refuses', async () => {
    stored[1] = { plus_tpoints: { P: { screenPos: { x: 0.4, y: 0.6 } } } }
    const { getExhibitConfigDraft } = await setup({ save_tpoint_screen_pos: () => { throw '标注点尚未入库，请先保存完整配置' } })
    const draft = getExhibitConfigDraft(1)
    await expect(draft.startPointPositionEdit('nope')).rejects.toThrow('未找到对应的标注点')
    await draft.startPointPositionEdit('P')
    expect(commands('save_exhibit_config')).toHaveLength(0)
    draft.updatePointScreenPos('P', 0.7, 0.7)
    draft.cancelPointPositionEdit()
    expect(draft.getTpoint('P').screenPos).toEqual({ x: 0.4, y: 0.6 })
    expect(draft.state.dirty).toBe(false)
    await draft.startPointPositionEdit('P')
    draft.updatePointScreenPos('P', 0.7, 0.7)
    await expect(draft.confirmPointPositionEdit()).rejects.toBe('标注点尚未入库，请先保存完整配置')
    expect(draft.state.positionEditor).toMatchObject({ active: true, pointKey: 'P', saving: false })
    expect(await getExhibitConfigDraft(2).confirmPointPositionEdit()).toBeNull()
  })
})

describe('media URLs', () => {
  it('gives images their loadable URL as preview and a slow video none', async () => {
    const { getExhibitConfigDraft, setVideoThumbnailMaker } = await setup()
    setVideoThumbnailMaker(() => Promise.reject(new Error('视频缩略图生成超时')))
    const draft = getExhibitConfigDraft(1)
    await draft.ensureLoaded()
    draft.addMedia('/sitepack/e/a.png')
    draft.addMedia('/sitepack/e/v.mp4')
    await nextTick()
    await flushPromises()
    const [img, vid] = draft.state.config.im
    expect(draft.getMediaAssetUrl(img)).toBe('asset://localhost/data/sitepack/e/a.png')
    expect(draft.getMediaPreviewUrl(img)).toBe('asset://localhost/data/sitepack/e/a.png')
    expect(draft.getMediaAssetUrl(vid)).toBe('asset://localhost/data/sitepack/e/v.mp4')
    expect(draft.getMediaPreviewUrl(vid)).toBe('')
    setVideoThumbnailMaker(null)
  })

  it('does not bring back an entry removed while its URL was on its way', async () => {
    let openGate
    const gate = new Promise((r) => (openGate = r))
    const { getExhibitConfigDraft } = await setup({
      // A path relative to the project directory waits for the directory setting.
      get_project_directory: async () => {
        await gate
        return '/data/sitepack'
      },
    })
    const draft = getExhibitConfigDraft(1)
    await draft.ensureLoaded()
    draft.addMedia('e/gone.png')
    draft.addMedia('/sitepack/e/kept.png')
    await flushPromises()
    const [gone, kept] = draft.state.config.im
    draft.removeMedia(0)
    openGate()
    await flushPromises()
    expect(draft.getMediaAssetUrl(gone)).toBe('')
    expect(draft.getMediaPreviewUrl(gone)).toBe('')
    expect(draft.getMediaPreviewUrl(kept)).toBe('asset://localhost/data/sitepack/e/kept.png')
    // Added again later, the path resolves as any other.
    draft.addMedia('e/gone.png')
    await flushPromises()
    expect(draft.getMediaAssetUrl(draft.state.config.im[1])).toBe('asset://localhost/data/sitepack/e/gone.png')
  })

  it('drops and revokes the URLs of removed entries', async () => {
    const { getExhibitConfigDraft, setVideoThumbnailMaker } = await setup()
    setVideoThumbnailMaker(() => Promise.resolve(URL.createObjectURL(new Blob(['x']))))
    const draft = getExhibitConfigDraft(1)
    await draft.ensureLoaded()
    draft.addMedia('/sitepack/e/v.webm')
    await flushPromises()
    const vid = draft.state.config.im[0]
    const thumb = draft.getMediaPreviewUrl(vid)
    expect(thumb).toMatch(/^blob:/)
    draft.removeMedia(0)
    expect(draft.getMediaPreviewUrl(vid)).toBe('')
    expect(draft.getMediaAssetUrl(vid)).toBe('')
    expect(globalThis.__testBlobs.has(thumb)).toBe(false)
    setVideoThumbnailMaker(null)
  })
})
