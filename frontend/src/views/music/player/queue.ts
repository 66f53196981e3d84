// The play queue as plain data: every change is a function from one state to the next, so the player bar's
// rules (previous after 3 s, the listing's next page, related continuation) are tested without a media element.
import { MUSIC_PAGE_SIZE, type TrackRecord } from '../../../api/music'
import type { QueueSource } from './context'

// Past this much play, "previous" starts the track again instead of going back.
export const RESTART_AFTER_SECONDS = 3
// The next page of the listing is asked for when this few tracks are left to play.
export const FETCH_AHEAD_TRACKS = 5
// The most track ids one related request excludes (the most recent ones).
export const EXCLUDE_LIMIT = 100

export interface QueueState {
  // Played tracks, the current one and the upcoming ones, in play order.
  items: TrackRecord[]
  // The position of the current track in `items`, -1 when nothing is loaded.
  index: number
  source: QueueSource | null
  // The listing row after the last one taken from a 'tracks' source.
  sourceEnd: number
  // Ids of the tracks played, oldest first (a track played twice appears twice).
  played: number[]
}

export const EMPTY_QUEUE: QueueState = { items: [], index: -1, source: null, sourceEnd: 0, played: [] }

export function currentTrack(state: QueueState): TrackRecord | null {
  return state.items[state.index] ?? null
}

export function upcoming(state: QueueState): TrackRecord[] {
  return state.items.slice(state.index + 1)
}

// The listing rows the queue holds came from row `offset` of a 'tracks' source.
function listingStart(source: QueueSource): number {
  return source.kind === 'tracks' ? Math.max(0, source.offset ?? 0) : 0
}

export function playFrom(state: QueueState, source: QueueSource, tracks: TrackRecord[], index: number): QueueState {
  if (tracks.length === 0) return state
  const at = Math.min(Math.max(0, index), tracks.length - 1)
  return {
    items: [...tracks],
    index: at,
    source,
    sourceEnd: listingStart(source) + tracks.length,
    played: withPlayed(state.played, tracks[at].id),
  }
}

function withPlayed(played: number[], id: number): number[] {
  const next = [...played, id]
  return next.length > EXCLUDE_LIMIT ? next.slice(next.length - EXCLUDE_LIMIT) : next
}

// Moves to position `index` of the queue (a click in the queue panel, next, previous).
export function jumpTo(state: QueueState, index: number): QueueState {
  if (index < 0 || index >= state.items.length) return state
  return { ...state, index, played: withPlayed(state.played, state.items[index].id) }
}

export function playNext(state: QueueState, track: TrackRecord): QueueState {
  if (state.index < 0) return { ...EMPTY_QUEUE, items: [track], index: 0, played: withPlayed(state.played, track.id) }
  const items = [...state.items]
  items.splice(state.index + 1, 0, track)
  return { ...state, items }
}

export function enqueue(state: QueueState, tracks: TrackRecord[]): QueueState {
  if (tracks.length === 0) return state
  if (state.index < 0)
    return { ...EMPTY_QUEUE, items: [...tracks], index: 0, played: withPlayed(state.played, tracks[0].id) }
  return { ...state, items: [...state.items, ...tracks] }
}

// Takes the upcoming track at queue position `index` out (the current and played ones stay).
export function removeAt(state: QueueState, index: number): QueueState {
  if (index <= state.index || index >= state.items.length) return state
  return { ...state, items: state.items.filter((_, position) => position !== index) }
}

// Clears the upcoming tracks; the listing the queue came from is not continued either.
export function clearUpcoming(state: QueueState): QueueState {
  if (state.index < 0) return state
  return { ...state, items: state.items.slice(0, state.index + 1), source: null }
}

export type PreviousStep = { kind: 'restart' } | { kind: 'go'; index: number }

// "Previous": the track starts again once it has played 3 s, or when it is the first; otherwise the one before.
export function previousStep(state: QueueState, playedSeconds: number): PreviousStep {
  if (playedSeconds > RESTART_AFTER_SECONDS || state.index <= 0) return { kind: 'restart' }
  return { kind: 'go', index: state.index - 1 }
}

// The page of the listing to ask for next, or null when the queue needs none yet or the listing is done.
export function pageToFetch(state: QueueState): number | null {
  const source = state.source
  if (source?.kind !== 'tracks' || state.index < 0) return null
  if (state.items.length - 1 - state.index > FETCH_AHEAD_TRACKS) return null
  if (state.sourceEnd >= source.total) return null
  return Math.floor(state.sourceEnd / MUSIC_PAGE_SIZE) + 1
}

// Adds the rows of listing page `page` that follow the ones the queue already took; a page that does not
// continue where the queue ends (the listing changed meanwhile) adds nothing new twice.
export function withListingPage(state: QueueState, page: number, rows: TrackRecord[], total: number): QueueState {
  const source = state.source
  if (source?.kind !== 'tracks') return state
  const first = (page - 1) * MUSIC_PAGE_SIZE
  const fresh = rows.slice(Math.max(0, state.sourceEnd - first))
  const sourceEnd = first + rows.length > state.sourceEnd ? first + rows.length : state.sourceEnd
  // A short page is the listing's last one, whatever the total said before.
  const newTotal = rows.length < MUSIC_PAGE_SIZE ? Math.min(total, sourceEnd) : total
  const known = new Set(state.items.slice(state.index + 1).map((track) => track.id))
  return {
    ...state,
    items: [...state.items, ...fresh.filter((track) => !known.has(track.id))],
    source: { ...source, total: newTotal },
    sourceEnd: Math.max(sourceEnd, state.sourceEnd),
  }
}

// Whether the listing the queue follows may still give more tracks.
export function listingHasMore(state: QueueState): boolean {
  return state.source?.kind === 'tracks' && state.sourceEnd < state.source.total
}

// The ids a related request leaves out: the tracks recently played and those queued, most recent kept.
export function excludeIds(state: QueueState): number[] {
  const ids: number[] = []
  const seen = new Set<number>()
  const add = (id: number) => {
    if (seen.has(id)) return
    seen.add(id)
    ids.push(id)
  }
  for (const track of upcoming(state)) add(track.id)
  for (let position = state.played.length - 1; position >= 0; position--) add(state.played[position])
  return ids.slice(0, EXCLUDE_LIMIT)
}

// The related tracks go on after the current one; the queue now follows them.
export function continueWith(state: QueueState, tracks: TrackRecord[]): QueueState {
  if (tracks.length === 0) return state
  const index = state.index + 1
  const items = [...state.items.slice(0, index), ...tracks, ...state.items.slice(index)]
  return {
    items,
    index,
    source: { kind: 'related' },
    sourceEnd: 0,
    played: withPlayed(state.played, items[index].id),
  }
}

// The same track with a changed favourite, wherever it is in the queue.
export function withFavorite(state: QueueState, id: number, isFavorite: boolean): QueueState {
  if (!state.items.some((track) => track.id === id && track.is_favorite !== isFavorite)) return state
  return {
    ...state,
    items: state.items.map((track) => (track.id === id ? { ...track, is_favorite: isFavorite } : track)),
  }
}
