// The music library's API (/api/music): the records the server answers and one fetcher per route. Media URLs
// (stream and artwork) are passed through mediaUrl() where they are used, so they work in the desktop window too.
import { apiRequest, queryString } from './client'

export interface TrackRecord {
  id: number
  title: string
  artist: string
  album: string
  album_id: number
  genre: string | null
  year: number | null
  disc_number: number
  track_number: number
  duration: number | null
  is_favorite: boolean
  directory_id: number
  artwork_url: string | null
  stream_url: string
  library_id: string
}

export interface AlbumRecord {
  id: number
  title: string
  display_title: string
  artist: string
  genre: string | null
  year: number | null
  track_count: number
  artwork_url: string | null
  library_id: string
}

export interface MusicCollection {
  id: number
  name: string
  description: string | null
  created_at: string
  updated_at: string | null
  item_count: number
  artwork_url: string | null
  library_id: string
}

export interface TrackPage {
  tracks: TrackRecord[]
  total: number
  page: number
  per_page: number
}

export interface AlbumPage {
  albums: AlbumRecord[]
  total: number
  page: number
  per_page: number
}

export interface FolderFacet {
  id: number
  name: string
}

export interface MusicFacets {
  artists: string[]
  albums: string[]
  genres: string[]
  years: number[]
  folders: FolderFacet[]
}

export interface RelatedAnswer {
  tracks: TrackRecord[]
  reason: string | null
  seed_track_id: number
}

export interface CollectionDetail {
  collection: MusicCollection
  albums: AlbumRecord[]
  tracks: TrackRecord[]
}

export type MusicItemType = 'album' | 'track'

// The filter keys both listings take; a key that is not set is not sent.
export interface MusicFilters {
  library_id?: string
  q?: string
  artist?: string
  album?: string
  genre?: string
  year?: number
  favorites_only?: boolean
  directory_id?: number
  collection_id?: number
}

export const MUSIC_PAGE_SIZE = 200

// The query values of the filters that are set: empty texts and a false favourites switch are left out.
export function musicParams(filters: MusicFilters): Record<string, string | number | boolean> {
  const params: Record<string, string | number | boolean> = {}
  for (const [key, value] of Object.entries(filters) as [keyof MusicFilters, MusicFilters[keyof MusicFilters]][]) {
    if (value === undefined || value === null) continue
    if (typeof value === 'string' && value.trim() === '') continue
    if (key === 'favorites_only' && value !== true) continue
    params[key] = value
  }
  return params
}

const library = (libraryId?: string) => queryString({ library_id: libraryId })

export const listTracks = (filters: MusicFilters, page: number, perPage = MUSIC_PAGE_SIZE) =>
  apiRequest<TrackPage>('GET', `/music/tracks${queryString({ ...musicParams(filters), page, per_page: perPage })}`)

export const getTrack = (id: number, libraryId?: string) =>
  apiRequest<{ track: TrackRecord }>('GET', `/music/tracks/${id}${library(libraryId)}`)

export const listAlbums = (filters: MusicFilters, page: number, perPage = MUSIC_PAGE_SIZE) =>
  apiRequest<AlbumPage>('GET', `/music/albums${queryString({ ...musicParams(filters), page, per_page: perPage })}`)

export const getAlbum = (id: number, libraryId?: string) =>
  apiRequest<{ album: AlbumRecord; tracks: TrackRecord[] }>('GET', `/music/albums/${id}${library(libraryId)}`)

export const getFacets = (libraryId?: string) => apiRequest<MusicFacets>('GET', `/music/facets${library(libraryId)}`)

export const setTrackFavorite = (id: number, isFavorite: boolean, libraryId?: string) =>
  apiRequest<{ id: number; is_favorite: boolean }>('PATCH', `/music/tracks/${id}/favorite${library(libraryId)}`, {
    body: { is_favorite: isFavorite },
  })

export const getRelatedTracks = (id: number, excludeIds: number[], limit?: number, libraryId?: string) =>
  apiRequest<RelatedAnswer>(
    'GET',
    `/music/tracks/${id}/related${queryString({
      library_id: libraryId,
      exclude_ids: excludeIds.length > 0 ? excludeIds.join(',') : undefined,
      limit,
    })}`,
  )

export const listMusicCollections = (libraryId?: string) =>
  apiRequest<{ collections: MusicCollection[] }>('GET', `/music/collections${library(libraryId)}`)

export const createMusicCollection = (name: string, description: string | null, libraryId?: string) =>
  apiRequest<{ collection: MusicCollection }>('POST', `/music/collections${library(libraryId)}`, {
    body: { name, description },
  })

export const getMusicCollection = (id: number, libraryId?: string) =>
  apiRequest<CollectionDetail>('GET', `/music/collections/${id}${library(libraryId)}`)

export const updateMusicCollection = (
  id: number,
  change: { name?: string; description?: string | null },
  libraryId?: string,
) => apiRequest<{ collection: MusicCollection }>('PATCH', `/music/collections/${id}${library(libraryId)}`, { body: change })

export const deleteMusicCollection = (id: number, libraryId?: string) =>
  apiRequest<{ deleted: boolean }>('DELETE', `/music/collections/${id}${library(libraryId)}`)

export const addMusicCollectionItem = (id: number, itemType: MusicItemType, itemId: number, libraryId?: string) =>
  apiRequest<{ collection: MusicCollection }>('POST', `/music/collections/${id}/items${library(libraryId)}`, {
    body: { item_type: itemType, item_id: itemId },
  })

export const removeMusicCollectionItem = (id: number, itemType: MusicItemType, itemId: number, libraryId?: string) =>
  apiRequest<{ collection: MusicCollection }>('DELETE', `/music/collections/${id}/items${library(libraryId)}`, {
    body: { item_type: itemType, item_id: itemId },
  })
