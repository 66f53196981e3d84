// The direct file on screen: the start-up file, files the program sends, and files picked with the title
// bar's button or Ctrl+O. The program is told when the page leaves a file.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react'
import { errorMessage } from '../../errors'
import type { ShellApi } from '../../shell/context'
import { useToast } from '../Toasts'
import { toDirectFileItem, type DirectFileItem } from './directFile'

interface DirectFiles {
  current: DirectFileItem | null
  // Opens the program's file dialog and shows the chosen file.
  pickAndOpen(): Promise<void>
  close(): void
}

const DirectFilesContext = createContext<DirectFiles | null>(null)

// Null outside the desktop window.
export function useDirectFiles(): DirectFiles | null {
  return useContext(DirectFilesContext)
}

// The start-up file is asked for once per page load, however often the provider mounts.
let startupFileAsked = false

export function DirectFilesProvider({ shell, children }: { shell: ShellApi; children: ReactNode }) {
  const toast = useToast()
  const [current, setCurrent] = useState<DirectFileItem | null>(null)
  const shown = useRef<DirectFileItem | null>(null)

  const show = useCallback(
    (next: DirectFileItem | null) => {
      const previous = shown.current
      if (previous && previous.direct_file_token !== next?.direct_file_token)
        void shell.releaseDirectMediaFile(previous.direct_file_token)
      shown.current = next
      setCurrent(next)
    },
    [shell],
  )

  // A record that the program sent on its own; a broken one is refused with a message.
  const showRecord = useCallback(
    (record: unknown) => {
      try {
        show(toDirectFileItem(record))
      } catch (error) {
        console.warn(`[DirectFile] ${errorMessage(error)}`)
        toast(errorMessage(error), 'error')
      }
    },
    [show, toast],
  )

  const pickAndOpen = useCallback(async () => {
    try {
      const record = await shell.pickDirectMediaFile()
      if (record !== null && record !== undefined) show(toDirectFileItem(record))
    } catch (error) {
      toast(`Could not open media: ${errorMessage(error)}`, 'error')
    }
  }, [shell, show, toast])

  useEffect(() => {
    if (startupFileAsked) return
    startupFileAsked = true
    void shell.takeStartupMediaFile().then((record) => {
      if (record !== null && record !== undefined) showRecord(record)
    })
  }, [shell, showRecord])

  useEffect(() => shell.listen('direct-file-open-requested', showRecord), [shell, showRecord])

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === 'o') {
        event.preventDefault()
        void pickAndOpen()
      }
    }
    window.addEventListener('keydown', onKeyDown)
    return () => window.removeEventListener('keydown', onKeyDown)
  }, [pickAndOpen])

  const value = useMemo<DirectFiles>(
    () => ({ current, pickAndOpen, close: () => show(null) }),
    [current, pickAndOpen, show],
  )
  return <DirectFilesContext.Provider value={value}>{children}</DirectFilesContext.Provider>
}
