// Library upkeep of the primary library: the queued verification of every file, forgetting the records of deleted
// files, remaking thumbnails that are missing, an item whose file the page found gone, and queueing the add-ons'
// work (tagging the untagged images, detecting faces and ages) in bulk. Views use the hooks; the paths stay here.
import { useMutation, useQueryClient, type QueryClient } from '@tanstack/react-query'
import { formatCount } from '../format'
import { apiRequest, queryString } from './client'
import { directoryKeys, libraryStatsKey } from './directories'
import { folderKeys } from './folders'
import { refreshImageLists, removeImageEverywhere, type ImageAddress } from './images'
import { queueKeys } from './queue'
import type { MutationCallbacks } from './queryClient'

export interface VerifyFilesQueued {
  message: string
  task_id: number | null
}

export interface MissingCleaned {
  message: string
  removed: number
}

// The thumbnails found missing, and how their remaking ended.
export interface ThumbnailsRemade {
  missing: number
  regenerated: number
  failed: number
}

// `message` says why the record stayed ("File still exists", ...).
export interface FileMissingAnswer {
  marked_missing: boolean
  message?: string
}

// How many tasks a bulk request queued (images that already had such a task open are not counted).
export interface BulkQueued {
  queued: number
}

// Cleaning and remaking run within the request over the whole library.
const LIBRARY_WORK_TIMEOUT_MS = 30 * 60_000

export const queueFileVerification = () => apiRequest<VerifyFilesQueued>('POST', '/library/verify-files')

export const cleanMissingFiles = () =>
  apiRequest<MissingCleaned>('POST', '/library/clean-missing', { timeoutMs: LIBRARY_WORK_TIMEOUT_MS })

export const remakeMissingThumbnails = () =>
  apiRequest<ThumbnailsRemade>('POST', '/library/regenerate-thumbnails', { timeoutMs: LIBRARY_WORK_TIMEOUT_MS })

// `filePath` exactly as the item's record holds it.
export const reportFileMissing = (filePath: string) =>
  apiRequest<FileMissingAnswer>('POST', '/library/file-missing', { body: { file_path: filePath } })

// Tagging of the primary library's untagged images: one folder's (its id in the primary library) or all of them.
export const queueTagging = (directoryId?: number) =>
  apiRequest<BulkQueued>('POST', `/library/tag-untagged${queryString({ directory_id: directoryId })}`)

// Age detection of every image of the primary library, those already checked included.
export const queueAgeDetection = () => apiRequest<BulkQueued>('POST', '/library/detect-ages')

export const taggingQueuedLine = ({ queued }: BulkQueued) =>
  queued === 0 ? 'Nothing to tag: every image has tags' : `Queued ${formatCount(queued, 'image', 'images')} for tagging`

export const ageDetectionQueuedLine = ({ queued }: BulkQueued) =>
  queued === 0
    ? 'Nothing to check: every image is already queued for age detection'
    : `Queued ${formatCount(queued, 'image', 'images')} for age detection`

export const remadeLine = (answer: ThumbnailsRemade) =>
  `${answer.regenerated.toLocaleString('en-US')} of ${answer.missing.toLocaleString('en-US')} missing thumbnails remade, ${answer.failed.toLocaleString('en-US')} failed`

function refreshCounts(client: QueryClient): void {
  void client.invalidateQueries({ queryKey: directoryKeys.list })
  void client.invalidateQueries({ queryKey: folderKeys.all })
  void client.invalidateQueries({ queryKey: libraryStatsKey })
}

export function useQueueFileVerification({ onSuccess, onError }: MutationCallbacks<VerifyFilesQueued> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: queueFileVerification,
    onSuccess: (answer) => {
      void client.invalidateQueries({ queryKey: queueKeys.all })
      onSuccess?.(answer, undefined)
    },
    onError,
  })
}

export function useCleanMissingFiles({ onSuccess, onError }: MutationCallbacks<MissingCleaned> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: cleanMissingFiles,
    onSuccess: (answer) => {
      refreshCounts(client)
      refreshImageLists(client, 'replace')
      onSuccess?.(answer, undefined)
    },
    onError,
  })
}

export function useRemakeMissingThumbnails({ onSuccess, onError }: MutationCallbacks<ThumbnailsRemade> = {}) {
  return useMutation({
    mutationFn: remakeMissingThumbnails,
    onSuccess: (answer) => onSuccess?.(answer, undefined),
    onError,
  })
}

// Reports each recorded file of an item as gone, in order; the item is gone once every record went. The first
// record the server kept stops there, with its reason.
export async function reportItemMissing(paths: readonly string[]): Promise<FileMissingAnswer> {
  if (paths.length === 0) return { marked_missing: false, message: 'The item has no recorded file' }
  for (const path of paths) {
    const answer = await reportFileMissing(path)
    if (!answer.marked_missing) return answer
  }
  return { marked_missing: true }
}

// The item leaves every cached list at once when its records went; the server's event and the lists follow.
export function useReportItemMissing({
  onSuccess,
  onError,
}: MutationCallbacks<FileMissingAnswer, { item: ImageAddress; paths: string[] }> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: ({ paths }: { item: ImageAddress; paths: string[] }) => reportItemMissing(paths),
    onSuccess: (answer, variables) => {
      if (answer.marked_missing) {
        removeImageEverywhere(client, variables.item)
        refreshCounts(client)
      }
      onSuccess?.(answer, variables)
    },
    onError,
  })
}

// Queued work shows in the task list at once; the event that announces it may come later.
function useQueueingMutation(queue: (directoryId?: number) => Promise<BulkQueued>, callbacks: MutationCallbacks<BulkQueued, number | undefined>) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: (directoryId?: number) => queue(directoryId),
    onSuccess: (answer, directoryId) => {
      void client.invalidateQueries({ queryKey: queueKeys.all })
      callbacks.onSuccess?.(answer, directoryId)
    },
    onError: callbacks.onError,
  })
}

// mutate() tags the whole primary library, mutate(id) one of its folders.
export function useQueueTagging(callbacks: MutationCallbacks<BulkQueued, number | undefined> = {}) {
  return useQueueingMutation(queueTagging, callbacks)
}

export function useQueueAgeDetection(callbacks: MutationCallbacks<BulkQueued, number | undefined> = {}) {
  return useQueueingMutation(() => queueAgeDetection(), callbacks)
}
