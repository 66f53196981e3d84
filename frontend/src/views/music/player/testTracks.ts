// Test-only: track records as the server answers them.
import type { TrackRecord } from '../../../api/music'

export function track(id: number, more: Partial<TrackRecord> = {}): TrackRecord {
  return {
    id,
    title: `Track ${id}`,
    artist: 'Artist',
    album: 'Album',
    album_id: 1,
    genre: null,
    year: null,
    disc_number: 1,
    track_number: id,
    duration: 100,
    is_favorite: false,
    directory_id: 1,
    artwork_url: null,
    stream_url: `/api/music/tracks/${id}/file?library_id=lib`,
    library_id: 'lib',
    ...more,
  }
}
