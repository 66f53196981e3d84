// Test-only: records of the music API and a fake library answered from them.
import type { AlbumRecord, MusicCollection, TrackRecord } from '../../api/music'
import { fakeServer, type FakeRequest } from '../../testing/fakeServer'
import { track as baseTrack } from './player/testTracks'

export const LIBRARY = 'lib-a'

// A track of the fake library, of the year and length the listing tests show.
export function track(id: number, more: Partial<TrackRecord> = {}): TrackRecord {
  return baseTrack(id, {
    year: 2000,
    duration: 180,
    stream_url: `/api/music/tracks/${id}/file?library_id=${LIBRARY}`,
    library_id: LIBRARY,
    ...more,
  })
}

export function album(id: number, more: Partial<AlbumRecord> = {}): AlbumRecord {
  return {
    id,
    title: `Album ${id}`,
    display_title: `Album ${id}`,
    artist: 'Artist',
    genre: 'Jazz',
    year: 1999,
    track_count: 2,
    artwork_url: `/api/music/tracks/${id}/artwork?library_id=${LIBRARY}&v=abc`,
    library_id: LIBRARY,
    ...more,
  }
}

export function collection(id: number, more: Partial<MusicCollection> = {}): MusicCollection {
  return {
    id,
    name: `Mix ${id}`,
    description: null,
    created_at: '2026-01-01 00:00:00',
    updated_at: null,
    item_count: 0,
    artwork_url: null,
    library_id: LIBRARY,
    ...more,
  }
}

function paged<Row>(rows: Row[], request: FakeRequest) {
  const page = Number(request.query.get('page') ?? 1)
  const perPage = Number(request.query.get('per_page') ?? 48)
  return { rows: rows.slice((page - 1) * perPage, page * perPage), page, per_page: perPage, total: rows.length }
}

// A library of `count` tracks (row i is the track with id i + 1) and the given albums.
export function fakeMusicLibrary(count: number, albums: AlbumRecord[] = []): TrackRecord[] {
  const tracks = Array.from({ length: count }, (_, index) => track(index + 1))
  fakeServer().answer({
    'GET /api/music/tracks': (request) => {
      const { rows, ...rest } = paged(tracks, request)
      return { tracks: rows, ...rest }
    },
    'GET /api/music/albums': (request) => {
      const { rows, ...rest } = paged(albums, request)
      return { albums: rows, ...rest }
    },
  })
  return tracks
}
