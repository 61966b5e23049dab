import { describe, it, expect, vi, afterEach } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import SideFab from '../src/components/SideFab.vue'

const items = [
  { label: '展品一', img: 'asset://localhost/a.png' },
  { label: '展品二', color: '#000000' },
  { label: '展品三' },
]
const altItems = [{ label: '背景一' }, { label: '背景二' }]

let wrapper
function make(props = {}) {
  wrapper = mount(SideFab, { props: { items, altItems, ...props }, attachTo: document.body })
  return wrapper
}
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
})

const openMenu = async (w) => {
  await w.find('.fab-button').trigger('click')
}
const topEntries = (w) => w.findAll('.fab-top-item')

describe('SideFab', () => {
  it('opens on the top page with the default entries and gets the focus', async () => {
    const w = make()
    expect(w.find('.fab-panel').exists()).toBe(false)
    await openMenu(w)
    await nextTick()
    expect(w.emitted('open')).toHaveLength(1)
    expect(w.vm.panelType()).toBe('top')
    expect(topEntries(w).map((e) => e.text())).toEqual(['打开列表', '打开备选', '功能 2', '功能 3'])
    expect(document.activeElement).toBe(w.find('.side-fab').element)
  })

  it('top entries without actions: first opens the main list, second the alternative, third reports', async () => {
    const w = make({ topItems: [{ label: 'A' }, { label: 'B' }, { label: 'C' }] })
    await openMenu(w)
    await topEntries(w)[0].trigger('click')
    expect(w.vm.panelType()).toBe('main')
    expect(w.emitted('open-main')).toHaveLength(1)
    expect(w.find('.fab-list-title').text()).toBe('请选择')
    await w.find('.fab-back').trigger('click')
    await topEntries(w)[1].trigger('click')
    expect(w.vm.panelType()).toBe('alt')
    expect(w.find('.fab-list-title').text()).toBe('备选项')
    expect(w.findAll('.fab-tile').map((t) => t.text())).toEqual(['背景一', '背景二'])
    await w.find('.fab-back').trigger('click')
    await topEntries(w)[2].trigger('click')
    expect(w.emitted('top-select')).toEqual([[{ item: { label: 'C' }, index: 2 }]])
    expect(w.vm.panelType()).toBe('top')
    expect(w.find('.fab-panel').exists()).toBe(true)
  })

  it('actions decide over positions', async () => {
    const w = make({ topItems: [{ label: 'X', action: 'func9' }, { label: 'Alt', action: 'open-alt' }] })
    await openMenu(w)
    await topEntries(w)[0].trigger('click')
    expect(w.emitted('top-select')[0][0].index).toBe(0)
    await topEntries(w)[1].trigger('click')
    expect(w.vm.panelType()).toBe('alt')
  })

  it('a choice reports the tile and closes; reopening shows the top menu', async () => {
    const w = make()
    await openMenu(w)
    await topEntries(w)[0].trigger('click')
    await w.findAll('.fab-tile')[1].trigger('click')
    expect(w.emitted('select')).toEqual([[{ item: items[1], index: 1 }]])
    expect(w.emitted('close')).toHaveLength(1)
    expect(w.find('.fab-panel').exists()).toBe(false)
    await openMenu(w)
    expect(w.vm.panelType()).toBe('top')

    await topEntries(w)[1].trigger('click')
    await w.findAll('.fab-tile')[0].trigger('click')
    expect(w.emitted('select-alt')).toEqual([[{ item: altItems[0], index: 0 }]])
  })

  it('focuses the first tile 60 ms after a list opens', async () => {
    vi.useFakeTimers()
    try {
      const w = make()
      await openMenu(w)
      w.vm.openMainList()
      await nextTick()
      vi.advanceTimersByTime(59)
      expect(document.activeElement).not.toBe(w.find('.fab-tile').element)
      vi.advanceTimersByTime(1)
      expect(document.activeElement).toBe(w.find('.fab-tile').element)
    } finally {
      vi.useRealTimers()
    }
  })

  it('fills tiles with the picture, the colour, or #e6eefc', async () => {
    const w = make()
    await openMenu(w)
    await topEntries(w)[0].trigger('click')
    const imgs = w.findAll('.fab-tile-img').map((t) => t.element.style)
    expect(imgs[0].backgroundImage).toContain('asset://localhost/a.png')
    expect(imgs[1].backgroundColor).toBe('rgb(0, 0, 0)')
    expect(imgs[2].backgroundColor).toBe('rgb(230, 238, 252)')
  })

  it('an outside click closes the menu before the click reaches its target', async () => {
    const w = make()
    const display = document.createElement('div')
    document.body.appendChild(display)
    let openWhenDisplaySawIt = null
    display.addEventListener('click', () => (openWhenDisplaySawIt = !w.emitted('close')))
    await openMenu(w)
    await w.find('.fab-panel').trigger('click')
    expect(w.find('.fab-panel').exists()).toBe(true)
    display.click()
    await nextTick()
    expect(w.emitted('close')).toHaveLength(1)
    expect(w.find('.fab-panel').exists()).toBe(false)
    expect(openWhenDisplaySawIt).toBe(false)
    display.remove()
  })

  it('Escape closes; the round button toggles; close when closed emits nothing', async () => {
    const w = make()
    w.vm.close()
    expect(w.emitted('close')).toBeUndefined()
    await openMenu(w)
    await w.find('.side-fab').trigger('keydown', { key: 'Escape' })
    expect(w.emitted('close')).toHaveLength(1)
    await openMenu(w)
    await openMenu(w)
    expect(w.emitted('close')).toHaveLength(2)
    expect(w.emitted('open')).toHaveLength(2)
  })

  it('removes its document listener when unmounted', async () => {
    const remove = vi.spyOn(document, 'removeEventListener')
    const w = make()
    w.unmount()
    wrapper = null
    expect(remove.mock.calls.some(([type, , capture]) => type === 'click' && capture === true)).toBe(true)
  })

  it('places itself from hight and size, read once at creation', async () => {
    const w = make({ hight: 12, size: 64 })
    expect(w.find('.side-fab').element.style.getPropertyValue('--fab-top')).toBe('12%')
    expect(w.find('.fab-button').element.style.width).toBe('64px')
    await w.setProps({ hight: 50 })
    expect(w.find('.side-fab').element.style.getPropertyValue('--fab-top')).toBe('12%')
    expect(w.vm.getAltItems()).toEqual(altItems)
  })
})
