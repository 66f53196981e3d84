// How the gallery follows the library's live changes.
import type { EventOf } from '../../api/events'
import type { ListRefresh } from '../../api/images'

// The events the gallery follows.
export const GALLERY_EVENTS = ['image_added', 'image_removed', 'image_renamed', 'task_completed'] as const
export type GalleryEvent = EventOf<(typeof GALLERY_EVENTS)[number]>

// A new import is merged into the list on screen; a finished directory scan (which may also have removed
// files) replaces it. A removed or renamed image is merged too, after the change shown at once (the images
// module's showImageChange): the items after a dropped one move up a place, and a new name may sort elsewhere.
export function galleryRefreshFor(event: GalleryEvent): ListRefresh | null {
  if (event.type === 'task_completed') return event.data.task_type === 'scan_directory' ? 'replace' : null
  return 'merge'
}

// Within one burst of events a replace covers every merge.
export function combineRefresh(pending: ListRefresh, next: ListRefresh): ListRefresh {
  return pending === 'replace' || next === 'replace' ? 'replace' : 'merge'
}
