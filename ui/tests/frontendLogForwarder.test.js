import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { loadWithCore } from './helpers.js'

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

async function setup(opts = {}, writeLogs = () => null) {
  const batches = []
  const env = await loadWithCore(
    {
      write_logs_batch: ({ entries }) => {
        batches.push(entries)
        return writeLogs(entries)
      },
    },
    opts,
  )
  return { ...env, batches }
}

describe('queueFrontendLog', () => {
  it('sends three entries queued within 200 ms as one batch in call order', async () => {
    const { forwarder: f, batches } = await setup()
    f.queueFrontendLog('INFO', 'a', 'x')
    await vi.advanceTimersByTimeAsync(100)
    f.queueFrontendLog('WARN', 'b', '')
    await vi.advanceTimersByTimeAsync(50)
    f.queueFrontendLog('ERROR', 'c')
    expect(batches).toEqual([])
    await vi.advanceTimersByTimeAsync(50)
    expect(batches).toEqual([
      [
        { level: 'INFO', message: 'a', source: 'x' },
        { level: 'WARN', message: 'b', source: null },
        { level: 'ERROR', message: 'c', source: null },
      ],
    ])
  })

  it('does not restart the timer for later entries, and uses the delay option', async () => {
    const { forwarder: f, batches } = await setup()
    f.queueFrontendLog('INFO', 'a', null, { delay: 500 })
    await vi.advanceTimersByTimeAsync(400)
    f.queueFrontendLog('INFO', 'b', null, { delay: 500 })
    await vi.advanceTimersByTimeAsync(100)
    expect(batches.map((b) => b.length)).toEqual([2])
  })

  it('immediate sends the queue at once and cancels the pending timer', async () => {
    const { forwarder: f, batches } = await setup()
    f.queueFrontendLog('INFO', 'a', 's')
    f.queueFrontendLog('ERROR', 'b', 's', { immediate: true })
    await vi.advanceTimersByTimeAsync(0)
    expect(batches.map((b) => b.map((e) => e.message))).toEqual([['a', 'b']])
    expect(vi.getTimerCount()).toBe(0)
    await vi.advanceTimersByTimeAsync(1000)
    expect(batches).toHaveLength(1)
  })

  it('queues nothing outside the application window', async () => {
    const { forwarder: f, core } = await setup({ shell: false })
    f.queueFrontendLog('INFO', 'a', 's', { immediate: true })
    f.queueFrontendLog('INFO', 'b', 's')
    await vi.advanceTimersByTimeAsync(1000)
    expect(core.calls).toEqual([])
  })

  it('drops a batch the core refuses and goes on with the next', async () => {
    let refuse = true
    const { forwarder: f, batches } = await setup({}, () => {
      if (refuse) throw 'disk full'
    })
    f.queueFrontendLog('INFO', 'lost', null, { immediate: true })
    await vi.advanceTimersByTimeAsync(0)
    refuse = false
    f.queueFrontendLog('INFO', 'kept', null, { immediate: true })
    await vi.advanceTimersByTimeAsync(0)
    expect(batches.map((b) => b.map((e) => e.message))).toEqual([['lost'], ['kept']])
  })

  it('entries queued while a batch is in flight go into the next batch', async () => {
    let release
    const { forwarder: f, batches } = await setup({}, () => new Promise((r) => (release = r)))
    f.queueFrontendLog('INFO', 'first', null, { immediate: true })
    await vi.advanceTimersByTimeAsync(0)
    f.queueFrontendLog('INFO', 'second')
    release()
    await vi.advanceTimersByTimeAsync(200)
    release()
    expect(batches.map((b) => b.map((e) => e.message))).toEqual([['first'], ['second']])
  })

  it('cuts the media origin\'s token out of every entry', async () => {
    const token = 'ab'.repeat(32)
    const { forwarder: f, batches } = await setup()
    window.__LMV__.media = `http://127.0.0.1:4100/${token}`
    f.queueFrontendLog('INFO', `[toAssetUrl] 结果: http://127.0.0.1:4100/${token}/home/a%20b.mp4`, 'toAssetUrl')
    f.queueFrontendLog('WARN', `{"src":"http://127.0.0.1:4100/${token}/v.webm"} token ${token}`)
    f.queueFrontendLog('INFO', `older start: http://127.0.0.1:39001/${'0f'.repeat(32)}/x.mp4`, token)
    await vi.advanceTimersByTimeAsync(200)
    expect(batches).toEqual([
      [
        { level: 'INFO', message: '[toAssetUrl] 结果: http://127.0.0.1:4100/[token]/home/a%20b.mp4', source: 'toAssetUrl' },
        { level: 'WARN', message: '{"src":"http://127.0.0.1:4100/[token]/v.webm"} token [token]', source: null },
        { level: 'INFO', message: 'older start: http://127.0.0.1:39001/[token]/x.mp4', source: '[token]' },
      ],
    ])
  })

  it('flushing an empty queue calls nothing', async () => {
    const { forwarder: f, core } = await setup()
    await f.flushFrontendLogs()
    expect(core.calls).toEqual([])
  })
})

describe('formatConsoleArgs', () => {
  it('joins the texts of all kinds of arguments with one space', async () => {
    const { forwarder: f } = await setup()
    const err = new TypeError('bad')
    err.stack = 'at x'
    const noStack = new Error('plain')
    noStack.stack = undefined
    const cyclic = {}
    cyclic.self = cyclic
    expect(f.formatConsoleArgs(['[m] 结果:', 1, null, undefined, { a: [1, 'b'] }, err])).toBe(
      '[m] 结果: 1 null undefined {"a":[1,"b"]} TypeError: bad\nat x',
    )
    expect(f.formatConsoleArgs([noStack])).toBe('Error: plain\n')
    expect(f.formatConsoleArgs([cyclic])).toBe('[object Object]')
    expect(f.formatConsoleArgs([])).toBe('')
  })
})

describe('consoleSourceTag', () => {
  it.each([
    [['[toAssetUrl] 结果:', 'x'], 'toAssetUrl'],
    [['[gpu_mode] 自动加载默认展品:'], 'gpu_mode'],
    [['no bracket'], 'js'],
    [[' [late] x'], 'js'],
    [['[] empty'], 'js'],
    [['[' + 'a'.repeat(30) + '] x'], 'a'.repeat(30)],
    [['[' + 'a'.repeat(31) + '] x'], 'js'],
    [['[unclosed'], 'js'],
    [[], 'js'],
    [[42], 'js'],
  ])('%j → %s', async (args, tag) => {
    const { forwarder: f } = await setup()
    expect(f.consoleSourceTag(args)).toBe(tag)
  })
})

describe('console forwarding', () => {
  it('forwards console calls with their level and source tag; errors at once', async () => {
    const { batches } = await setup()
    const { installConsoleForwarding } = await import('../src/api/consoleForwarding.js')
    const target = { log: vi.fn(), warn: vi.fn(), error: vi.fn(), info: vi.fn(), debug: vi.fn() }
    const originalLog = target.log
    expect(installConsoleForwarding(target)).toBe(true)
    target.log('[gpu_mode] hello', { a: 1 })
    target.warn('careful')
    target.error('[ExhibitManager] boom')
    await vi.advanceTimersByTimeAsync(0)
    expect(originalLog).toHaveBeenCalledWith('[gpu_mode] hello', { a: 1 })
    expect(batches).toEqual([
      [
        { level: 'INFO', message: '[gpu_mode] hello {"a":1}', source: 'gpu_mode' },
        { level: 'WARN', message: 'careful', source: 'js' },
        { level: 'ERROR', message: '[ExhibitManager] boom', source: 'ExhibitManager' },
      ],
    ])
  })
})
