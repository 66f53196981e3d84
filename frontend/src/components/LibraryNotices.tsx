// Library changes worth a word wherever the user is: a folder the program started watching on its own
// (a new subfolder of a watched parent).
import { messageData, useLibraryEvents, type DirectoryAddedData } from '../api/events'
import { useToast } from './Toasts'

export function LibraryNotices() {
  const toast = useToast()
  useLibraryEvents((message) => {
    if (message.type !== 'directory_added') return
    const { name, path } = messageData<DirectoryAddedData>(message)
    toast(`Now watching ${name || path || 'a new folder'}`, 'info')
  })
  return null
}
