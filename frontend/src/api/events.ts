// Server-sent event streams of the API: each message is one JSON envelope. All listeners of one path share
// one connection, opened with the first listener and closed with the last.
import { useEffect, useRef } from 'react'
import { apiUrl } from './client'

export interface StreamMessage {
  type: string
  data: unknown
  timestamp?: string
}

export const LIBRARY_EVENTS_PATH = '/library/events'

// `data` of the library stream's messages that the page acts on.
export interface ImageAddedData {
  directory_id: number
  library_id: string
  image_id: number
  filename: string
  thumbnail: string
}

// An image's record is gone (its file was deleted, moved away or swept as missing).
export interface ImageRemovedData {
  directory_id: number
  library_id: string
  image_id: number
}

// An image shows a new file name (its file was renamed).
export interface ImageRenamedData {
  directory_id: number
  library_id: string
  image_id: number
  filename: string
}

export interface TaskEventData {
  task_id: number
  task_type: string
  status?: string
  directory_id?: number | null
  library_id?: string | null
}

export interface TaskProgressData {
  task_type: string
  directory_id: number
  library_id: string
  phase?: string
  processed: number
  total: number
}

export interface DirectoryAddedData {
  id: number
  name: string
  path: string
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

// The object under `data`, or an empty one when the message carries none.
export function messageData<T>(message: StreamMessage): Partial<T> {
  return message.data && typeof message.data === 'object' ? (message.data as Partial<T>) : {}
}

type Listener = (message: StreamMessage) => void

interface SharedStream {
  source: EventSource
  listeners: Set<Listener>
}

const streams = new Map<string, SharedStream>()

// Adds `listener` to the stream at `path` (under the API base); the returned function removes it.
export function subscribeEventStream(path: string, listener: Listener): () => void {
  let stream = streams.get(path)
  if (!stream) {
    const shared: SharedStream = { source: new EventSource(apiUrl(path)), listeners: new Set() }
    shared.source.onmessage = (event: MessageEvent<string>) => {
      const message = parseStreamMessage(event.data)
      if (!message) return
      for (const each of [...shared.listeners]) {
        try {
          each(message)
        } catch (error) {
          console.error(`[Events] A listener of ${message.type} failed`, error)
        }
      }
    }
    streams.set(path, shared)
    stream = shared
  }
  const current = stream
  current.listeners.add(listener)
  return () => {
    current.listeners.delete(listener)
    if (current.listeners.size === 0 && streams.get(path) === current) {
      current.source.close()
      streams.delete(path)
    }
  }
}

// Listens to the stream at `path` (under the API base) while mounted; null listens to nothing.
export function useEventStream(path: string | null, onMessage: (message: StreamMessage) => void): void {
  const handler = useRef(onMessage)
  useEffect(() => {
    handler.current = onMessage
  }, [onMessage])
  useEffect(() => {
    if (path === null) return
    return subscribeEventStream(path, (message) => handler.current(message))
  }, [path])
}

// The library's live changes: imports, removals and renames, task progress, new directories. Types a listener
// does not know are for others and are left alone.
export function useLibraryEvents(onMessage: (message: StreamMessage) => void): void {
  useEventStream(LIBRARY_EVENTS_PATH, onMessage)
}
