// How the gallery follows the library's live changes.
import type { QueryClient } from '@tanstack/react-query'
import {
  messageData,
  type ImageRemovedData,
  type ImageRenamedData,
  type StreamMessage,
  type TaskEventData,
} from '../../api/events'
import { patchImageEverywhere, removeImageEverywhere, type ListRefresh } from '../../api/imageCache'
import type { ImageAddress } from '../../api/types'

// A new import is merged into the list on screen; a finished directory scan (which may also have removed
// files) replaces it. A removed or renamed image is merged too, after the change shown at once
// (showImageChange): the items after a dropped one move up a place, and a new name may sort elsewhere.
export function galleryRefreshFor(message: StreamMessage): ListRefresh | null {
  if (message.type === 'image_added' || message.type === 'image_removed' || message.type === 'image_renamed')
    return 'merge'
  if (message.type === 'task_completed' && messageData<TaskEventData>(message).task_type === 'scan_directory')
    return 'replace'
  return null
}

function addressOf(data: Partial<ImageRemovedData>): ImageAddress | null {
  if (typeof data.image_id !== 'number') return null
  return { id: data.image_id, directory_id: data.directory_id ?? null, library_id: data.library_id ?? null }
}

// What the cached lists show without waiting for the server: a removed image's tile goes (and the count with
// it), a renamed one shows its new name.
export function showImageChange(client: QueryClient, message: StreamMessage): void {
  if (message.type === 'image_removed') {
    const item = addressOf(messageData<ImageRemovedData>(message))
    if (item) removeImageEverywhere(client, item)
  } else if (message.type === 'image_renamed') {
    const data = messageData<ImageRenamedData>(message)
    const item = addressOf(data)
    if (item && typeof data.filename === 'string')
      patchImageEverywhere(client, item, { original_filename: data.filename })
  }
}

// Within one burst of events a replace covers every merge.
export function combineRefresh(pending: ListRefresh, next: ListRefresh): ListRefresh {
  return pending === 'replace' || next === 'replace' ? 'replace' : 'merge'
}
