// How the galleries follow the library's live changes.
import { useCoalescer } from '../../api/coalesce'
import { useLibraryEvents, type EventOf } from '../../api/events'
import { useImageListUpdates, type ListRefresh } from '../../api/images'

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

// The galleries' cached lists follow the library for as long as the page runs, not only while a gallery is on
// screen: a gallery opened again finds its list read less than a minute before and shows it without asking, so
// a change announced while another view was open (a folder scanned from Settings, a file the watcher took in)
// would otherwise never reach it. Used once, by the frame around the views.
export function useGalleryListsFollowLibrary(): void {
  const lists = useImageListUpdates()
  const refresh = useCoalescer(combineRefresh, lists.refresh)
  useLibraryEvents(GALLERY_EVENTS, (event) => {
    lists.show(event)
    const kind = galleryRefreshFor(event)
    if (kind) refresh.request(kind)
  })
}
