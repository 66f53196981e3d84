// Family mode's lock hides whole folders from this viewer. The list follows by being asked again; an open
// lightbox has to be told, or it would keep showing an item the viewer may no longer see.
import { useEffect, useRef } from 'react'
import { ApiError } from '../../api/client'
import { useLibraryEvents } from '../../api/events'
import { getImage } from '../../api/images'
import { parseItemKey } from './lightboxAddress'

const FAMILY_EVENTS = ['family_mode'] as const

// On each lock, asks the server for the open item's record (`key`, from the address); when it is no longer
// served (404), calls `close` unless another item was opened meanwhile. Anything else (the server unreachable)
// leaves the lightbox as it is: only the server knows what is hidden.
export function useClosesWhenHidden(key: string | null, close: () => void): void {
  const current = useRef({ key, close })
  useEffect(() => {
    current.current = { key, close }
  }, [key, close])
  useLibraryEvents(FAMILY_EVENTS, (event) => {
    if (!event.data.is_locked) return
    const asked = current.current.key
    const address = asked === null ? null : parseItemKey(asked)
    if (address === null) return
    getImage(address).catch((error: unknown) => {
      if (error instanceof ApiError && error.status === 404 && current.current.key === asked) current.current.close()
    })
  })
}
