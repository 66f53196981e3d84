// What this browser discarded to the folders' dumpsters, kept in its local storage so the items can be restored
// later: the server keeps their records but lists no discarded item, and a discarded file has no thumbnail, so
// an entry holds only what restoring and naming it need.
import { useSyncExternalStore } from 'react'
import { itemKey } from '../../api/images'

export interface DiscardedEntry {
  id: number
  directory_id: number
  library_id: string | null
  filename: string
  // The folder's name, as the gallery showed it.
  directory_name: string | null
  // When it was discarded (ISO 8601).
  discarded_at: string
}

export const DISCARDED_KEY = 'quillmarsh.gallery.recentlyDiscarded'
// The oldest entries go beyond this many.
export const MAX_DISCARDED = 500

const listeners = new Set<() => void>()
let cachedText: string | null = null
let cachedList: DiscardedEntry[] = []

function isEntry(value: unknown): value is DiscardedEntry {
  if (!value || typeof value !== 'object') return false
  const entry = value as Record<string, unknown>
  return (
    typeof entry.id === 'number' &&
    typeof entry.directory_id === 'number' &&
    (entry.library_id === null || typeof entry.library_id === 'string') &&
    typeof entry.filename === 'string'
  )
}

// The stored list, newest first; anything unreadable in it is left out.
export function readDiscarded(): DiscardedEntry[] {
  const text = localStorage.getItem(DISCARDED_KEY)
  if (text === cachedText) return cachedList
  cachedText = text
  try {
    const parsed: unknown = text === null ? [] : JSON.parse(text)
    cachedList = Array.isArray(parsed) ? parsed.filter(isEntry) : []
  } catch {
    cachedList = []
  }
  return cachedList
}

function write(list: DiscardedEntry[]): void {
  localStorage.setItem(DISCARDED_KEY, JSON.stringify(list.slice(0, MAX_DISCARDED)))
  listeners.forEach((listener) => listener())
}

export const entryKey = (entry: Pick<DiscardedEntry, 'id' | 'directory_id' | 'library_id'>) => itemKey(entry)

// New entries go first; an item discarded again replaces its old entry.
export function rememberDiscarded(entries: readonly DiscardedEntry[]): void {
  if (entries.length === 0) return
  const added = new Set(entries.map(entryKey))
  write([...entries, ...readDiscarded().filter((entry) => !added.has(entryKey(entry)))])
}

export function forgetDiscarded(keys: readonly string[]): void {
  if (keys.length === 0) return
  const gone = new Set(keys)
  write(readDiscarded().filter((entry) => !gone.has(entryKey(entry))))
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener)
  // Another window of the page changed the list.
  const onStorage = (event: StorageEvent) => {
    if (event.key === DISCARDED_KEY || event.key === null) listener()
  }
  window.addEventListener('storage', onStorage)
  return () => {
    listeners.delete(listener)
    window.removeEventListener('storage', onStorage)
  }
}

export function useRecentlyDiscarded(): DiscardedEntry[] {
  return useSyncExternalStore(subscribe, readDiscarded)
}
