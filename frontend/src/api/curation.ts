// Acting on many gallery items at once: favourite and unfavourite, discard to the folder's dumpster and restore,
// move into another watched folder, delete, and queue background work (tagging, age detection, metadata
// extraction). The request bodies are built here from the records, so every route gets the items exactly.
import { apiRequest } from './client'
import type { ImageRecord } from './images'

// One image of one directory database; `library_id` absent means the primary library.
export interface ImageLocator {
  image_id: number
  directory_id: number
  library_id?: string
}

// What the actions need of a record: where it lives and its name for the reports.
export type CurationItem = Pick<ImageRecord, 'id' | 'directory_id' | 'library_id' | 'filename' | 'original_filename'>

// The item's locator; null for a record of the library's old shared tables, which has no directory.
export function locatorOf(item: Pick<ImageRecord, 'id' | 'directory_id' | 'library_id'>): ImageLocator | null {
  if (item.directory_id === null) return null
  return item.library_id === null
    ? { image_id: item.id, directory_id: item.directory_id }
    : { image_id: item.id, directory_id: item.directory_id, library_id: item.library_id }
}

// What names the items in a batch route's body: each exactly, and by bare id only a record that has no
// directory (a bare id may name an image of several folders, which the server refuses to guess).
export interface BatchTargets {
  items: ImageLocator[]
  image_ids?: number[]
}

export function batchTargets(items: readonly Pick<ImageRecord, 'id' | 'directory_id' | 'library_id'>[]): BatchTargets {
  const located: ImageLocator[] = []
  const bare: number[] = []
  for (const item of items) {
    const locator = locatorOf(item)
    if (locator) located.push(locator)
    else bare.push(item.id)
  }
  return bare.length > 0 ? { items: located, image_ids: bare } : { items: located }
}

// The server takes at most this many items in one bulk unfavourite.
export const UNFAVORITE_CHUNK = 400
// Requests made one per item run this many at a time.
export const PER_ITEM_REQUESTS = 4

export function chunked<T>(list: readonly T[], size: number): T[][] {
  const chunks: T[][] = []
  for (let start = 0; start < list.length; start += size) chunks.push(list.slice(start, start + size))
  return chunks
}

// Runs `run` for every value with at most `limit` running at once; the outcomes in the values' order.
export async function settleLimited<T, R>(
  values: readonly T[],
  limit: number,
  run: (value: T) => Promise<R>,
): Promise<PromiseSettledResult<R>[]> {
  const outcomes: PromiseSettledResult<R>[] = new Array(values.length)
  let next = 0
  const worker = async () => {
    while (next < values.length) {
      const index = next++
      try {
        outcomes[index] = { status: 'fulfilled', value: await run(values[index]) }
      } catch (reason) {
        outcomes[index] = { status: 'rejected', reason }
      }
    }
  }
  await Promise.all(Array.from({ length: Math.min(limit, values.length) }, worker))
  return outcomes
}

// An item a batch route did not act on, with the reason in the server's words.
export interface BatchError {
  error: string
  id: number
  directory_id?: number
  library_id?: string
}

export interface MoveAnswer {
  errors: BatchError[]
  moved: number
  total_requested: number
}

export interface DeleteAnswer {
  deleted: number
  errors: BatchError[]
  total_requested: number
}

export interface QueueAnswer {
  errors: BatchError[]
  queued: number
  success?: boolean
  total_requested: number
}

export type BatchTask = 'retag' | 'age-detect' | 'extract-metadata'

export interface DiscardAnswer {
  discarded: boolean
  image_id: number
  moved_files: number
}

export interface RestoreAnswer {
  image_id: number
  restored: boolean
  restored_files: number
}

// The place of an item as the single-item curation routes take it in their body.
type Placed = Pick<ImageRecord, 'id' | 'library_id'> & { directory_id: number }

const placeBody = (item: Placed) => ({ directory_id: item.directory_id, library_id: item.library_id })

export const setFavorite = (item: Placed, isFavorite: boolean) =>
  apiRequest<{ image_id: number; is_favorite: boolean }>('PATCH', `/images/${item.id}/favorite`, {
    body: { is_favorite: isFavorite, ...placeBody(item) },
  })

export const unfavorite = (items: ImageLocator[]) =>
  apiRequest<{ updated: number }>('POST', '/images/curation/unfavorite', { body: { items } })

export const discardImage = (item: Placed) =>
  apiRequest<DiscardAnswer>('POST', `/images/${item.id}/curation-discard`, { body: placeBody(item) })

export const restoreImage = (item: Placed) =>
  apiRequest<RestoreAnswer>('POST', `/images/${item.id}/curation-restore`, { body: placeBody(item) })

export const moveImages = (items: readonly CurationItem[], targetDirectoryId: number) =>
  apiRequest<MoveAnswer>('POST', '/images/batch/move', {
    body: { ...batchTargets(items), target_directory_id: targetDirectoryId },
  })

export const deleteImages = (items: readonly CurationItem[], deleteFiles: boolean) =>
  apiRequest<DeleteAnswer>('POST', '/images/batch/delete', { body: { ...batchTargets(items), delete_files: deleteFiles } })

export const queueImages = (task: BatchTask, items: readonly CurationItem[]) =>
  apiRequest<QueueAnswer>('POST', `/images/batch/${task}`, { body: batchTargets(items) })
