// Where the user left each library video (/api/watch-history): saving the playback position, reading it back to
// resume, and the list of unfinished videos. Positions and durations are seconds.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query'
import { apiRequest, apiUrl, queryString } from './client'
import type { ImageAddress } from './images'
import type { MutationCallbacks } from './queryClient'

// One video's saved position, as the program answers it.
export interface WatchRecord {
  image_id: number
  library_id: string
  directory_id: number
  playback_position: number
  duration: number
  // Not clamped: a position past the recorded duration gives more than 1.
  progress: number
  completed: boolean
  // "YYYY-MM-DD HH:MM:SS" in UTC; null when nothing was saved yet.
  last_watched: string | null
}

export interface ContinueWatchingPage {
  items: WatchRecord[]
  total: number
}

export interface SavedPosition {
  image_id: number
  playback_position: number
  duration: number
  progress: number
  completed: boolean
  // Set when the program kept nothing (nothing played of a video of unknown length).
  skipped?: boolean
}

// The row's length, and the history panel's.
export const ROW_LIMIT = 20
export const PANEL_LIMIT = 100

export const watchKeys = {
  all: ['watch-history'] as const,
  continueWatching: (limit: number) => ['watch-history', 'continue-watching', limit] as const,
}

function locator(item: ImageAddress): string {
  return queryString({ directory_id: item.directory_id, library_id: item.library_id })
}

// The address of the video a watch record names.
export function addressOf(record: WatchRecord): ImageAddress {
  return { id: record.image_id, directory_id: record.directory_id, library_id: record.library_id }
}

// The video's thumbnail: a watch record names no content version, so the URL carries none.
export function thumbnailUrl(record: WatchRecord): string {
  return apiUrl(`/images/${record.image_id}/thumbnail${queryString({ directory_id: record.directory_id, library_id: record.library_id })}`)
}

export const continueWatching = (limit: number) =>
  apiRequest<ContinueWatchingPage>('GET', `/watch-history/continue-watching${queryString({ limit })}`)

export const getWatchPosition = (item: ImageAddress) =>
  apiRequest<WatchRecord>('GET', `/watch-history/${item.id}${locator(item)}`)

// `keepalive` when the page is going away: the save outlives it.
export const saveWatchPosition = (item: ImageAddress, playbackPosition: number, duration: number, keepalive = false) =>
  apiRequest<SavedPosition>('POST', `/watch-history/${item.id}${locator(item)}`, {
    body: { playback_position: playbackPosition, duration },
    keepalive,
  })

export const deleteWatchPosition = (item: ImageAddress) =>
  apiRequest<{ success: boolean }>('DELETE', `/watch-history/${item.id}${locator(item)}`)

export const clearWatchHistory = () => apiRequest<{ success: boolean; deleted: number }>('DELETE', '/watch-history')

export function useContinueWatching(limit: number, enabled = true) {
  return useQuery({ queryKey: watchKeys.continueWatching(limit), queryFn: () => continueWatching(limit), enabled })
}

// Forgets one video's position; every list drops it at once.
export function useForgetPosition({ onSuccess, onError }: MutationCallbacks<unknown, WatchRecord> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: (record: WatchRecord) => deleteWatchPosition(addressOf(record)),
    onMutate: (record) => {
      client.setQueriesData<ContinueWatchingPage>({ queryKey: watchKeys.all }, (page) => {
        if (!page?.items) return page
        const items = page.items.filter(
          (item) =>
            !(item.image_id === record.image_id && item.directory_id === record.directory_id && item.library_id === record.library_id),
        )
        return { items, total: items.length }
      })
    },
    onSettled: () => void client.invalidateQueries({ queryKey: watchKeys.all }),
    onSuccess,
    onError,
  })
}

export function useClearWatchHistory({ onSuccess, onError }: MutationCallbacks<{ deleted: number }> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: clearWatchHistory,
    onSettled: () => void client.invalidateQueries({ queryKey: watchKeys.all }),
    onSuccess,
    onError,
  })
}
