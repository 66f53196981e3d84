// The music library's API (/api/music): the records the server answers and one fetcher per route. Media URLs
// (stream and artwork) are passed through mediaUrl() where they are used, so they work in the desktop window too.
import { useMutation, useQueries, useQuery, useQueryClient, type QueryClient } from '@tanstack/react-query'
import { useState } from 'react'
import { apiRequest, queryString } from './client'
import type { MutationCallbacks } from './queryClient'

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

// The cache of the music views. Everything of the music index lives under `music`, so one invalidation (a change
// announced by the program) refreshes what is shown; a listing's pages sit under [music, kind, filters], so a
// filter change is a new list and the favourite of a track can be patched in all of them.
export const musicKeys = {
  all: ['music'] as const,
  trackLists: ['music', 'tracks'] as const,
  trackPage: (filters: MusicFilters, page: number) => ['music', 'tracks', musicParams(filters), page] as const,
  albumLists: ['music', 'albums'] as const,
  albumPage: (filters: MusicFilters, page: number) => ['music', 'albums', musicParams(filters), page] as const,
  albums: ['music', 'album'] as const,
  album: (id: number, libraryId?: string) => ['music', 'album', libraryId ?? null, id] as const,
  facets: (libraryId?: string) => ['music', 'facets', libraryId ?? null] as const,
  collectionLists: ['music', 'collections'] as const,
  collections: (libraryId?: string) => ['music', 'collections', libraryId ?? null] as const,
  collectionDetails: ['music', 'collection'] as const,
  collection: (id: number, libraryId?: string) => ['music', 'collection', libraryId ?? null, id] as const,
}

export interface PagedRows<Row> {
  // The listing's length, null until a page of it answered.
  total: number | null
  rowAt(index: number): Row | undefined
  // The rows from the start of the page holding `index` on, through every loaded page that follows it: what a
  // queue started at that row can take at once.
  loadedRunFrom(index: number): { rows: Row[]; firstRow: number }
  loading: boolean
  error: Error | null
}

// One listing as pages fetched on demand: only `pages` are asked for, so a jump to row 50,000 loads a page or two.
// The total of the last answer stays while the pages of a region scrolled to are on their way.
function usePagedRows<Page, Row>(
  key: string,
  pages: number[],
  queryKey: (page: number) => readonly unknown[],
  fetchPage: (page: number) => Promise<Page>,
  rowsOf: (page: Page) => Row[],
  totalOf: (page: Page) => number,
  perPage = MUSIC_PAGE_SIZE,
): PagedRows<Row> {
  const results = useQueries({
    queries: pages.map((page) => ({ queryKey: queryKey(page), queryFn: () => fetchPage(page), staleTime: 60_000 })),
  })
  const [known, setKnown] = useState<{ key: string; total: number } | null>(null)
  const answered = results.find((result) => result.data)?.data
  const total = answered ? totalOf(answered) : known?.key === key ? known.total : null
  if (answered && (known?.key !== key || known.total !== totalOf(answered))) setKnown({ key, total: totalOf(answered) })

  const byPage = new Map<number, Row[]>()
  results.forEach((result, index) => {
    if (result.data) byPage.set(pages[index], rowsOf(result.data))
  })
  return {
    total,
    rowAt: (index) => byPage.get(Math.floor(index / perPage) + 1)?.[index % perPage],
    loadedRunFrom(index) {
      const firstPage = Math.floor(index / perPage) + 1
      const rows: Row[] = []
      for (let page = firstPage; byPage.has(page); page++) {
        const pageRows = byPage.get(page)!
        rows.push(...pageRows)
        if (pageRows.length < perPage) break
      }
      return { rows, firstRow: (firstPage - 1) * perPage }
    },
    loading: results.some((result) => result.isPending),
    error: results.find((result) => result.error)?.error ?? null,
  }
}

export function useTrackPages(filters: MusicFilters, pages: number[]): PagedRows<TrackRecord> {
  return usePagedRows(
    JSON.stringify(musicParams(filters)),
    pages,
    (page) => musicKeys.trackPage(filters, page),
    (page) => listTracks(filters, page),
    (answer: TrackPage) => answer.tracks,
    (answer: TrackPage) => answer.total,
  )
}

export function useAlbumPages(filters: MusicFilters, pages: number[]): PagedRows<AlbumRecord> {
  return usePagedRows(
    JSON.stringify(musicParams(filters)),
    pages,
    (page) => musicKeys.albumPage(filters, page),
    (page) => listAlbums(filters, page),
    (answer: AlbumPage) => answer.albums,
    (answer: AlbumPage) => answer.total,
  )
}

export function useAlbum(id: number | null, libraryId?: string) {
  return useQuery({
    queryKey: musicKeys.album(id ?? -1, libraryId),
    queryFn: () => getAlbum(id!, libraryId),
    enabled: id !== null,
  })
}

export function useFacets(libraryId?: string) {
  return useQuery({ queryKey: musicKeys.facets(libraryId), queryFn: () => getFacets(libraryId), staleTime: 60_000 })
}

export function useMusicCollections(libraryId?: string) {
  return useQuery({
    queryKey: musicKeys.collections(libraryId),
    queryFn: async () => (await listMusicCollections(libraryId)).collections,
  })
}

export function useMusicCollection(id: number | null, libraryId?: string) {
  return useQuery({
    queryKey: musicKeys.collection(id ?? -1, libraryId),
    queryFn: () => getMusicCollection(id!, libraryId),
    enabled: id !== null,
  })
}

// Every cached record of the track (listing pages, album and collection details) shows the change; the same id in
// another library is another track.
export function patchTrackEverywhere(client: QueryClient, track: Pick<TrackRecord, 'id' | 'library_id'>, patch: Partial<TrackRecord>) {
  const patched = (tracks: TrackRecord[]) => {
    let changed = false
    const next = tracks.map((each) => {
      if (each.id !== track.id || each.library_id !== track.library_id) return each
      changed = true
      return { ...each, ...patch }
    })
    return changed ? next : tracks
  }
  client.setQueriesData<TrackPage>({ queryKey: musicKeys.trackLists }, (page) => {
    if (!page) return page
    const tracks = patched(page.tracks)
    return tracks === page.tracks ? page : { ...page, tracks }
  })
  for (const root of [musicKeys.albums, musicKeys.collectionDetails])
    client.setQueriesData<{ tracks: TrackRecord[] }>({ queryKey: root }, (detail) => {
      if (!detail) return detail
      const tracks = patched(detail.tracks)
      return tracks === detail.tracks ? detail : { ...detail, tracks }
    })
}

// Everything of the music index is asked again: the pages, albums and facets on screen at once (keeping what they
// show meanwhile), the rest when next shown.
export function refreshMusic(client: QueryClient): void {
  void client.invalidateQueries({ queryKey: musicKeys.all })
}

// The uuid of the library a listing shows, as its cached answers name it (its filters may name none: the primary
// library); null while none of its rows is known.
export function libraryShown(client: QueryClient, filters: MusicFilters): string | null {
  const list = JSON.stringify(musicParams(filters))
  for (const root of [musicKeys.trackLists, musicKeys.albumLists])
    for (const [key, page] of client.getQueriesData<TrackPage | AlbumPage>({ queryKey: root })) {
      if (!page || JSON.stringify(key[2]) !== list) continue
      const record = 'tracks' in page ? page.tracks[0] : page.albums[0]
      if (record) return record.library_id
    }
  return null
}

// Sets a track's favourite; every cached record of the track shows the answer.
export function useSetTrackFavorite({ onSuccess, onError }: MutationCallbacks<{ id: number; is_favorite: boolean }, TrackRecord> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: (track: TrackRecord) => setTrackFavorite(track.id, !track.is_favorite, track.library_id),
    onSuccess: (answer, track) => {
      patchTrackEverywhere(client, track, { is_favorite: answer.is_favorite })
      onSuccess?.(answer, track)
    },
    onError,
  })
}

// A change of a collection: the lists and details of collections are read again.
function useCollectionMutation<Variables, Answer>(mutationFn: (variables: Variables) => Promise<Answer>) {
  const client = useQueryClient()
  return useMutation({
    mutationFn,
    onSuccess: () => {
      void client.invalidateQueries({ queryKey: musicKeys.collectionLists })
      void client.invalidateQueries({ queryKey: musicKeys.collectionDetails })
    },
  })
}

export const useCreateMusicCollection = () =>
  useCollectionMutation(async ({ name, description, libraryId }: { name: string; description: string | null; libraryId?: string }) =>
    (await createMusicCollection(name, description, libraryId)).collection,
  )

export const useUpdateMusicCollection = () =>
  useCollectionMutation(
    async ({ id, change, libraryId }: { id: number; change: { name?: string; description?: string | null }; libraryId?: string }) =>
      (await updateMusicCollection(id, change, libraryId)).collection,
  )

export const useDeleteMusicCollection = () =>
  useCollectionMutation(({ id, libraryId }: { id: number; libraryId?: string }) => deleteMusicCollection(id, libraryId))

export interface CollectionItemChange {
  collectionId: number
  itemType: MusicItemType
  itemId: number
  libraryId?: string
}

export const useAddMusicCollectionItem = () =>
  useCollectionMutation(async ({ collectionId, itemType, itemId, libraryId }: CollectionItemChange) =>
    (await addMusicCollectionItem(collectionId, itemType, itemId, libraryId)).collection,
  )

export const useRemoveMusicCollectionItem = () =>
  useCollectionMutation(async ({ collectionId, itemType, itemId, libraryId }: CollectionItemChange) =>
    (await removeMusicCollectionItem(collectionId, itemType, itemId, libraryId)).collection,
  )
