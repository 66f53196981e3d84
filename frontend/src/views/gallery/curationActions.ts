// What the selection bar does with the selected items: the requests, the cached lists brought in line with the
// answers, and one toast per action that says how many were done and, item by item, what was not and why (in the
// server's words).
import { useQueryClient, type QueryClient } from '@tanstack/react-query'
import { useMemo } from 'react'
import { ApiError } from '../../api/client'
import {
  chunked,
  deleteImages,
  discardImage,
  locatorOf,
  moveImages,
  PER_ITEM_REQUESTS,
  queueImages,
  restoreImage,
  setFavorite,
  settleLimited,
  UNFAVORITE_CHUNK,
  unfavorite,
  type BatchError,
  type BatchTask,
  type CurationItem,
  type DeleteAnswer,
  type MoveAnswer,
  type QueueAnswer,
} from '../../api/curation'
import {
  displayName,
  imageKeys,
  patchImageEverywhere,
  refreshImageLists,
  removeImageEverywhere,
  type ImageDetail,
  type ImageRecord,
} from '../../api/images'
import { useToast, type ToastKind } from '../../components/Toasts'
import { errorMessage } from '../../errors'
import { formatNumber } from '../../format'
import { entryKey, forgetDiscarded, rememberDiscarded, type DiscardedEntry } from './recentlyDiscarded'

// Why an item of the library's old shared tables is left out of the actions that need its folder.
export const NO_FOLDER = 'It is in no watched folder'
// The restore route's answer for an item whose file is no longer in the dumpster: its entry is of no use.
export const DISCARDED_FILE_GONE = 'Discarded image file not found'

export interface Report {
  text: string
  kind: ToastKind
}

// An item with the directory the single-item routes need.
type Placed<T> = T & { directory_id: number }
const placed = <T extends Pick<ImageRecord, 'directory_id'>>(item: T): item is Placed<T> => item.directory_id !== null

// The item a batch route's error entry names; the entry carries the directory (and the library when the request
// gave one), since ids repeat between directories.
export function itemOfEntry<T extends CurationItem>(entry: BatchError, items: readonly T[]): T | undefined {
  return items.find(
    (candidate) =>
      candidate.id === entry.id &&
      (entry.directory_id === undefined ? candidate.directory_id === null : candidate.directory_id === entry.directory_id) &&
      (entry.library_id === undefined || candidate.library_id === entry.library_id),
  )
}

export function nameOf(entry: BatchError, items: readonly CurationItem[]): string {
  const item = itemOfEntry(entry, items)
  return item ? displayName(item) : `Image ${entry.id}`
}

const errorLines = (errors: readonly BatchError[], items: readonly CurationItem[]) =>
  errors.map((entry) => `${nameOf(entry, items)}: ${entry.error}`)

const lines = (first: string, rest: readonly string[]) => [first, ...rest].join('\n')

export function moveReport(answer: MoveAnswer, items: readonly CurationItem[]): Report {
  return {
    text: lines(`Moved ${formatNumber(answer.moved)} of ${formatNumber(answer.total_requested)}`, errorLines(answer.errors, items)),
    kind: answer.errors.length > 0 ? 'error' : 'success',
  }
}

export function deleteReport(answer: DeleteAnswer, items: readonly CurationItem[]): Report {
  return {
    text: lines(`Deleted ${formatNumber(answer.deleted)} of ${formatNumber(answer.total_requested)}`, errorLines(answer.errors, items)),
    kind: answer.errors.length > 0 ? 'error' : 'success',
  }
}

// Queued, then those the queue already held (an item that waits for the same work is not queued twice), then
// the failures.
export function queueReport(answer: QueueAnswer, items: readonly CurationItem[]): Report {
  const skipped = Math.max(0, answer.total_requested - answer.queued - answer.errors.length)
  const counts = [`Queued ${formatNumber(answer.queued)}`]
  if (skipped > 0) counts.push(`${formatNumber(skipped)} already queued`)
  return {
    text: [...counts, ...errorLines(answer.errors, items)].join('\n'),
    kind: answer.errors.length > 0 ? 'error' : 'success',
  }
}

// An action done one request per item: "<Done> N" when all went well, else "<Done> N of M" and one line per
// item that failed.
export function perItemReport(done: string, total: number, failures: readonly string[]): Report {
  const succeeded = total - failures.length
  return failures.length === 0
    ? { text: `${done} ${formatNumber(succeeded)}`, kind: 'success' }
    : { text: lines(`${done} ${formatNumber(succeeded)} of ${formatNumber(total)}`, failures), kind: 'error' }
}

function failureLine(name: string, reason: unknown): string {
  return `${name}: ${errorMessage(reason)}`
}

// The item's own record (an open lightbox) and every cached list show the favourite.
function showFavorite(client: QueryClient, item: CurationItem, isFavorite: boolean): void {
  patchImageEverywhere(client, item, { is_favorite: isFavorite })
  client.setQueryData<ImageDetail>(imageKeys.detail(item), (old) => old && { ...old, is_favorite: isFavorite })
}

function dropItem(client: QueryClient, item: CurationItem): void {
  removeImageEverywhere(client, item)
  client.removeQueries({ queryKey: imageKeys.detail(item) })
}

function discardedEntry(item: Placed<CurationItem> & Partial<Pick<ImageRecord, 'directory_name'>>): DiscardedEntry {
  return {
    id: item.id,
    directory_id: item.directory_id,
    library_id: item.library_id,
    filename: displayName(item),
    directory_name: item.directory_name ?? null,
    discarded_at: new Date().toISOString(),
  }
}

export interface CurationActions {
  favourite(items: readonly CurationItem[]): Promise<void>
  unfavourite(items: readonly CurationItem[]): Promise<void>
  discard(items: readonly (CurationItem & Partial<Pick<ImageRecord, 'directory_name'>>)[]): Promise<void>
  restore(entries: readonly DiscardedEntry[]): Promise<void>
  move(items: readonly CurationItem[], targetDirectoryId: number): Promise<void>
  remove(items: readonly CurationItem[], deleteFiles: boolean): Promise<void>
  queue(task: BatchTask, items: readonly CurationItem[]): Promise<void>
}

export function useCurationActions(): CurationActions {
  const client = useQueryClient()
  const toast = useToast()
  return useMemo(() => {
    const show = ({ text, kind }: Report) => toast(text, kind)
    // A request for the whole selection that was refused: its reason.
    const guarded = async (action: () => Promise<void>) => {
      try {
        await action()
      } catch (error) {
        toast(errorMessage(error), 'error')
      }
    }
    const noFolder = (items: readonly CurationItem[]) => items.filter((item) => !placed(item)).map((item) => `${displayName(item)}: ${NO_FOLDER}`)

    const restore = async (entries: readonly DiscardedEntry[]) => {
      const outcomes = await settleLimited(entries, PER_ITEM_REQUESTS, restoreImage)
      const settled: string[] = []
      const failures: string[] = []
      outcomes.forEach((outcome, index) => {
        const entry = entries[index]
        if (outcome.status === 'fulfilled') settled.push(entryKey(entry))
        else {
          const gone = outcome.reason instanceof ApiError && outcome.reason.status === 404 && outcome.reason.message === DISCARDED_FILE_GONE
          if (gone) settled.push(entryKey(entry))
          failures.push(failureLine(entry.filename, outcome.reason))
        }
      })
      forgetDiscarded(settled)
      refreshImageLists(client, 'replace')
      show(perItemReport('Restored', entries.length, failures))
    }

    const actions: CurationActions = {
      async favourite(items) {
        const targets = items.filter(placed)
        const outcomes = await settleLimited(targets, PER_ITEM_REQUESTS, (item) => setFavorite(item, true))
        const failures = noFolder(items)
        outcomes.forEach((outcome, index) => {
          if (outcome.status === 'fulfilled') showFavorite(client, targets[index], true)
          else failures.push(failureLine(displayName(targets[index]), outcome.reason))
        })
        // A list that filters by favourites takes the change in.
        refreshImageLists(client, 'merge')
        if (failures.length > 0) show(perItemReport('Favourited', items.length, failures))
      },

      async unfavourite(items) {
        const targets = items.filter(placed)
        const failures = noFolder(items)
        let cleared = 0
        // The server changes a chunk wholly or not at all, and says what stopped it.
        for (const chunk of chunked(targets, UNFAVORITE_CHUNK)) {
          try {
            await unfavorite(chunk.map((item) => locatorOf(item)!))
            chunk.forEach((item) => showFavorite(client, item, false))
            cleared += chunk.length
          } catch (error) {
            failures.push(`${chunk.length === 1 ? displayName(chunk[0]) : `${formatNumber(chunk.length)} items`}: ${errorMessage(error)}`)
          }
        }
        refreshImageLists(client, 'merge')
        if (failures.length > 0)
          show({ text: lines(`Unfavourited ${formatNumber(cleared)} of ${formatNumber(items.length)}`, failures), kind: 'error' })
      },

      async discard(items) {
        const targets = items.filter(placed)
        const outcomes = await settleLimited(targets, PER_ITEM_REQUESTS, discardImage)
        const failures = noFolder(items)
        const discarded: DiscardedEntry[] = []
        outcomes.forEach((outcome, index) => {
          const item = targets[index]
          if (outcome.status === 'fulfilled') {
            dropItem(client, item)
            discarded.push(discardedEntry(item))
          } else failures.push(failureLine(displayName(item), outcome.reason))
        })
        rememberDiscarded(discarded)
        refreshImageLists(client, 'replace')
        const report = perItemReport('Discarded', items.length, failures)
        toast(report.text, report.kind, discarded.length > 0 ? { label: 'Undo', run: () => void restore(discarded) } : undefined)
      },

      restore,

      move: (items, targetDirectoryId) =>
        guarded(async () => {
          const answer = await moveImages(items, targetDirectoryId)
          refreshImageLists(client, 'replace')
          show(moveReport(answer, items))
        }),

      remove: (items, deleteFiles) =>
        guarded(async () => {
          const answer = await deleteImages(items, deleteFiles)
          const failed = new Set(answer.errors.map((entry) => itemOfEntry(entry, items)))
          for (const item of items) if (!failed.has(item)) dropItem(client, item)
          refreshImageLists(client, 'replace')
          show(deleteReport(answer, items))
        }),

      queue: (task, items) =>
        guarded(async () => {
          show(queueReport(await queueImages(task, items), items))
        }),
    }
    return actions
  }, [client, toast])
}
