import { describe, expect, it, vi } from 'vitest'
import { parseStreamMessage } from './events'

describe('event-stream messages', () => {
  it('reads an envelope', () => {
    expect(parseStreamMessage('{"data":{"id":3},"timestamp":"2025-01-01T00:00:00Z","type":"image_added"}')).toEqual({
      data: { id: 3 },
      timestamp: '2025-01-01T00:00:00Z',
      type: 'image_added',
    })
  })

  it.each(['not json', '[1,2]', '{"data":1}', '42'])('drops %s with a log line', (text) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(parseStreamMessage(text)).toBeNull()
    expect(warn).toHaveBeenCalledOnce()
  })
})

describe('useEventStream', () => {
  it('listens under the API base while mounted and hands over each envelope', async () => {
    const { renderHook } = await import('@testing-library/react')
    const { useEventStream } = await import('./events')
    const { configureApi } = await import('./client')
    const { localServerTarget, BROWSER_TARGET } = await import('./base')
    const sources: FakeEventSource[] = []
    class FakeEventSource {
      onmessage: ((event: MessageEvent<string>) => void) | null = null
      closed = false
      constructor(readonly url: string) {
        sources.push(this)
      }
      close() {
        this.closed = true
      }
    }
    vi.stubGlobal('EventSource', FakeEventSource)
    configureApi(localServerTarget(9001))
    const received: unknown[] = []
    const { unmount } = renderHook(() => useEventStream('/library/events', (message) => received.push(message)))
    expect(sources.map((source) => source.url)).toEqual(['http://127.0.0.1:9001/api/library/events'])
    sources[0].onmessage?.(new MessageEvent('message', { data: '{"data":{},"type":"task_started"}' }))
    expect(received).toEqual([{ data: {}, type: 'task_started' }])
    unmount()
    expect(sources[0].closed).toBe(true)
    configureApi(BROWSER_TARGET)
    vi.unstubAllGlobals()
  })
})
