import { act, renderHook } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { BROWSER_TARGET, localServerTarget } from './base'
import { configureApi } from './client'
import { parseEvent, useLibraryEvents } from './events'

const envelope = (type: string, data?: unknown) => JSON.stringify({ data, timestamp: '2025-01-01T00:00:00Z', type })
const added = { directory_id: 2, filename: 'a.jpg', image_id: 3, library_id: 'lib', thumbnail: '/thumbnails/a.webp' }
const ended = { directory_id: null, library_id: null, status: 'failed', task_id: 4, task_type: 'scan_directory' }

describe('event-stream messages', () => {
  it('read as the events of the catalogue, null members where their type allows them', () => {
    expect(parseEvent(envelope('image_added', added))).toEqual({
      data: added,
      timestamp: '2025-01-01T00:00:00Z',
      type: 'image_added',
    })
    expect(parseEvent(envelope('task_updated', ended))?.data).toEqual(ended)
    // Members the page does not read yet are kept.
    expect(parseEvent(envelope('image_added', { ...added, width: 640 }))?.data).toMatchObject({ width: 640 })
  })

  it.each(['not json', '[1,2]', '{"data":1}', '42', 'null'])('drop %s with a log line', (text) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(parseEvent(text)).toBeNull()
    expect(warn).toHaveBeenCalledOnce()
  })

  it.each([
    ['a member missing', envelope('image_added', { ...added, thumbnail: undefined }), 'thumbnail'],
    ['text for a number', envelope('task_progress', { directory_id: 1, library_id: 'l', phase: '', processed: 'many', task_type: 'x', total: 2 }), 'processed'],
    ['a fraction for an integer', envelope('image_removed', { directory_id: 1, image_id: 1.5, library_id: 'l' }), 'image_id'],
    ['null where the type allows none', envelope('image_removed', { directory_id: 1, image_id: 1, library_id: null }), 'library_id'],
    ['a number for a flag', envelope('image_updated', { directory_id: 1, image_id: 1, library_id: 'l', thumbnail_ready: 1 }), 'thumbnail_ready'],
    ['no data', envelope('task_completed', null), '(data)'],
  ])('drop a known event with %s, with a log line naming it', (_label, text, member) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(parseEvent(text)).toBeNull()
    expect(warn).toHaveBeenCalledOnce()
    expect(String(warn.mock.calls[0][0])).toContain(member)
  })

  it.each([
    ['the stream greeting', '{"timestamp":"2025-01-01T00:00:00Z","type":"connected"}'],
    ['a type of a newer program', envelope('image_retouched', { image_id: 1 })],
    ['a name of the prototype chain', envelope('toString', {})],
  ])('pass over %s silently', (_label, text) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(parseEvent(text)).toBeNull()
    expect(warn).not.toHaveBeenCalled()
  })
})

describe('useLibraryEvents', () => {
  class FakeEventSource {
    static sources: FakeEventSource[] = []
    onmessage: ((event: MessageEvent<string>) => void) | null = null
    closed = false
    constructor(readonly url: string) {
      FakeEventSource.sources.push(this)
    }
    close() {
      this.closed = true
    }
    send(text: string) {
      act(() => this.onmessage?.(new MessageEvent('message', { data: text })))
    }
  }

  afterEach(() => {
    FakeEventSource.sources = []
    configureApi(BROWSER_TARGET)
  })

  it('shares one stream under the API base and hands each listener only the types it asked for', () => {
    vi.stubGlobal('EventSource', FakeEventSource)
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    configureApi(localServerTarget(9001))
    const images: unknown[] = []
    const tasks: unknown[] = []
    const first = renderHook(() => useLibraryEvents(['image_added', 'image_removed'], (event) => images.push(event.data)))
    const second = renderHook(() => useLibraryEvents(['task_updated'], (event) => tasks.push(event.data.status)))
    expect(FakeEventSource.sources.map((source) => source.url)).toEqual(['http://127.0.0.1:9001/api/library/events'])
    const [source] = FakeEventSource.sources
    source.send(envelope('image_added', added))
    source.send(envelope('task_updated', ended))
    source.send(envelope('image_added', { ...added, image_id: 'x' }))
    source.send(envelope('image_retouched', { image_id: 1 }))
    expect(images).toEqual([added])
    expect(tasks).toEqual(['failed'])
    first.unmount()
    expect(source.closed).toBe(false)
    second.unmount()
    expect(source.closed).toBe(true)
  })
})
