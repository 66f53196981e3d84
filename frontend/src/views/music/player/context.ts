// What the music views ask of the player bar. The player lives in the layout, outside the routed view, so the
// music keeps playing while the user moves between views; views reach it only through usePlayer().
import { createContext, useContext } from 'react'
import type { MusicFilters, TrackRecord } from '../../../api/music'

// Where a queue came from, so the player can fetch more of the same listing when it nears its end. The tracks
// handed over with a 'tracks' source start at listing row `offset` (0 when absent).
export type QueueSource =
  | { kind: 'tracks'; filters: MusicFilters; total: number; offset?: number }
  | { kind: 'album'; id: number; libraryId?: string }
  | { kind: 'collection'; id: number; libraryId?: string }
  | { kind: 'related' }

export interface PlayerControls {
  // Replaces the queue with `tracks` (the rows of `source` known so far) and plays from `index`.
  playFrom(source: QueueSource, tracks: TrackRecord[], index: number): void
  // Puts the track right after the one playing.
  playNext(track: TrackRecord): void
  // Appends to the end of the queue.
  enqueue(tracks: TrackRecord[]): void
  current: TrackRecord | null
  queue: TrackRecord[]
}

const NO_PLAYER: PlayerControls = {
  playFrom: () => {},
  playNext: () => {},
  enqueue: () => {},
  current: null,
  queue: [],
}

export const PlayerContext = createContext<PlayerControls>(NO_PLAYER)

export function usePlayer(): PlayerControls {
  return useContext(PlayerContext)
}
