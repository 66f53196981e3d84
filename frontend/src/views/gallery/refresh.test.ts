import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createCoalescer } from '../../api/coalesce'
import { programEvent } from '../../testing/events'
import { combineRefresh, galleryRefreshFor } from './refresh'

const item = { image_id: 4, directory_id: 1, library_id: 'l' }
const ended = (task_type: string) =>
  programEvent('task_completed', { task_type, status: 'completed', task_id: 2, directory_id: 1, library_id: 'l' })

describe('the gallery and the event stream', () => {
  it.each([
    [programEvent('image_added', { ...item, filename: 'a.jpg', thumbnail: '/thumbnails/a.webp' }), 'merge'],
    [programEvent('image_removed', item), 'merge'],
    [programEvent('image_renamed', { ...item, filename: 'b.jpg' }), 'merge'],
    [ended('scan_directory'), 'replace'],
    [ended('complete_directory_imports'), null],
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
