// How the gallery follows the library's live changes.
import { messageData, type StreamMessage, type TaskEventData } from '../../api/events'
import type { ListRefresh } from '../../api/images'

// A new import is merged into the list on screen; a finished directory scan (which may also have removed
// files) replaces it. A removed or renamed image is merged too, after the change shown at once (the images
// module's showImageChange): the items after a dropped one move up a place, and a new name may sort elsewhere.
export function galleryRefreshFor(message: StreamMessage): ListRefresh | null {
  if (message.type === 'image_added' || message.type === 'image_removed' || message.type === 'image_renamed')
    return 'merge'
  if (message.type === 'task_completed' && messageData<TaskEventData>(message).task_type === 'scan_directory')
    return 'replace'
  return null
}

// Within one burst of events a replace covers every merge.
export function combineRefresh(pending: ListRefresh, next: ListRefresh): ListRefresh {
  return pending === 'replace' || next === 'replace' ? 'replace' : 'merge'
}
