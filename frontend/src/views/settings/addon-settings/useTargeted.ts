// A panel that a link names in the address (#its-id) comes into view once it has what to show, and stays there
// while the panels above it are still filling in (each one that loads pushes it down), until the user scrolls or
// touches the page themselves.
import { useEffect, type RefObject } from 'react'
import { useLocation } from 'react-router'

const USER_TAKES_OVER = ['wheel', 'touchstart', 'keydown', 'pointerdown'] as const

export function useScrolledToWhenTargeted(id: string, ready: boolean, element: RefObject<HTMLElement | null>): void {
  const { hash } = useLocation()
  const targeted = hash === `#${id}`
  useEffect(() => {
    const target = element.current
    if (!targeted || !ready || !target) return
    const bringIntoView = () => target.scrollIntoView?.({ block: 'start' })
    bringIntoView()
    if (typeof ResizeObserver === 'undefined') return
    // What lies above the panel changes its height as it loads: the panel's container grows with it.
    const observer = new ResizeObserver(bringIntoView)
    observer.observe(target.parentElement ?? document.body)
    const stop = () => {
      observer.disconnect()
      for (const type of USER_TAKES_OVER) window.removeEventListener(type, stop, true)
    }
    for (const type of USER_TAKES_OVER) window.addEventListener(type, stop, { capture: true, passive: true })
    return stop
  }, [targeted, ready, element])
}
