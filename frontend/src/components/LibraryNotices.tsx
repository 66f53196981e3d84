// Library changes worth a word wherever the user is: a folder the program started watching on its own
// (a new subfolder of a watched parent). And whenever the library's event stream (re)connects, every view's
// answers are asked again: changes made before the connection (a folder scanned while the page loaded, a
// restart of the program) were never sent to it.
import { useQueryClient } from '@tanstack/react-query'
import { useLibraryEvents, useLibraryStreamOpened } from '../api/events'
import { useToast } from './Toasts'

const NOTICE_EVENTS = ['directory_added'] as const

export function LibraryNotices() {
  const toast = useToast()
  const queryClient = useQueryClient()
  useLibraryStreamOpened(() => void queryClient.invalidateQueries())
  useLibraryEvents(NOTICE_EVENTS, ({ data: { name, path } }) => {
    toast(`Now watching ${name || path || 'a new folder'}`, 'info')
  })
  return null
}
