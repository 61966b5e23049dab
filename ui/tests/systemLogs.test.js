import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { loadWithCore, quietConsole } from './helpers.js'
import { fakeFeedback } from './adminFixtures.js'
import {
  filterLogs,
  shortSource,
  countLogs,
  copyText,
  levelClass,
  sourceClass,
} from '../src/views/admin/systemLogs.js'

const e = (level, source, message = 'm', timestamp = '2026-01-01 00:00:00') => ({ timestamp, level, message, source })

const ENTRIES = [
  e('ERROR', 'fe:gpu_mode', '模型加载失败'),
  e('WARN', 'rs:app_lib::file_upload', 'Slow upload'),
  e('INFO', 'rs:app_lib', 'started'),
  e('DEBUG', null, 'tick'),
  e('INFO', 'rsx:other', 'nothing'),
]

beforeEach(() => quietConsole())

describe('log entries', () => {
  it.each([
    [{}, [0, 1, 2, 3, 4]],
    [{ level: 'INFO' }, [2, 4]],
    [{ source: 'fe' }, [0]],
    [{ source: 'rs' }, [1, 2]],
    [{ search: 'SLOW' }, [1]],
    [{ search: 'file_upload' }, [1]],
    [{ level: 'INFO', source: 'rs', search: 'start' }, [2]],
  ])('filter %j keeps %j', (filter, kept) => {
    expect(filterLogs(ENTRIES, filter)).toEqual(kept.map((i) => ENTRIES[i]))
  })

  it.each([
    [null, '?'],
    ['', '?'],
    ['fe:gpu_mode', 'gpu_mode'],
    ['rs:app_lib::file_upload', 'file_upload'],
    ['rs:app_lib::', 'app_lib::'],
    ['other::x', 'x'],
  ])('source %j shows as %j', (source, short) => {
    expect(shortSource(source)).toBe(short)
  })

  it('counts all entries by level and side, whatever the filter', () => {
    const many = Array.from({ length: 5000 }, (_, i) => ENTRIES[i % 5])
    expect(countLogs(many)).toEqual({ ERROR: 1000, WARN: 1000, INFO: 2000, DEBUG: 1000, fe: 1000, rs: 2000 })
    expect(filterLogs(many, { level: 'ERROR' })).toHaveLength(1000)
  })

  it('styles rows by level and source', () => {
    expect(ENTRIES.map((x) => [levelClass(x.level), sourceClass(x.source)])).toEqual([
      ['lvl-error', 'src-fe'],
      ['lvl-warn', 'src-rs'],
      ['lvl-info', 'src-rs'],
      ['lvl-debug', 'src-unknown'],
      ['lvl-info', 'src-unknown'],
    ])
    expect(levelClass('TRACE')).toBe('lvl-info')
  })

  it('copies one line per entry', () => {
    expect(copyText([ENTRIES[0], ENTRIES[3]])).toBe(
      '[2026-01-01 00:00:00] [ERROR] [fe:gpu_mode] 模型加载失败\n[2026-01-01 00:00:00] [DEBUG] [?] tick',
    )
  })
})

describe('log page', () => {
  let env, logs, ui, scrolled, written

  async function setup({ shell = true, handlers = {}, answers = [], clipboardFails = false } = {}) {
    env = await loadWithCore({ read_logs: () => ENTRIES, clear_logs: () => null, ...handlers }, { shell })
    const { useSystemLogs } = await import('../src/views/admin/useSystemLogs.js')
    ui = fakeFeedback(answers)
    scrolled = 0
    written = []
    const clipboard = () => ({
      writeText: async (t) => {
        if (clipboardFails) throw new Error('denied')
        written.push(t)
      },
    })
    logs = useSystemLogs(ui, { scrollToEnd: () => scrolled++, clipboard })
  }

  afterEach(() => {
    logs?.stop()
    vi.useRealTimers()
  })

  it('reads 5000 lines and scrolls when asked or when the count changed', async () => {
    await setup()
    await logs.load(true)
    expect(env.core.calls).toEqual([{ cmd: 'read_logs', args: { lines: 5000 } }])
    expect(scrolled).toBe(1)
    await logs.load(false)
    expect(scrolled).toBe(1)
    env.core.handlers.read_logs = () => ENTRIES.slice(0, 2)
    await logs.load(false)
    expect(scrolled).toBe(2)
    expect(logs.entries.value).toHaveLength(2)
  })

  it('a failing read is shown and keeps the list', async () => {
    await setup({ handlers: { read_logs: () => {
      throw '日志文件不可读'
    } } })
    await logs.load(true)
    expect(ui.notices()).toEqual([['error', '读取日志失败: 日志文件不可读']])
    expect(logs.loading.value).toBe(false)
  })

  it('outside the shell nothing is read and clearing only empties the list', async () => {
    await setup({ shell: false })
    await logs.load(true)
    expect(logs.shown.value).toEqual([])
    logs.entries.value = [ENTRIES[0]]
    await logs.clear()
    expect(env.core.calls).toEqual([])
    expect(logs.entries.value).toEqual([])
    expect(ui.notices()).toEqual([['success', '日志已清空']])
  })

  it.each([
    ['confirm', null, ['clear_logs'], 0, [['success', '日志已清空']]],
    ['cancel', null, [], 5, []],
    ['confirm', '无权限', ['clear_logs'], 5, []],
  ])('clearing answered %s (command failing with %j)', async (answer, failure, calls, left, notices) => {
    await setup({ answers: [answer], handlers: { clear_logs: () => {
      if (failure) throw failure
    } } })
    await logs.load(true)
    env.core.calls.length = 0
    await logs.clear()
    expect(ui.shown[0].slice(0, 3)).toEqual(['confirm', '确认', '确定清空所有日志（含 后端 日志）？'])
    expect(env.core.names()).toEqual(calls)
    expect(logs.entries.value).toHaveLength(left)
    expect(ui.notices()).toEqual(notices)
    expect(logs.clearing.value).toBe(false)
  })

  it('a read under way when the log is cleared does not bring the cleared entries back', async () => {
    const held = []
    await setup()
    await logs.load(true)
    env.core.handlers.read_logs = () => new Promise((r) => held.push(() => r(ENTRIES)))
    const reading = logs.load(false) // an auto refresh, waiting behind other work
    await vi.waitFor(() => expect(held).toHaveLength(1))
    await logs.clear()
    held[0]()
    await reading
    expect(logs.entries.value).toEqual([])
    expect(logs.loading.value).toBe(false)
  })

  it('of two reads that overlap, the later one fills the list whatever order they answer in', async () => {
    const held = []
    await setup()
    env.core.handlers.read_logs = () => new Promise((r) => held.push(r))
    const older = logs.load(false)
    const newer = logs.load(true)
    await vi.waitFor(() => expect(held).toHaveLength(2))
    held[1](ENTRIES.slice(0, 2))
    await newer
    held[0](ENTRIES)
    await older
    expect(logs.entries.value).toHaveLength(2)
    expect(logs.loading.value).toBe(false)
  })

  it('copies the shown entries', async () => {
    await setup()
    await logs.load(true)
    logs.source.value = 'rs'
    await logs.copy()
    expect(written[0].split('\n')).toHaveLength(2)
    expect(ui.notices()).toEqual([['success', '已复制 2 条日志']])
  })

  it('a refusing clipboard is shown', async () => {
    await setup({ clipboardFails: true })
    await logs.copy()
    expect(ui.notices()).toEqual([['error', '复制失败']])
  })

  it('auto refresh reads every five seconds until switched off', async () => {
    vi.useFakeTimers()
    await setup()
    logs.setAutoRefresh(true)
    await vi.advanceTimersByTimeAsync(10000)
    expect(env.core.names()).toEqual(['read_logs', 'read_logs'])
    logs.setAutoRefresh(false)
    await vi.advanceTimersByTimeAsync(10000)
    expect(env.core.names()).toHaveLength(2)
  })
})
