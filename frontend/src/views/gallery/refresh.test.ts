import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createCoalescer } from '../../api/coalesce'
import { combineRefresh, galleryRefreshFor } from './refresh'

const message = (type: string, data: unknown = {}) => ({ type, data })

describe('the gallery and the event stream', () => {
  it.each([
    [message('image_added', { image_id: 4, directory_id: 1 }), 'merge'],
    [message('image_removed', { image_id: 4, directory_id: 1, library_id: 'l' }), 'merge'],
    [message('image_renamed', { image_id: 4, directory_id: 1, library_id: 'l', filename: 'b.jpg' }), 'merge'],
    [message('image_retouched', { image_id: 4, directory_id: 1 }), null],
    [message('task_completed', { task_type: 'scan_directory', status: 'completed' }), 'replace'],
    [message('task_completed', { task_type: 'complete_directory_imports' }), null],
    [message('task_started', { task_type: 'scan_directory' }), null],
    [message('task_updated', { task_type: 'scan_directory', status: 'failed' }), null],
    [message('directory_added', { id: 3 }), null],
    [message('task_completed', null), null],
  ])('%j refreshes by %s', (event, expected) => {
    expect(galleryRefreshFor(event)).toBe(expected)
  })
})

describe('coalescing a burst of refreshes', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  function coalescer() {
    const runs: string[] = []
    const instance = createCoalescer(combineRefresh, (kind) => runs.push(kind), { quietMs: 400, maxWaitMs: 1_500 })
    return { runs, instance }
  }

  it('runs once when the burst goes quiet', () => {
    const { runs, instance } = coalescer()
    for (let i = 0; i < 50; i++) instance.request('merge')
    vi.advanceTimersByTime(399)
    expect(runs).toEqual([])
    vi.advanceTimersByTime(1)
    expect(runs).toEqual(['merge'])
  })

  it('lets a replace cover the merges of its burst', () => {
    const { runs, instance } = coalescer()
    instance.request('merge')
    instance.request('replace')
    instance.request('merge')
    vi.advanceTimersByTime(400)
    expect(runs).toEqual(['replace'])
  })

  it('still runs every so often while events keep coming', () => {
    const { runs, instance } = coalescer()
    for (let time = 0; time < 4_000; time += 100) {
      instance.request('merge')
      vi.advanceTimersByTime(100)
    }
    expect(runs).toEqual(['merge', 'merge'])
    vi.advanceTimersByTime(400)
    expect(runs).toHaveLength(3)
  })

  it('runs nothing after it was cancelled', () => {
    const { runs, instance } = coalescer()
    instance.request('merge')
    instance.cancel()
    vi.advanceTimersByTime(5_000)
    expect(runs).toEqual([])
  })
})
