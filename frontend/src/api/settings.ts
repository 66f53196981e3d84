// The settings the page reads and changes: family mode (its state, lock and unlock, its configuration), saved
// searches and video playback. Views use the hooks; the keys, paths and the saved-search form stay here.
import { useMutation, useQuery, useQueryClient, type QueryClient } from '@tanstack/react-query'
import { useCallback } from 'react'
import { apiRequest } from './client'
import { directoryKeys } from './directories'
import { folderKeys } from './folders'
import { refreshImageLists } from './images'
import type { MutationCallbacks } from './queryClient'
import { refreshTags } from './tags'

export interface FamilyModeState {
  auto_lock_on_start: boolean
  enabled: boolean
  has_pin: boolean
  is_locked: boolean
}

export interface FamilyModeChange {
  enabled?: boolean
  auto_lock_on_start?: boolean
  pin?: string
}

export interface SavedSearch {
  id: string
  name: string
  created_at: string
  // Stored as sent: a search written by another client may hold anything here.
  filters: unknown
}

export const DESKTOP_PLAYER_MODES = ['react', 'native', 'native_svp'] as const
export type DesktopPlayerMode = (typeof DESKTOP_PLAYER_MODES)[number]

export interface VideoPlayback {
  auto_advance_delay: number
  auto_advance_enabled: boolean
  desktop_player_mode: DesktopPlayerMode
  native_video_diagnostics: boolean
  native_video_force_copy: boolean
}

export const AUTO_ADVANCE_DELAY = { min: 1, max: 30 } as const

export const settingsKeys = {
  familyMode: ['settings', 'family-mode'] as const,
  savedSearches: ['settings', 'saved-searches'] as const,
  videoPlayback: ['settings', 'video-playback'] as const,
}

const FAMILY = '/settings/family-mode'

export const getFamilyMode = () => apiRequest<FamilyModeState>('GET', FAMILY)
export const configureFamilyMode = (change: FamilyModeChange) =>
  apiRequest<Omit<FamilyModeState, 'has_pin' | 'is_locked'> & { pin_hash: string | null }>('POST', FAMILY, {
    body: change,
  })
export const unlockFamilyMode = (pin: string) =>
  apiRequest<{ is_locked: boolean; success: boolean }>('POST', `${FAMILY}/unlock`, { body: { pin } })
export const lockFamilyMode = () => apiRequest<{ is_locked: boolean; success: boolean }>('POST', `${FAMILY}/lock`)

export const listSavedSearches = () => apiRequest<{ searches: SavedSearch[] }>('GET', '/settings/saved-searches')
export const createSavedSearch = (name: string, filters: Record<string, unknown>) =>
  apiRequest<{ search: SavedSearch }>('POST', '/settings/saved-searches', { body: { name, filters } })
export const deleteSavedSearch = (id: string) =>
  apiRequest<{ success: boolean }>('DELETE', `/settings/saved-searches/${encodeURIComponent(id)}`)

export const getVideoPlayback = () => apiRequest<VideoPlayback>('GET', '/settings/video-playback')
export const updateVideoPlayback = (change: Partial<VideoPlayback>) =>
  apiRequest<VideoPlayback>('POST', '/settings/video-playback', { body: change })

// What the lock state becomes on a stream message or an answer: only `is_locked` changes; before the state was
// first read there is nothing to change.
export function withLocked(state: FamilyModeState | undefined, locked: boolean): FamilyModeState | undefined {
  return state && { ...state, is_locked: locked }
}

// Everything family mode may hide is read again: the galleries, the folders view, the directory list and the
// tags (their counts are of the visible images).
export function refreshHiddenContent(client: QueryClient): void {
  refreshImageLists(client, 'replace')
  refreshTags(client)
  void client.invalidateQueries({ queryKey: folderKeys.all })
  void client.invalidateQueries({ queryKey: directoryKeys.list })
}

// Applies a lock or unlock the server announced (or answered) to the cached state and the hidden content.
export function useFamilyModeChanged(): (locked: boolean) => void {
  const client = useQueryClient()
  return useCallback(
    (locked: boolean) => {
      client.setQueryData<FamilyModeState>(settingsKeys.familyMode, (state) => withLocked(state, locked))
      void client.invalidateQueries({ queryKey: settingsKeys.familyMode })
      refreshHiddenContent(client)
    },
    [client],
  )
}

export function useFamilyMode() {
  return useQuery({ queryKey: settingsKeys.familyMode, queryFn: getFamilyMode })
}

export function useUnlockFamilyMode({ onSuccess, onError }: MutationCallbacks<unknown, string> = {}) {
  const changed = useFamilyModeChanged()
  return useMutation({
    mutationFn: unlockFamilyMode,
    onSuccess: (answer, pin) => {
      changed(answer.is_locked)
      onSuccess?.(answer, pin)
    },
    onError,
  })
}

export function useLockFamilyMode({ onSuccess, onError }: MutationCallbacks<unknown> = {}) {
  const changed = useFamilyModeChanged()
  return useMutation({
    mutationFn: lockFamilyMode,
    onSuccess: (answer) => {
      changed(answer.is_locked)
      onSuccess?.(answer, undefined)
    },
    onError,
  })
}

export function useConfigureFamilyMode({ onSuccess, onError }: MutationCallbacks<unknown, FamilyModeChange> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: configureFamilyMode,
    onSuccess: (answer, change) => {
      void client.invalidateQueries({ queryKey: settingsKeys.familyMode })
      // Turning family mode off also lifts a lock.
      if (change.enabled === false) refreshHiddenContent(client)
      onSuccess?.(answer, change)
    },
    onError,
  })
}

export function useSavedSearches() {
  return useQuery({ queryKey: settingsKeys.savedSearches, queryFn: listSavedSearches })
}

export function useCreateSavedSearch({
  onSuccess,
  onError,
}: MutationCallbacks<SavedSearch, { name: string; filters: Record<string, unknown> }> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: ({ name, filters }: { name: string; filters: Record<string, unknown> }) => createSavedSearch(name, filters),
    onSuccess: (answer, variables) => {
      void client.invalidateQueries({ queryKey: settingsKeys.savedSearches })
      onSuccess?.(answer.search, variables)
    },
    onError,
  })
}

export function useDeleteSavedSearch({ onSuccess, onError }: MutationCallbacks<unknown, string> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: deleteSavedSearch,
    onSuccess: (answer, id) => {
      client.setQueryData<{ searches: SavedSearch[] }>(
        settingsKeys.savedSearches,
        (list) => list && { searches: list.searches.filter((each) => each.id !== id) },
      )
      void client.invalidateQueries({ queryKey: settingsKeys.savedSearches })
      onSuccess?.(answer, id)
    },
    onError,
  })
}

export function useVideoPlayback() {
  return useQuery({ queryKey: settingsKeys.videoPlayback, queryFn: getVideoPlayback })
}

// Each change is sent alone; the section shows what the server answered (it clamps and checks).
export function useUpdateVideoPlayback({ onSuccess, onError }: MutationCallbacks<VideoPlayback, Partial<VideoPlayback>> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: updateVideoPlayback,
    onSuccess: (answer, change) => {
      client.setQueryData(settingsKeys.videoPlayback, answer)
      onSuccess?.(answer, change)
    },
    onError,
  })
}
