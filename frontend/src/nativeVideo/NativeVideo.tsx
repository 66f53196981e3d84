// The native video session of the page, for the views: the desktop window's record, the stored player choice
// brought to the window once the server answers, and the opens of the lightbox's videos.
import { useQueryClient } from '@tanstack/react-query'
import { createContext, useCallback, useContext, useEffect, useState, useSyncExternalStore, type ReactNode } from 'react'
import { getVideoPlayback, settingsKeys } from '../api/settings'
import { useToast } from '../components/Toasts'
import { errorMessage } from '../errors'
import type { ShellApi } from '../shell/context'
import type { NativePresentation, NativeVideoCapabilities } from './records'
import { NATIVE_ERROR_PREFIX, NativeVideoSession } from './session'

// Outside the provider the page is as in a browser: nothing is sent.
const browserSession = new NativeVideoSession(null)
const NativeVideoContext = createContext<NativeVideoSession>(browserSession)

export function useNativeVideoSession(): NativeVideoSession {
  return useContext(NativeVideoContext)
}

export function useNativeVideoCapabilities(): NativeVideoCapabilities {
  const session = useNativeVideoSession()
  return useSyncExternalStore(session.subscribe, session.capabilities)
}

// `shell`: the desktop window's bridge, null in a browser. `ready`: the server answers, so the stored choice can be
// read.
export function NativeVideoProvider({ shell, ready, children }: { shell: ShellApi | null; ready: boolean; children: ReactNode }) {
  const [session] = useState(() => new NativeVideoSession(shell))
  const toast = useToast()
  const client = useQueryClient()
  useEffect(() => session.setNotify((text) => toast(text, 'error')), [session, toast])
  useEffect(() => session.start(), [session])
  // The window's record starts at the page's player in every run: the stored choice is read and sent once the
  // server answers.
  useEffect(() => {
    if (!ready) return
    session.bringStoredChoice(async () => {
      const stored = await client.fetchQuery({ queryKey: settingsKeys.videoPlayback, queryFn: getVideoPlayback })
      return stored.desktop_player_mode
    })
  }, [ready, session, client])
  return <NativeVideoContext.Provider value={session}>{children}</NativeVideoContext.Provider>
}

export interface NativeOpenTarget {
  itemId: number
  path: string
}

export interface NativeStart {
  // Where the page's player starts: undefined while awaited, null from the beginning.
  startAt: number | null | undefined
  // Where a window event put the page's player later, a new `serial` each time; null until one does.
  moved: { at: number; serial: number } | null
  // The window's selection while the window's own player draws the video; null while the page's player plays it.
  drawing: number | null
  // Hands the video to the page's player at `position` (the window's player gave up without saying where).
  takeOver: (position: number) => void
}

// The window draws these itself; the others play in the page's player.
const DRAWN: readonly NativePresentation[] = ['preparing_native', 'native_video']

// Where the page's player starts a video, or that the window draws it. With the window's player chosen, the video
// is first opened in the window, and its answer says which player plays it and from where; otherwise (and in a
// browser) it is `resumeAt`, the player's own resume point. undefined while either is still awaited; null is the
// beginning. Whether the window opens it is decided when the video first shows: a later change of the choice
// takes effect with the next video. Once the page's player has taken over, it keeps the video.
export function useNativeStart(target: NativeOpenTarget | null, resumeAt: number | null | undefined): NativeStart {
  const session = useNativeVideoSession()
  const toast = useToast()
  const itemId = target?.itemId
  const path = target?.path
  const key = target === null ? null : `${itemId}\n${path}`
  const [decision, setDecision] = useState(() => ({ key, viaWindow: key !== null && session.usesWindow() }))
  if (decision.key !== key) setDecision({ key, viaWindow: key !== null && session.usesWindow() })
  const viaWindow = decision.key === key && decision.viaWindow
  const [answer, setAnswer] = useState<{ key: string; at: number | null; drawing: number | null } | null>(null)
  useEffect(() => {
    if (!viaWindow || resumeAt === undefined || itemId === undefined || path === undefined || key === null) return
    let current = true
    session.open({ itemId, path, resumePosition: resumeAt ?? 0 }).then(
      (snapshot) =>
        current &&
        setAnswer({
          key,
          at: snapshot.position > 0 ? snapshot.position : null,
          drawing: DRAWN.includes(snapshot.presentation) ? snapshot.generation : null,
        }),
      (error: unknown) => {
        if (!current) return
        toast(NATIVE_ERROR_PREFIX + errorMessage(error), 'error')
        setAnswer({ key, at: resumeAt, drawing: null })
      },
    )
    return () => {
      current = false
    }
  }, [viaWindow, key, itemId, path, resumeAt, session, toast])
  // Later, the window's events may put the page's player elsewhere (its player gave up).
  const [place, setPlace] = useState<{ key: string; at: number; serial: number } | null>(null)
  const takeOver = useCallback(
    (position: number) => {
      if (key !== null) setPlace((previous) => ({ key, at: position, serial: (previous?.serial ?? 0) + 1 }))
    },
    [key],
  )
  useEffect(() => {
    if (!viaWindow || key === null) return
    return session.onPlace(({ position }) => takeOver(position))
  }, [viaWindow, key, session, takeOver])
  const moved = place !== null && place.key === key ? { at: place.at, serial: place.serial } : null
  if (!viaWindow || resumeAt === undefined) return { startAt: resumeAt, moved: null, drawing: null, takeOver }
  const answered = answer?.key === key ? answer : null
  return {
    startAt: answered ? answered.at : undefined,
    moved,
    drawing: answered !== null && moved === null ? answered.drawing : null,
    takeOver,
  }
}

// Tells the window when an image is on screen after a video it opened.
export function useNativeImageShown(itemId: number | null): void {
  const session = useNativeVideoSession()
  useEffect(() => {
    if (itemId !== null) session.imageShown(itemId)
  }, [session, itemId])
}
