// The library's folders: the visible images grouped by the folder each was imported from, with a count and a
// cover each, in pages; and how the gallery list asks for the items of one folder. Views use the hooks; the keys
// and paths stay here.
import { useInfiniteQuery, useQueryClient } from '@tanstack/react-query'
import { useCallback } from 'react'
import { apiRequest, queryString } from './client'

export interface FolderRecord {
  // The final component of the folder's path, or "Unfiled".
  name: string
  // The folder the items were imported from; null for the items that name none.
  path: string | null
  count: number
  // The cover's thumbnail (a server path, made usable with mediaUrl) and its size; null when it has none.
  thumbnail_url: string | null
  width: number | null
  height: number | null
}

export interface FolderPage {
  folders: FolderRecord[]
  page: number
  per_page: number
  total: number
}

// The gallery list's word for the items that name no folder.
export const UNFILED_SOURCE = '__unfiled__'

// The `import_source` filter of the gallery list that shows the folder's items.
export function folderSource(folder: Pick<FolderRecord, 'path'>): string {
  return folder.path ?? UNFILED_SOURCE
}

// The name a folder shows under, from the gallery's `import_source` filter: its final path component.
export function folderNameOf(source: string): string {
  if (source === UNFILED_SOURCE) return 'Unfiled'
  const parts = source.split('/').filter((part) => part !== '' && part !== '.')
  return parts.at(-1) ?? source
}

export const FOLDERS_PER_PAGE = 100

export const folderKeys = {
  all: ['folders'] as const,
}

export const listFolders = (page: number, perPage = FOLDERS_PER_PAGE) =>
  apiRequest<FolderPage>('GET', `/images/folders${queryString({ page, per_page: perPage })}`)

// Every folder of the library, a page at a time: `fetchNextPage` adds the next one while `hasNextPage`.
export function useFolders() {
  return useInfiniteQuery({
    queryKey: folderKeys.all,
    queryFn: ({ pageParam }) => listFolders(pageParam),
    initialPageParam: 1,
    getNextPageParam: (last) => (last.page * last.per_page < last.total ? last.page + 1 : undefined),
  })
}

// Asks for the folders again (their counts and covers change with every import and removal).
export function useRefreshFolders(): () => void {
  const client = useQueryClient()
  return useCallback(() => void client.invalidateQueries({ queryKey: folderKeys.all }), [client])
}
