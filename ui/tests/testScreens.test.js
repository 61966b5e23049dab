import { describe, it, expect, vi, afterEach } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import * as THREE from 'three'
import rtt from '../src/views/rtt.vue'
import moni from '../src/views/moni.vue'
import { placeOnGrid, createMixerSet } from '../src/views/testModelPlacement.js'
import { quietConsole } from './helpers.js'

let wrapper
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  delete window.DeviceOrientationEvent.requestPermission
  delete window.DeviceMotionEvent?.requestPermission
})

if (!window.DeviceOrientationEvent) window.DeviceOrientationEvent = function DeviceOrientationEvent() {}
if (!window.DeviceMotionEvent) window.DeviceMotionEvent = function DeviceMotionEvent() {}

const logLines = (w) => w.findAll('.rtt-log-line').map((l) => l.text().replace(/^\[[^\]]*\]\s*/, ''))
const status = (w) => w.find('.rtt-status').text().replace('状态：', '')

describe('motion-sensor test page', () => {
  it('without permission functions registers the listeners and shows event values', async () => {
    quietConsole()
    const add = vi.spyOn(window, 'addEventListener')
    wrapper = mount(rtt, { attachTo: document.body })
    expect(wrapper.find('.rtt-alpha').text()).toBe('alpha：—')
    await wrapper.find('.rtt-start').trigger('click')
    await flushPromises()
    expect(status(wrapper)).toBe('监听中')
    expect(wrapper.find('.rtt-start').text()).toBe('已启动')
    expect(add).toHaveBeenCalledWith('deviceorientation', expect.any(Function), true)
    expect(add).toHaveBeenCalledWith('devicemotion', expect.any(Function), true)
    expect(logLines(wrapper)[0]).toBe('事件监听已注册')

    wrapper.vm.onOrientation({ alpha: 12.345, beta: null, gamma: -3 })
    wrapper.vm.onMotion({ acceleration: null, accelerationIncludingGravity: { x: 0.12345, y: 1, z: undefined } })
    await flushPromises()
    expect(['alpha', 'beta', 'gamma', 'ax', 'ay', 'az'].map((k) => wrapper.find('.rtt-' + k).text())).toEqual([
      'alpha：12.35', 'beta：null', 'gamma：-3.00', 'ax：0.123', 'ay：1.000', 'az：null',
    ])
    await wrapper.find('.rtt-start').trigger('click')
    expect(logLines(wrapper)[0]).toBe('已在监听中，不重复启动')
  })

  it('a refused orientation permission stops the start; a second press says so and asks again', async () => {
    quietConsole()
    const ask = vi.fn().mockResolvedValue('denied')
    window.DeviceOrientationEvent.requestPermission = ask
    wrapper = mount(rtt, { attachTo: document.body })
    await wrapper.find('.rtt-start').trigger('click')
    await flushPromises()
    expect(status(wrapper)).toBe('未授权 deviceorientation')
    expect(logLines(wrapper).slice(0, 2)).toEqual(['用户未授权 deviceorientation；停止启动', 'deviceorientation 权限返回：denied'])
    await wrapper.find('.rtt-start').trigger('click')
    await flushPromises()
    expect(ask).toHaveBeenCalledTimes(2)
    expect(logLines(wrapper)).toContain('已尝试过启动；若失败请刷新页面再试')
    expect(wrapper.find('.rtt-start').text()).toBe('启动陀螺仪')
  })

  it('a failing permission request still goes on to the listeners', async () => {
    quietConsole()
    window.DeviceOrientationEvent.requestPermission = () => Promise.reject(new Error('no gesture'))
    window.DeviceMotionEvent.requestPermission = () => Promise.reject(new Error('nope'))
    wrapper = mount(rtt, { attachTo: document.body })
    await wrapper.find('.rtt-start').trigger('click')
    await flushPromises()
    const lines = logLines(wrapper)
    expect(lines).toContain('请求 deviceorientation 权限抛出异常：no gesture')
    expect(lines).toContain('请求 devicemotion 权限异常：nope')
    expect(status(wrapper)).toBe('监听中')
  })

  it('simulated data lie in their ranges; clearing empties the log', async () => {
    quietConsole()
    wrapper = mount(rtt, { attachTo: document.body })
    await wrapper.find('.rtt-sim').trigger('click')
    const num = (k) => Number(wrapper.find('.rtt-' + k).text().split('：')[1])
    expect(num('alpha')).toBeGreaterThanOrEqual(0)
    expect(num('alpha')).toBeLessThanOrEqual(360)
    expect(Math.abs(num('beta'))).toBeLessThanOrEqual(90)
    expect(Math.abs(num('gamma'))).toBeLessThanOrEqual(45)
    expect(Math.abs(num('az'))).toBeLessThanOrEqual(1)
    await wrapper.find('.rtt-left').trigger('click')
    expect(logLines(wrapper)[0]).toBe('左按钮 点击；当前 beta=' + wrapper.find('.rtt-beta').text().split('：')[1])
    await wrapper.find('.rtt-clear').trigger('click')
    expect(logLines(wrapper)).toEqual([])
  })
})

describe('remote-control placeholder', () => {
  it.each([
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', '请使用手机访问此页面'],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', '触摸控制功能升级中，请使用主界面操作'],
    ['Mozilla/5.0 (Linux; ANDROID 14)', '触摸控制功能升级中，请使用主界面操作'],
  ])('%s → %s', async (ua, text) => {
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(ua)
    wrapper = mount(moni)
    await flushPromises()
    expect(wrapper.find('.moni-msg').text()).toBe(text)
    expect(wrapper.findAll('.moni-btn').map((b) => [b.text(), b.attributes('disabled') !== undefined])).toEqual([
      ['上一个', true], ['下一个', true],
    ])
  })
})

describe('model test placement', () => {
  it('a model 30 units tall stands 3 units tall on the grid, centred', () => {
    const model = new THREE.Mesh(new THREE.BoxGeometry(10, 30, 6))
    model.position.set(4, -7, 2)
    placeOnGrid(model)
    const box = new THREE.Box3().setFromObject(model)
    const size = box.getSize(new THREE.Vector3())
    expect(size.y).toBeCloseTo(3)
    expect(box.min.y).toBeCloseTo(0)
    expect(box.getCenter(new THREE.Vector3()).x).toBeCloseTo(0)
    expect(box.getCenter(new THREE.Vector3()).z).toBeCloseTo(0)
  })

  it('a second loaded copy gets its own mixer and the first keeps playing', () => {
    // One clip that moves a node along x by one unit per second.
    const clip = new THREE.AnimationClip('slide', 10, [new THREE.NumberKeyframeTrack('.position[x]', [0, 10], [0, 10])])
    const mixers = createMixerSet()
    const first = new THREE.Object3D()
    const second = new THREE.Object3D()
    const still = new THREE.Object3D()
    mixers.add(first, [clip])
    mixers.update(1)
    mixers.add(second, [clip])
    expect(mixers.add(still, [])).toBe(null)
    mixers.update(1)
    expect(first.position.x).toBeCloseTo(2)
    expect(second.position.x).toBeCloseTo(1)
    expect(still.position.x).toBe(0)
    mixers.stopAll()
    const stopped = first.position.x
    mixers.update(1)
    expect(first.position.x).toBe(stopped)
    expect(mixers.size).toBe(0)
  })
})
