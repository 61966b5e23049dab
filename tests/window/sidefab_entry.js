// Entry of the side-menu harness: mounts SideFab into `el` and records its events on
// window.__fabEvents so that the suite can read them back.
import { createApp, h } from 'vue'
import SideFab from '../../ui/src/components/SideFab.vue'

window.__mountSideFab = (el, props) => {
  window.__fabEvents = []
  const on = {}
  for (const name of ['open', 'close', 'open-main', 'open-alt', 'select', 'select-alt', 'top-select']) {
    const key = 'on' + name.split('-').map((p) => p[0].toUpperCase() + p.slice(1)).join('')
    on[key] = (payload) => window.__fabEvents.push(payload ? [name, payload.index, payload.item?.label] : [name])
  }
  createApp({ render: () => h(SideFab, { ...props, ...on }) }).mount(el)
}
