// Library changes worth a word wherever the user is: a folder the program started watching on its own
// (a new subfolder of a watched parent).
import { useLibraryEvents } from '../api/events'
import { useToast } from './Toasts'

const NOTICE_EVENTS = ['directory_added'] as const

export function LibraryNotices() {
  const toast = useToast()
  useLibraryEvents(NOTICE_EVENTS, ({ data: { name, path } }) => {
    toast(`Now watching ${name || path || 'a new folder'}`, 'info')
  })
  return null
}
