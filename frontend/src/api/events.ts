// Server-sent event streams of the API: each message is one JSON envelope.
import { useEffect, useRef } from 'react'
import { apiUrl } from './client'

export interface StreamMessage {
  type: string
  data: unknown
  timestamp?: string
}

// One message's text as an envelope, or null (logged) when it is not one.
export function parseStreamMessage(text: string): StreamMessage | null {
  try {
    const value: unknown = JSON.parse(text)
    if (value && typeof value === 'object' && typeof (value as { type?: unknown }).type === 'string')
      return value as StreamMessage
  } catch {
    // Falls through to the log line below.
  }
  console.warn('[Events] Dropped an unreadable event-stream message')
  return null
}

// Listens to the stream at `path` (under the API base) while mounted; null listens to nothing.
export function useEventStream(path: string | null, onMessage: (message: StreamMessage) => void): void {
  const handler = useRef(onMessage)
  useEffect(() => {
    handler.current = onMessage
  }, [onMessage])
  useEffect(() => {
    if (path === null) return
    const source = new EventSource(apiUrl(path))
    source.onmessage = (event: MessageEvent<string>) => {
      const message = parseStreamMessage(event.data)
      if (message) handler.current(message)
    }
    return () => source.close()
  }, [path])
}
