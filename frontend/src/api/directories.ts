// The watched directories: the list with its counters, adding one, switching what it shows, scans, following a
// moved folder, removing folders (one, or a selection library by library), checking folders against the disk
// (verify, repair, prune into a dumpster; one, or a selection library by library), parent folders and duplicate
// registrations. Views use the hooks; the keys and paths stay here.
import { useMutation, useQuery, useQueryClient, type QueryClient } from '@tanstack/react-query'
import { useCallback } from 'react'
import { apiRequest, queryString } from './client'
import { folderKeys } from './folders'
import { refreshImageLists } from './images'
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
// The switches of a folder's row: its media types, whether a locked family mode still shows it, and whether the
// add-ons' guardians tag it and detect ages in it on their own.
export type DirectoryFlag = MediaFlag | 'family_safe' | 'auto_tag' | 'auto_age_detect'
export type DirectoryUpdate = Partial<Record<DirectoryFlag | 'enabled' | 'recursive', boolean>> & { name?: string }

export interface ScanQueued {
  task_id: number | null
  message: string
}

// A directory as the routes of one directory find it.
export type DirectoryAddress = Pick<DirectoryRecord, 'id' | 'library_id'>

// What removing folders leaves: `deleted` rows, and the `image_count` items they held; `images_removed` says
// whether their thumbnails and tag counts went too.
export interface DirectoryRemoval {
  deleted: number
  image_count: number
  images_removed: boolean
}

export interface PathChanged {
  directory_id: number
  files_updated: number
  message: string
  new_path: string
  old_path: string
}

// A folder whose subfolders are each a watched directory of one library; the flags hold when any child has them.
export interface ParentDirectory {
  path: string
  library_id: string
  library_name: string
  child_count: number
  auto_tag: boolean
  auto_age_detect: boolean
  recursive: boolean
}

export interface ParentDirectoryList {
  parents: ParentDirectory[]
}

export interface ParentAdded {
  added: { id: number; name: string; path: string }[]
  message: string
  skipped: string[]
}

export interface ParentRemoved {
  cleared: number
  message: string
  removed: number
}

// A folder checked against the disk: present files confirmed, deleted ones forgotten, files on a drive that is
// not there marked offline.
export interface DirectoryVerified {
  directory_id: number
  verified: number
  deleted: number
  drive_offline: number
}

// A folder whose moved files were followed: records confirmed (`valid`), pointed at their new place
// (`repaired`), or forgotten (`removed`).
export interface DirectoryRepaired {
  directory_id: number
  files_on_disk: number
  valid: number
  repaired: number
  removed: number
}

export interface DirectoryPruned {
  directory_id: number
  dumpster_path: string
  moved: number
  failed: number
}

// One folder of a bulk check: its counts, or the text of what stopped it (the others went on).
export type BulkResult<T> = T | { directory_id: number; error: string }

export interface BulkVerified {
  message?: string
  results: BulkResult<DirectoryVerified>[]
  total: { verified: number; deleted: number; drive_offline: number }
}

export interface BulkRepaired {
  message?: string
  results: BulkResult<DirectoryRepaired>[]
  total: { valid: number; repaired: number; removed: number; orphan_thumbnails: number }
}

export interface DuplicatesRemoved {
  message: string
  removed: number
}

// The parents have a root of their own: the directory list is asked again after every import, they are not.
export const directoryKeys = {
  list: ['directories'] as const,
  parents: ['directory-parents'] as const,
}

// The library's totals (GET /library/stats), which count the items of every directory.
export const libraryStatsKey = ['library-stats'] as const

export const listDirectories = () => apiRequest<DirectoryList>('GET', '/directories')

// The primary library's directories: the folders a batch move can take items to.
export const listPrimaryDirectories = () => apiRequest<DirectoryList>('GET', '/directories?library_id=primary')

// The folders that show images, of every mounted library: where the studio can save a picture.
export const listImageDirectories = () => apiRequest<DirectoryList>('GET', '/directories?media_type=image')

export const addDirectory = (path: string) => apiRequest<DirectoryCreated>('POST', '/directories', { body: { path } })

export const updateDirectory = (directory: DirectoryAddress, update: DirectoryUpdate) =>
  apiRequest<{ id: number; updated: boolean }>(
    'PATCH',
    `/directories/${directory.id}${queryString({ library_id: directory.library_id })}`,
    { body: update },
  )

export const scanDirectory = (directory: DirectoryAddress) =>
  apiRequest<ScanQueued>('POST', `/directories/${directory.id}/scan${queryString({ library_id: directory.library_id })}`)

export const changeDirectoryPath = (directory: DirectoryAddress, newPath: string) =>
  apiRequest<PathChanged>(
    'PATCH',
    `/directories/${directory.id}/path${queryString({ library_id: directory.library_id })}`,
    { body: { new_path: newPath } },
  )

export const removeDirectory = (directory: DirectoryAddress, keepImages: boolean) =>
  apiRequest<DirectoryRemoval>(
    'DELETE',
    `/directories/${directory.id}${queryString({ keep_images: keepImages, library_id: directory.library_id })}`,
  )

export const bulkRemoveDirectories = (libraryId: string, directoryIds: number[], keepImages: boolean) =>
  apiRequest<DirectoryRemoval>('POST', '/directories/bulk-delete', {
    body: { directory_ids: directoryIds, keep_images: keepImages, library_id: libraryId },
  })

// These run within the request and take as long as the folder is large: a large folder must not time out.
const DISK_WORK_TIMEOUT_MS = 30 * 60_000

export const verifyDirectory = (directory: DirectoryAddress) =>
  apiRequest<DirectoryVerified>(
    'POST',
    `/directories/${directory.id}/verify${queryString({ library_id: directory.library_id })}`,
    { timeoutMs: DISK_WORK_TIMEOUT_MS },
  )

export const repairDirectory = (directory: DirectoryAddress) =>
  apiRequest<DirectoryRepaired>(
    'POST',
    `/directories/${directory.id}/repair${queryString({ library_id: directory.library_id })}`,
    { timeoutMs: DISK_WORK_TIMEOUT_MS },
  )

// A blank `dumpsterPath` is the folder's own `dumpster`; the body then names none.
export const pruneDirectory = (directory: DirectoryAddress, dumpsterPath: string) =>
  apiRequest<DirectoryPruned>(
    'POST',
    `/directories/${directory.id}/prune${queryString({ library_id: directory.library_id })}`,
    { body: dumpsterPath.trim() === '' ? {} : { dumpster_path: dumpsterPath.trim() }, timeoutMs: DISK_WORK_TIMEOUT_MS },
  )

export const bulkVerifyDirectories = (libraryId: string, directoryIds: number[]) =>
  apiRequest<BulkVerified>('POST', '/directories/bulk-verify', {
    body: { directory_ids: directoryIds, library_id: libraryId },
    timeoutMs: DISK_WORK_TIMEOUT_MS,
  })

export const bulkRepairDirectories = (libraryId: string, directoryIds: number[]) =>
  apiRequest<BulkRepaired>('POST', '/directories/bulk-repair', {
    body: { directory_ids: directoryIds, library_id: libraryId },
    timeoutMs: DISK_WORK_TIMEOUT_MS,
  })

// The result lines of a row.
export const verifiedLine = (answer: Omit<DirectoryVerified, 'directory_id'>) =>
  `${answer.verified.toLocaleString('en-US')} verified, ${answer.deleted.toLocaleString('en-US')} removed, ${answer.drive_offline.toLocaleString('en-US')} offline`

export const repairedLine = (answer: Pick<DirectoryRepaired, 'valid' | 'repaired' | 'removed'>) =>
  `${answer.valid.toLocaleString('en-US')} confirmed, ${answer.repaired.toLocaleString('en-US')} relinked, ${answer.removed.toLocaleString('en-US')} removed`

export const listParentDirectories = () => apiRequest<ParentDirectoryList>('GET', '/directories/parents')

export const addParentDirectory = (path: string) =>
  apiRequest<ParentAdded>('POST', '/directories/add-parent', { body: { path } })

export const removeParentDirectory = (parent: Pick<ParentDirectory, 'path' | 'library_id'>, removeChildren: boolean) =>
  apiRequest<ParentRemoved>('DELETE', '/directories/parents', {
    body: { path: parent.path, library_id: parent.library_id, remove_children: removeChildren },
  })

export const removeDuplicateDirectories = () => apiRequest<DuplicatesRemoved>('POST', '/directories/dedup')

// The selection's ids by library, each library's ids in the order selected, the libraries in order of their
// first selected directory: the bulk route removes directories of one library per request.
export function groupByLibrary(directories: readonly DirectoryAddress[]): Map<string, number[]> {
  const groups = new Map<string, number[]>()
  for (const { id, library_id } of directories) {
    const ids = groups.get(library_id)
    if (ids) ids.push(id)
    else groups.set(library_id, [id])
  }
  return groups
}

// What removing a selection did: the libraries' summaries added up, and the texts of the libraries whose
// request failed (the others' removals stand).
export interface SelectionRemoval extends DirectoryRemoval {
  failures: string[]
}

export async function removeSelection(
  directories: readonly DirectoryAddress[],
  keepImages: boolean,
): Promise<SelectionRemoval> {
  const total: SelectionRemoval = { deleted: 0, image_count: 0, images_removed: false, failures: [] }
  for (const [libraryId, ids] of groupByLibrary(directories)) {
    try {
      const summary = await bulkRemoveDirectories(libraryId, ids, keepImages)
      total.deleted += summary.deleted
      total.image_count += summary.image_count
      total.images_removed ||= summary.images_removed
    } catch (error) {
      total.failures.push(error instanceof Error ? error.message : String(error))
    }
  }
  return total
}

export type SelectionCheck = 'verify' | 'repair'

// One folder of a checked selection: the result line, or the text of what stopped it.
export interface CheckedFolder {
  directory: DirectoryAddress
  line: string | null
  error: string | null
}

// What checking a selection did: each library's `message`, each folder's result, the orphan thumbnails a repair
// cleaned, and the texts of the libraries whose request failed as a whole.
export interface SelectionChecked {
  check: SelectionCheck
  messages: string[]
  folders: CheckedFolder[]
  orphanThumbnails: number
  failures: string[]
}

export async function checkSelection(check: SelectionCheck, directories: readonly DirectoryAddress[]): Promise<SelectionChecked> {
  const checked: SelectionChecked = { check, messages: [], folders: [], orphanThumbnails: 0, failures: [] }
  for (const [libraryId, ids] of groupByLibrary(directories)) {
    try {
      const answer =
        check === 'verify' ? await bulkVerifyDirectories(libraryId, ids) : await bulkRepairDirectories(libraryId, ids)
      if (answer.message) checked.messages.push(answer.message)
      if ('orphan_thumbnails' in answer.total) checked.orphanThumbnails += answer.total.orphan_thumbnails
      for (const result of answer.results) {
        const directory = { id: result.directory_id, library_id: libraryId }
        if ('error' in result) checked.folders.push({ directory, line: null, error: result.error })
        else
          checked.folders.push({
            directory,
            line: 'verified' in result ? verifiedLine(result) : repairedLine(result),
            error: null,
          })
      }
    } catch (error) {
      checked.failures.push(error instanceof Error ? error.message : String(error))
    }
  }
  return checked
}

function sameDirectory(a: DirectoryAddress, b: DirectoryAddress): boolean {
  return a.id === b.id && a.library_id === b.library_id
}

// After folders were removed, added or given up as a parent's children: every view that counts or shows the
// directories' items is out of date.
function refreshAfterDirectoryChange(client: QueryClient): void {
  void client.invalidateQueries({ queryKey: directoryKeys.list })
  void client.invalidateQueries({ queryKey: directoryKeys.parents })
  void client.invalidateQueries({ queryKey: folderKeys.all })
  void client.invalidateQueries({ queryKey: libraryStatsKey })
  refreshImageLists(client, 'replace')
}

// The list without the removed directories, at once; the server's list follows.
function dropFromList(client: QueryClient, removed: readonly DirectoryAddress[]): void {
  client.setQueryData<DirectoryList>(
    directoryKeys.list,
    (list) => list && { directories: list.directories.filter((each) => !removed.some((gone) => sameDirectory(each, gone))) },
  )
}

function withFlag(list: DirectoryList, target: DirectoryAddress, flag: DirectoryFlag, value: boolean): DirectoryList {
  return {
    directories: list.directories.map((each) =>
      each.id === target.id && each.library_id === target.library_id ? { ...each, [flag]: value } : each,
    ),
  }
}

export function useDirectories() {
  return useQuery({ queryKey: directoryKeys.list, queryFn: listDirectories })
}

export function usePrimaryDirectories() {
  return useQuery({ queryKey: [...directoryKeys.list, 'primary'], queryFn: listPrimaryDirectories })
}

// Below the list's key, so whatever refreshes the list refreshes it too.
export function useImageDirectories() {
  return useQuery({ queryKey: [...directoryKeys.list, 'media', 'image'], queryFn: listImageDirectories })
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

// Switches one media type of a directory, or its family safety; the list shows the stored value at once and is
// read again.
export function useSetMediaFlag(
  directory: DirectoryAddress,
  { onSuccess, onError }: MutationCallbacks<unknown, { flag: DirectoryFlag; value: boolean }> = {},
) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: ({ flag, value }: { flag: DirectoryFlag; value: boolean }) => updateDirectory(directory, { [flag]: value }),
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

export function useParentDirectories() {
  return useQuery({ queryKey: directoryKeys.parents, queryFn: listParentDirectories })
}

// Asks for the parent list again (a poller's new subfolder changes its counts).
export function useRefreshParentDirectories(): () => void {
  const client = useQueryClient()
  return useCallback(() => void client.invalidateQueries({ queryKey: directoryKeys.parents }), [client])
}

// Follows a moved folder; the row shows its new place (and that it is on disk) at once.
export function useChangeDirectoryPath(
  directory: DirectoryAddress,
  { onSuccess, onError }: MutationCallbacks<PathChanged, string> = {},
) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: (newPath: string) => changeDirectoryPath(directory, newPath),
    onSuccess: (answer, newPath) => {
      client.setQueryData<DirectoryList>(
        directoryKeys.list,
        (list) =>
          list && {
            directories: list.directories.map((each) =>
              sameDirectory(each, directory) ? { ...each, path: answer.new_path, path_exists: true } : each,
            ),
          },
      )
      void client.invalidateQueries({ queryKey: directoryKeys.list })
      void client.invalidateQueries({ queryKey: directoryKeys.parents })
      void client.invalidateQueries({ queryKey: folderKeys.all })
      refreshImageLists(client, 'replace')
      onSuccess?.(answer, newPath)
    },
    onError,
  })
}

export function useRemoveDirectory(
  directory: DirectoryAddress,
  { onSuccess, onError }: MutationCallbacks<DirectoryRemoval, boolean> = {},
) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: (keepImages: boolean) => removeDirectory(directory, keepImages),
    onSuccess: (answer, keepImages) => {
      dropFromList(client, [directory])
      refreshAfterDirectoryChange(client)
      onSuccess?.(answer, keepImages)
    },
    onError,
  })
}

// Removes the selected directories, one request per library. Resolves also when some libraries refused (their
// texts in `failures`); the list is read again either way.
export function useRemoveSelection({
  onSuccess,
  onError,
}: MutationCallbacks<SelectionRemoval, { directories: DirectoryAddress[]; keepImages: boolean }> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: ({ directories, keepImages }: { directories: DirectoryAddress[]; keepImages: boolean }) =>
      removeSelection(directories, keepImages),
    onSuccess: (answer, variables) => {
      if (answer.failures.length === 0) dropFromList(client, variables.directories)
      refreshAfterDirectoryChange(client)
      onSuccess?.(answer, variables)
    },
    onError,
  })
}

// After files were confirmed, forgotten, marked offline, relinked or moved out: the counters, the folders view
// and the galleries are out of date.
function refreshAfterDiskCheck(client: QueryClient): void {
  void client.invalidateQueries({ queryKey: directoryKeys.list })
  void client.invalidateQueries({ queryKey: folderKeys.all })
  void client.invalidateQueries({ queryKey: libraryStatsKey })
  refreshImageLists(client, 'replace')
}

export function useVerifyDirectory(directory: DirectoryAddress, { onSuccess, onError }: MutationCallbacks<DirectoryVerified> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: () => verifyDirectory(directory),
    onSuccess: (answer) => {
      refreshAfterDiskCheck(client)
      onSuccess?.(answer, undefined)
    },
    onError,
  })
}

export function useRepairDirectory(directory: DirectoryAddress, { onSuccess, onError }: MutationCallbacks<DirectoryRepaired> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: () => repairDirectory(directory),
    onSuccess: (answer) => {
      refreshAfterDiskCheck(client)
      onSuccess?.(answer, undefined)
    },
    onError,
  })
}

// Takes the dumpster folder typed (blank: the folder's own).
export function usePruneDirectory(directory: DirectoryAddress, { onSuccess, onError }: MutationCallbacks<DirectoryPruned, string> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: (dumpsterPath: string) => pruneDirectory(directory, dumpsterPath),
    onSuccess: (answer, dumpsterPath) => {
      refreshAfterDiskCheck(client)
      onSuccess?.(answer, dumpsterPath)
    },
    onError,
  })
}

// Verifies or repairs the selected directories, one request per library. Resolves also when some libraries
// refused (their texts in `failures`).
export function useCheckSelection({
  onSuccess,
  onError,
}: MutationCallbacks<SelectionChecked, { check: SelectionCheck; directories: DirectoryAddress[] }> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: ({ check, directories }: { check: SelectionCheck; directories: DirectoryAddress[] }) =>
      checkSelection(check, directories),
    onSuccess: (answer, variables) => {
      refreshAfterDiskCheck(client)
      onSuccess?.(answer, variables)
    },
    onError,
  })
}

export function useAddParentDirectory({ onSuccess, onError }: MutationCallbacks<ParentAdded, string> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: addParentDirectory,
    onSuccess: (answer, path) => {
      refreshAfterDirectoryChange(client)
      onSuccess?.(answer, path)
    },
    onError,
  })
}

export function useRemoveParentDirectory({
  onSuccess,
  onError,
}: MutationCallbacks<ParentRemoved, { parent: ParentDirectory; removeChildren: boolean }> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: ({ parent, removeChildren }: { parent: ParentDirectory; removeChildren: boolean }) =>
      removeParentDirectory(parent, removeChildren),
    onSuccess: (answer, variables) => {
      client.setQueryData<ParentDirectoryList>(
        directoryKeys.parents,
        (list) =>
          list && {
            parents: list.parents.filter(
              (each) => each.path !== variables.parent.path || each.library_id !== variables.parent.library_id,
            ),
          },
      )
      refreshAfterDirectoryChange(client)
      onSuccess?.(answer, variables)
    },
    onError,
  })
}

export function useRemoveDuplicateDirectories({ onSuccess, onError }: MutationCallbacks<DuplicatesRemoved> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: removeDuplicateDirectories,
    onSuccess: (answer) => {
      refreshAfterDirectoryChange(client)
      onSuccess?.(answer, undefined)
    },
    onError,
  })
}
