// The program's events and the server-sent event streams that carry them. Each message is one JSON envelope
// {"data":...,"timestamp":"...","type":"..."}. The types and the members of their data are the program's own
// catalogue (src/services/event_catalogue.h; a test compares the two), checked here once per message: a view
// sees only events of the types it asks for, with the data their type promises. A message of a type the page
// does not know (the stream's "connected" greeting, an event of a newer program) is passed over.
//
// All listeners of one stream share one connection, opened with the first listener and closed with the last.
import { useEffect, useRef } from 'react'
import { apiUrl } from './client'

export const LIBRARY_EVENTS_PATH = '/library/events'
// The migration job's own stream: only the four migration events travel on it.
export const MIGRATION_EVENTS_PATH = '/settings/migration/events'

// A watched folder the program added on its own (a new subfolder of a registered parent); `id` and
// `directory_id` both name it.
export interface DirectoryAddedData {
  directory_id: number
  id: number
  library_id: string
  name: string
  path: string
}

// A file became a library item; `thumbnail` is the thumbnail's server path.
export interface ImageAddedData {
  directory_id: number
  filename: string
  image_id: number
  library_id: string
  thumbnail: string
}

// An item's record is gone (its file was deleted, moved away or swept as missing).
export interface ImageRemovedData {
  directory_id: number
  image_id: number
  library_id: string
}

// An item shows a new file name (its only file was renamed).
export interface ImageRenamedData {
  directory_id: number
  filename: string
  image_id: number
  library_id: string
}

// An item's thumbnail was made after its import.
export interface ImageUpdatedData {
  directory_id: number
  image_id: number
  library_id: string
  thumbnail_ready: boolean
}

// Tasks were queued: `count` new tasks of the distinct `task_types` (sorted); one event per request or sweep.
export interface TaskQueuedData {
  count: number
  task_types: string[]
}

// A worker took a task; the directory and library of its payload, null when it names none.
export interface TaskStartedData {
  directory_id: number | null
  library_id: string | null
  task_id: number
  task_type: string
}

// How far a running task over a directory has come: `processed` of `total` in `phase`.
export interface TaskProgressData {
  directory_id: number
  library_id: string
  phase: string
  processed: number
  task_type: string
  total: number
}

// A task ended: task_completed when it succeeded, task_updated with its new status otherwise (failed,
// cancelled, or pending again for a retry).
export interface TaskEndedData {
  directory_id: number | null
  library_id: string | null
  status: string
  task_id: number
  task_type: string
}

interface Envelope<Type extends string, Data> {
  type: Type
  data: Data
  timestamp?: string
}

// Family mode was locked or unlocked (by any client): what it hides is hidden or shown again.
interface FamilyModeData {
  is_locked: boolean
}

// The music index of a library changed outside the music routes (an import, a vanished file, a rename); at most one a
// second per library.
export interface MusicUpdatedData {
  library_id: string
}

// A copy into the main database began over `directory_count` folders; `mode` is "full", "selective" or "import".
export interface MigrationStartedData {
  directory_count: number
  mode: string
}

// The copy reached a folder: `completed` of `total` source images handled so far, `directories_completed` folders
// dealt with before this one.
export interface MigrationProgressData {
  completed: number
  directories_completed: number
  directory_id: number
  directory_name: string
  total: number
}

// The copy ended after its last folder: `total_migrated` handled images, of which `total_skipped` were already
// there and `total_failed` failed (failed inserts and unreadable rows).
export interface MigrationCompletedData {
  directories_completed: number
  total_failed: number
  total_migrated: number
  total_skipped: number
}

// The job was stopped; the folder being copied is still finished.
export interface MigrationErrorData {
  error: string
}

// The events of the program's catalogue (src/services/event_catalogue.h).
type CataloguedEvent =
  | Envelope<'directory_added', DirectoryAddedData>
  | Envelope<'image_added', ImageAddedData>
  | Envelope<'image_removed', ImageRemovedData>
  | Envelope<'image_renamed', ImageRenamedData>
  | Envelope<'image_updated', ImageUpdatedData>
  | Envelope<'music_updated', MusicUpdatedData>
  | Envelope<'task_queued', TaskQueuedData>
  | Envelope<'task_started', TaskStartedData>
  | Envelope<'task_progress', TaskProgressData>
  | Envelope<'task_completed', TaskEndedData>
  | Envelope<'task_updated', TaskEndedData>
  | Envelope<'family_mode', FamilyModeData>
  | Envelope<'migration_started', MigrationStartedData>
  | Envelope<'migration_progress', MigrationProgressData>
  | Envelope<'migration_completed', MigrationCompletedData>
  | Envelope<'migration_error', MigrationErrorData>

export type ProgramEvent = CataloguedEvent

export type ProgramEventType = ProgramEvent['type']
export type EventOf<Type extends ProgramEventType> = Extract<ProgramEvent, { type: Type }>

export type MemberKind = 'integer' | 'text' | 'boolean' | 'integer or null' | 'text or null' | 'text list'
type KindOf<Value> = [Value] extends [number]
  ? 'integer'
  : [Value] extends [string]
    ? 'text'
    : [Value] extends [boolean]
      ? 'boolean'
      : [Value] extends [number | null]
        ? 'integer or null'
        : [Value] extends [string | null]
          ? 'text or null'
          : [Value] extends [string[]]
            ? 'text list'
            : never

type CatalogueOf<Events extends ProgramEvent> = {
  [Event in Events as Event['type']]: { [Member in keyof Event['data']]-?: KindOf<Event['data'][Member]> }
}

// The unions above as data: each type's members with their kinds, what every message is checked against. Their
// types make them list exactly the unions' types and members.
export const EVENT_CATALOGUE: CatalogueOf<CataloguedEvent> = {
  directory_added: { directory_id: 'integer', id: 'integer', library_id: 'text', name: 'text', path: 'text' },
  family_mode: { is_locked: 'boolean' },
  image_added: { directory_id: 'integer', filename: 'text', image_id: 'integer', library_id: 'text', thumbnail: 'text' },
  image_removed: { directory_id: 'integer', image_id: 'integer', library_id: 'text' },
  image_renamed: { directory_id: 'integer', filename: 'text', image_id: 'integer', library_id: 'text' },
  image_updated: { directory_id: 'integer', image_id: 'integer', library_id: 'text', thumbnail_ready: 'boolean' },
  migration_completed: {
    directories_completed: 'integer',
    total_failed: 'integer',
    total_migrated: 'integer',
    total_skipped: 'integer',
  },
  migration_error: { error: 'text' },
  migration_progress: {
    completed: 'integer',
    directories_completed: 'integer',
    directory_id: 'integer',
    directory_name: 'text',
    total: 'integer',
  },
  migration_started: { directory_count: 'integer', mode: 'text' },
  music_updated: { library_id: 'text' },
  task_queued: { count: 'integer', task_types: 'text list' },
  task_started: { directory_id: 'integer or null', library_id: 'text or null', task_id: 'integer', task_type: 'text' },
  task_progress: {
    directory_id: 'integer',
    library_id: 'text',
    phase: 'text',
    processed: 'integer',
    task_type: 'text',
    total: 'integer',
  },
  task_completed: {
    directory_id: 'integer or null',
    library_id: 'text or null',
    status: 'text',
    task_id: 'integer',
    task_type: 'text',
  },
  task_updated: {
    directory_id: 'integer or null',
    library_id: 'text or null',
    status: 'text',
    task_id: 'integer',
    task_type: 'text',
  },
}

const HOLDS: Record<MemberKind, (value: unknown) => boolean> = {
  integer: (value) => Number.isInteger(value),
  text: (value) => typeof value === 'string',
  boolean: (value) => typeof value === 'boolean',
  'integer or null': (value) => value === null || Number.isInteger(value),
  'text or null': (value) => value === null || typeof value === 'string',
  'text list': (value) => Array.isArray(value) && value.every((each) => typeof each === 'string'),
}

const PAGE_EVENTS: CatalogueOf<ProgramEvent> = EVENT_CATALOGUE

function isProgramEventType(type: string): type is ProgramEventType {
  return Object.hasOwn(PAGE_EVENTS, type)
}

// One message's text as an event of the catalogue, or null: for text that is no envelope and for an event whose
// data lacks a member of its type or holds one of another kind (both logged), and for a type the page does not
// know (silently).
export function parseEvent(text: string): ProgramEvent | null {
  let envelope: { type?: unknown; data?: unknown; timestamp?: unknown } | null = null
  try {
    const value: unknown = JSON.parse(text)
    if (value && typeof value === 'object' && !Array.isArray(value)) envelope = value
  } catch {
    // Logged below.
  }
  if (!envelope || typeof envelope.type !== 'string') {
    console.warn('[Events] Dropped an unreadable event-stream message')
    return null
  }
  const { type, data } = envelope
  if (!isProgramEventType(type)) return null
  const members: Record<string, MemberKind> = PAGE_EVENTS[type]
  const record = data && typeof data === 'object' ? (data as Record<string, unknown>) : null
  const wrong = record ? Object.keys(members).find((name) => !HOLDS[members[name]](record[name])) : '(data)'
  if (wrong !== undefined) {
    console.warn(`[Events] Dropped a ${type} event whose ${wrong} does not read`)
    return null
  }
  return envelope as ProgramEvent
}

// The Whisper add-on's messages on a generation's stream (/settings/whisper/events/{stream}), passed on by the
// program as the add-on wrote them: no envelope, `type` and the fields at the top level. The add-on names them
// "cue", "progress", "completed", "error", "started" and "stopped"; older pages' "subtitle_"-prefixed names are read
// as the same messages. Times count in seconds from the file's beginning; `progress` is a percentage.
export type WhisperEvent =
  | { type: 'started' }
  | { type: 'cue'; start: number; end: number; text: string }
  | { type: 'progress'; progress: number }
  | { type: 'completed'; cached: boolean | null; cue_path: string | null; language: string | null }
  | { type: 'error'; error: string }
  | { type: 'stopped' }

export type WhisperEventType = WhisperEvent['type']

const WHISPER_TYPES: readonly WhisperEventType[] = ['started', 'cue', 'progress', 'completed', 'error', 'stopped']
const WHISPER_PREFIX = 'subtitle_'

const finite = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value)
const textOrNull = (value: unknown): string | null => (typeof value === 'string' ? value : null)

// One message of a generation's stream, or null: unreadable text and a message whose fields do not read are logged;
// a type the page does not know (a newer add-on's) is passed over.
export function parseWhisperEvent(text: string): WhisperEvent | null {
  let message: Record<string, unknown> | null = null
  try {
    const value: unknown = JSON.parse(text)
    if (value && typeof value === 'object' && !Array.isArray(value)) message = value as Record<string, unknown>
  } catch {
    // Logged below.
  }
  if (!message || typeof message.type !== 'string') {
    console.warn('[Events] Dropped an unreadable subtitle message')
    return null
  }
  const named = message.type.startsWith(WHISPER_PREFIX) ? message.type.slice(WHISPER_PREFIX.length) : message.type
  if (!(WHISPER_TYPES as readonly string[]).includes(named)) return null
  const type = named as WhisperEventType
  const dropped = (member: string) => {
    console.warn(`[Events] Dropped a ${message.type as string} message whose ${member} does not read`)
    return null
  }
  switch (type) {
    case 'cue': {
      const { start, end, text: cueText } = message
      if (!finite(start)) return dropped('start')
      if (!finite(end)) return dropped('end')
      if (typeof cueText !== 'string') return dropped('text')
      return { type, start, end, text: cueText }
    }
    case 'progress':
      return finite(message.progress) ? { type, progress: message.progress } : dropped('progress')
    case 'completed':
      return {
        type,
        cached: typeof message.cached === 'boolean' ? message.cached : null,
        cue_path: textOrNull(message.cue_path),
        language: textOrNull(message.language),
      }
    case 'error':
      // An error without its text is still the generation's end.
      return { type, error: textOrNull(message.error) ?? textOrNull(message.detail) ?? 'Unknown error' }
    default:
      return { type }
  }
}

type Listener = (event: ProgramEvent) => void

// Every message of a generation's own stream, as it comes; the stream is opened with the subscription and closed
// when it ends. It goes the way of the library's stream (the same base, the same credentials). `onFail` is told when
// the stream is refused for good (the browser does not try again).
export function subscribeWhisperEvents(
  path: string,
  listener: (event: WhisperEvent) => void,
  onOpen?: () => void,
  onFail?: () => void,
): () => void {
  const source = new EventSource(apiUrl(path))
  let closed = false
  source.onopen = () => {
    if (!closed) onOpen?.()
  }
  source.onerror = () => {
    if (!closed && source.readyState === EventSource.CLOSED) onFail?.()
  }
  source.onmessage = (message: MessageEvent<string>) => {
    if (closed) return
    const event = parseWhisperEvent(message.data)
    if (!event) return
    try {
      listener(event)
    } catch (error) {
      console.error(`[Events] A listener of ${event.type} failed`, error)
    }
  }
  return () => {
    closed = true
    source.close()
  }
}

interface SharedStream {
  source: EventSource
  listeners: Set<Listener>
  // Told each time the stream (re)connects.
  openListeners: Set<() => void>
}

const streams = new Map<string, SharedStream>()

// Adds `listener` to the stream at `path` (under the API base), and `onOpen` to be told each time it connects;
// the returned function removes both.
export function subscribeEventStream(path: string, listener: Listener, onOpen?: () => void): () => void {
  let stream = streams.get(path)
  if (!stream) {
    const shared: SharedStream = { source: new EventSource(apiUrl(path)), listeners: new Set(), openListeners: new Set() }
    shared.source.onopen = () => {
      for (const each of [...shared.openListeners]) each()
    }
    shared.source.onmessage = (message: MessageEvent<string>) => {
      const event = parseEvent(message.data)
      if (!event) return
      for (const each of [...shared.listeners]) {
        try {
          each(event)
        } catch (error) {
          console.error(`[Events] A listener of ${event.type} failed`, error)
        }
      }
    }
    streams.set(path, shared)
    stream = shared
  }
  const current = stream
  current.listeners.add(listener)
  if (onOpen) current.openListeners.add(onOpen)
  return () => {
    current.listeners.delete(listener)
    if (onOpen) current.openListeners.delete(onOpen)
    if (current.listeners.size === 0 && streams.get(path) === current) {
      current.source.close()
      streams.delete(path)
    }
  }
}

// While mounted, hands each event of the stream at `path` (under the API base) whose type is one of `types` to
// `onEvent`; null listens to nothing. Both arguments may change between renders.
export function useEvents<Type extends ProgramEventType>(
  path: string | null,
  types: readonly Type[],
  onEvent: (event: EventOf<Type>) => void,
): void {
  const wanted = useRef({ types, onEvent })
  useEffect(() => {
    wanted.current = { types, onEvent }
  }, [types, onEvent])
  useEffect(() => {
    if (path === null) return
    return subscribeEventStream(path, (event) => {
      const { types: current, onEvent: handle } = wanted.current
      if ((current as readonly ProgramEventType[]).includes(event.type)) handle(event as EventOf<Type>)
    })
  }, [path])
}

// The library's live changes: imports, removals and renames, task progress and outcomes, new directories.
export function useLibraryEvents<Type extends ProgramEventType>(
  types: readonly Type[],
  onEvent: (event: EventOf<Type>) => void,
): void {
  useEvents(LIBRARY_EVENTS_PATH, types, onEvent)
}

// While mounted, calls `onOpen` each time the stream at `path` connects, the first time included: what happened
// before (or between) connections was never sent, so what the page shows may be behind.
export function useStreamOpened(path: string, onOpen: () => void): void {
  const current = useRef(onOpen)
  useEffect(() => {
    current.current = onOpen
  }, [onOpen])
  useEffect(
    () =>
      subscribeEventStream(
        path,
        () => {},
        () => current.current(),
      ),
    [path],
  )
}

// useStreamOpened for the library's stream.
export function useLibraryStreamOpened(onOpen: () => void): void {
  useStreamOpened(LIBRARY_EVENTS_PATH, onOpen)
}
