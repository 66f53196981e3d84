// The watched directories: the list with its counters, adding one, switching what it shows, and scans. Views use
// the hooks; the keys and paths stay here.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query'
import { useCallback } from 'react'
import { apiRequest, queryString } from './client'
import type { MutationCallbacks } from './queryClient'

export interface DirectoryRecord {
  id: number
  library_id: string
  name: string
  path: string
  path_exists: boolean
  enabled: boolean
  recursive: boolean
  auto_tag: boolean
  auto_age_detect: boolean
  show_images: boolean
  show_videos: boolean
  show_music: boolean
  family_safe: boolean
  lan_visible: boolean
  public_access: boolean
  image_count: number
  tagged_count: number
  tagged_pct: number | null
  favorited_count: number
  favorited_pct: number | null
  music_count: number
  last_scanned_at: string | null
  created_at: string | null
  metadata_format: string
  uses_per_directory_db: boolean
}

export interface DirectoryList {
  directories: DirectoryRecord[]
}

export interface DirectoryCreated {
  id: number
  message: string
  name: string
  path: string
}

export type MediaFlag = 'show_images' | 'show_videos' | 'show_music'
export type DirectoryUpdate = Partial<Record<MediaFlag | 'enabled' | 'recursive', boolean>> & { name?: string }

export interface ScanQueued {
  task_id: number | null
  message: string
}

// A directory as the routes of one directory find it.
export type DirectoryAddress = Pick<DirectoryRecord, 'id' | 'library_id'>

export const directoryKeys = {
  list: ['directories'] as const,
}

export const listDirectories = () => apiRequest<DirectoryList>('GET', '/directories')

export const addDirectory = (path: string) => apiRequest<DirectoryCreated>('POST', '/directories', { body: { path } })

export const updateDirectory = (directory: DirectoryAddress, update: DirectoryUpdate) =>
  apiRequest<{ id: number; updated: boolean }>(
    'PATCH',
    `/directories/${directory.id}${queryString({ library_id: directory.library_id })}`,
    { body: update },
  )

export const scanDirectory = (directory: DirectoryAddress) =>
  apiRequest<ScanQueued>('POST', `/directories/${directory.id}/scan${queryString({ library_id: directory.library_id })}`)

function withFlag(list: DirectoryList, target: DirectoryAddress, flag: MediaFlag, value: boolean): DirectoryList {
  return {
    directories: list.directories.map((each) =>
      each.id === target.id && each.library_id === target.library_id ? { ...each, [flag]: value } : each,
    ),
  }
}

export function useDirectories() {
  return useQuery({ queryKey: directoryKeys.list, queryFn: listDirectories })
}

// Asks for the list again (its counters change with every import, removal and finished task).
export function useRefreshDirectories(): () => void {
  const client = useQueryClient()
  return useCallback(() => void client.invalidateQueries({ queryKey: directoryKeys.list }), [client])
}

export function useAddDirectory({ onSuccess, onError }: MutationCallbacks<DirectoryCreated, string> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: addDirectory,
    onSuccess: (created, path) => {
      void client.invalidateQueries({ queryKey: directoryKeys.list })
      onSuccess?.(created, path)
    },
    onError,
  })
}

// Switches one media type of a directory; the list shows the stored value at once and is read again.
export function useSetMediaFlag(
  directory: DirectoryAddress,
  { onSuccess, onError }: MutationCallbacks<unknown, { flag: MediaFlag; value: boolean }> = {},
) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: ({ flag, value }: { flag: MediaFlag; value: boolean }) => updateDirectory(directory, { [flag]: value }),
    onSuccess: (answer, variables) => {
      client.setQueryData<DirectoryList>(
        directoryKeys.list,
        (list) => list && withFlag(list, directory, variables.flag, variables.value),
      )
      void client.invalidateQueries({ queryKey: directoryKeys.list })
      onSuccess?.(answer, variables)
    },
    onError,
  })
}

export function useScanDirectory(directory: DirectoryAddress, { onSuccess, onError }: MutationCallbacks<ScanQueued> = {}) {
  return useMutation({
    mutationFn: () => scanDirectory(directory),
    onSuccess: (answer) => onSuccess?.(answer, undefined),
    onError,
  })
}
