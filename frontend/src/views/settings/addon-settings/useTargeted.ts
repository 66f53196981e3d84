// A panel that a link names in the address (#its-id) comes into view once it has what to show.
import { useEffect, type RefObject } from 'react'
import { useLocation } from 'react-router'

export function useScrolledToWhenTargeted(id: string, ready: boolean, element: RefObject<HTMLElement | null>): void {
  const { hash } = useLocation()
  const targeted = hash === `#${id}`
  useEffect(() => {
    if (targeted && ready) element.current?.scrollIntoView?.({ block: 'start' })
  }, [targeted, ready, element])
}
