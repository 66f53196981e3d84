// How the music views follow the library's live changes: the program announces a change of a library's music index
// (`music_updated`, at most once a second per library), and a finished directory scan may have changed it too.
import type { EventOf } from '../../api/events'

export const MUSIC_EVENTS = ['music_updated', 'task_completed'] as const
export type MusicEvent = EventOf<(typeof MUSIC_EVENTS)[number]>

// Whether the event may change what the view shows. `shownLibrary` is the uuid of the library on screen, null while
// no answer has named it; a change of another library changes nothing here.
export function musicChangedBy(event: MusicEvent, shownLibrary: string | null): boolean {
  if (event.type === 'task_completed' && event.data.task_type !== 'scan_directory') return false
  const library = event.data.library_id
  return shownLibrary === null || library === null || library === shownLibrary
}
