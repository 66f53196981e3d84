// The video area of a video the desktop window draws itself: a black placeholder whose rectangle the window's
// player is laid over, sent again whenever it moves or the window comes back from the tray, with a spinner until
// the first frame. The window's player events of this video act on the lightbox around it; leaving the video
// pauses the player and hides its window.
import { createContext, useContext, useEffect, useLayoutEffect, useRef, useSyncExternalStore } from 'react'
import { useToast } from '../components/Toasts'
import type { PositionReporter } from '../components/lightbox/watchReport'
import { errorMessage } from '../errors'
import type { NativeViewportRequest } from '../shell/nativeVideo'
import { useNativeVideoSession } from './NativeVideo'
import { nativeEventAction, reportSteps, sameViewport, viewportRequest, type NativeClock } from './nativePath'
import { NATIVE_ERROR_PREFIX } from './session'
import { onWindowShown, windowShown } from './windowShown'
import './NativeVideoArea.css'

// What the lightbox around a native video does for the window's player.
export interface NativeLightboxControls {
  close: () => void
  previous: () => void
  next: () => void
  // Where the player is, for the info panel.
  onPosition?: (position: number, duration: number) => void
  // A layer of the page lies over the video area (a countdown, a dialog): the window's player must not hide it.
  covered?: boolean
}

const NONE: NativeLightboxControls = { close: () => {}, previous: () => {}, next: () => {} }
export const NativeLightboxContext = createContext<NativeLightboxControls>(NONE)

interface NativeVideoAreaProps {
  // The window's selection the video is drawn for.
  generation: number
  // The watch history's reporter of the video; null outside the library.
  reporter: PositionReporter | null
  onEnded?: () => void
  // The page's player takes over at `position`: the window's player gave up.
  onTakeOver: (position: number) => void
}

export function NativeVideoArea({ generation, reporter, onEnded, onTakeOver }: NativeVideoAreaProps) {
  const session = useNativeVideoSession()
  const toast = useToast()
  const controls = useContext(NativeLightboxContext)
  const area = useRef<HTMLDivElement>(null)
  const presentation = useSyncExternalStore(
    (listener) => session.onPresentation(listener),
    () => session.presentationOf(generation),
  )
  // The rectangle sent last; null while the window's player is hidden.
  const sent = useRef<NativeViewportRequest | null>(null)
  // The player was paused and its window hidden since it was last placed.
  const released = useRef(false)
  const warned = useRef(false)
  const covered = controls.covered === true
  const suspended = useRef(covered || !windowShown())
  const latest = useRef({ controls, reporter, onEnded, onTakeOver, toast })
  useLayoutEffect(() => {
    latest.current = { controls, reporter, onEnded, onTakeOver, toast }
  })

  const place = useRef((force: boolean) => {
    const element = area.current
    if (!element || suspended.current) return
    const request = viewportRequest(element.getBoundingClientRect())
    if (!force && sameViewport(sent.current, request)) return
    sent.current = request
    released.current = false
    session.setViewport(request).catch((error: unknown) => {
      // Once per video: a window that cannot be placed fails the same way on every move.
      if (warned.current) return
      warned.current = true
      latest.current.toast(NATIVE_ERROR_PREFIX + errorMessage(error), 'error')
    })
  })
  const release = useRef(() => {
    if (released.current) return
    released.current = true
    sent.current = null
    session.leave(generation)
  })

  // Every render may have moved the area (the info panel opened, the header grew): it is measured again, and sent
  // when it changed.
  useLayoutEffect(() => place.current(false))

  useEffect(() => {
    const element = area.current
    const again = () => place.current(false)
    const observer = typeof ResizeObserver === 'undefined' || !element ? null : new ResizeObserver(again)
    if (element) observer?.observe(element)
    window.addEventListener('resize', again)
    return () => {
      observer?.disconnect()
      window.removeEventListener('resize', again)
    }
  }, [])

  // Hidden to the tray or covered by the page, the player pauses and its window goes; back, it is placed again.
  useEffect(() => {
    // A video opened while the window is hidden is paused at once too: the player starts playing by itself.
    const apply = (hold: boolean) => {
      if (hold) {
        suspended.current = true
        release.current()
      } else if (suspended.current) {
        suspended.current = false
        place.current(true)
      }
    }
    apply(covered || !windowShown())
    return onWindowShown((shown) => apply(covered || !shown))
  }, [covered])

  // Leaving the video: the player pauses and its window goes.
  useEffect(() => {
    const leave = release.current
    return () => leave()
  }, [])

  useEffect(() => {
    let clock: NativeClock | null = null
    let position = 0
    return session.onPlayerEvent((payload) => {
      const action = nativeEventAction(payload, generation)
      if (action === null) return
      const { controls, reporter, onEnded, onTakeOver, toast } = latest.current
      switch (action.kind) {
        case 'close':
          controls.close()
          break
        case 'previous':
          controls.previous()
          break
        case 'next':
          controls.next()
          break
        case 'playback': {
          const next: NativeClock = { ...action, at: Date.now() }
          position = action.position
          reporter?.track({ position: action.position, duration: action.duration })
          for (const step of reportSteps(clock, next)) {
            if (step === 'playing') reporter?.playing()
            else if (step === 'paused') reporter?.paused()
            else reporter?.seeked()
          }
          clock = next
          controls.onPosition?.(action.position, action.duration)
          break
        }
        case 'ended':
          if (action.position !== null) {
            position = action.position
            if (clock) reporter?.track({ position, duration: clock.duration })
          }
          void reporter?.report()
          onEnded?.()
          break
        case 'fatal':
          if (action.message) toast(NATIVE_ERROR_PREFIX + action.message, 'error')
          session.rendererFailed(action.generation).then(
            (placed) => placed || onTakeOver(position),
            (error: unknown) => {
              toast(NATIVE_ERROR_PREFIX + errorMessage(error), 'error')
              onTakeOver(position)
            },
          )
          break
      }
    })
  }, [session, generation])

  return (
    <div
      ref={area}
      className="native-video-area"
      data-testid="native-video-area"
      data-generation={generation}
      data-presentation={presentation ?? undefined}
    >
      {presentation === 'preparing_native' && (
        <span className="spinner native-video-spinner" data-testid="native-video-spinner" role="status" aria-label="Loading video" />
      )}
    </div>
  )
}
