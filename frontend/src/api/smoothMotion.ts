// Smooth motion: a video played frame-interpolated by the SVP add-on, as an HLS stream the program relays. Every
// play and stop of this page carries the page's own session id and a counter the page raises for each of them, so
// the program can put the clicks of several windows in one order: an older click never starts a stream after a
// newer one, nor ends one a newer one owns.
import { ApiError, apiRequest, mediaUrl } from './client'
import { updateSvp } from './addonSettings'

// The program's answer to a play that a newer transition overtook.
export const SUPERSEDED = 'SVP start was superseded'
export const FAILED_PREFIX = 'Smooth motion failed: '
export const NOT_NEEDED_PREFIX = 'Smooth motion not needed: '

function randomId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID()
  // Old engines without randomUUID: still unique enough for one page's ordering.
  return `page-${Date.now().toString(16)}-${Math.random().toString(16).slice(2)}`
}

// One per page load.
export const CLIENT_SESSION_ID = randomId()

let lastTransition = 0

// The next transition's number: 1 for the first play or stop of the page.
export function nextTransitionId(): number {
  lastTransition += 1
  return lastTransition
}

// The newest number sent.
export function latestTransitionId(): number {
  return lastTransition
}

// Test-only: the page as just loaded.
export function resetTransitionsForTest(): void {
  lastTransition = 0
}

interface PlayAnswer {
  success?: boolean
  stream_id?: string
  stream_url?: string
  duration?: number | null
  source_resolution?: { width: number; height: number }
  message?: string
  skipped?: boolean
  reason?: string
  nvof_fallback?: boolean
  fallback_reason?: string
}

export type SmoothStart =
  | {
      kind: 'stream'
      streamId: string
      // The playlist, absolute where media URLs are.
      playlistUrl: string
      // Seconds of the whole video, and where in it the stream begins (the stream's own clock starts at 0).
      duration: number
      startPosition: number
      // Why the add-on fell back to its CPU path, or null when it did not.
      fallbackReason: string | null
    }
  | { kind: 'skipped'; reason: string }
  // A newer transition of this page overtook the play: nothing to show.
  | { kind: 'superseded' }

// POST /settings/svp/play from `startPosition` seconds of the file.
export async function startSmoothMotion(filePath: string, startPosition: number, signal?: AbortSignal): Promise<SmoothStart> {
  const transition = nextTransitionId()
  let answer: PlayAnswer
  try {
    answer = await apiRequest<PlayAnswer>('POST', '/settings/svp/play', {
      body: {
        file_path: filePath,
        start_position: startPosition,
        client_session_id: CLIENT_SESSION_ID,
        client_transition_id: transition,
      },
      // The program waits up to 120 s for the add-on and answers first.
      timeoutMs: null,
      signal,
      plainTextErrors: true,
    })
  } catch (error) {
    if (isSupersededWhileNewer(error, transition)) return { kind: 'superseded' }
    throw error
  }
  if (answer?.skipped === true) return { kind: 'skipped', reason: answer.reason ?? answer.message ?? '' }
  if (!answer || typeof answer.stream_url !== 'string') throw new Error('The SVP add-on gave no stream')
  return {
    kind: 'stream',
    streamId: answer.stream_id ?? '',
    playlistUrl: mediaUrl(answer.stream_url),
    duration: typeof answer.duration === 'number' && Number.isFinite(answer.duration) ? answer.duration : 0,
    startPosition,
    fallbackReason: answer.nvof_fallback === true ? (answer.fallback_reason ?? '') : null,
  }
}

// A 503 "SVP start was superseded" only counts as overtaken while this page has sent a newer transition; else it is
// an error like any other (another window's click won).
export function isSupersededWhileNewer(error: unknown, transition: number): boolean {
  return error instanceof ApiError && error.status === 503 && error.message === SUPERSEDED && latestTransitionId() > transition
}

// POST /settings/svp/stop; `keepalive` when the page is going away. Failures are the program's to log.
export function stopSmoothMotion(keepalive = false): Promise<void> {
  return apiRequest<unknown>('POST', '/settings/svp/stop', {
    body: { client_session_id: CLIENT_SESSION_ID, client_transition_id: nextTransitionId() },
    keepalive,
    plainTextErrors: true,
  }).then(
    () => undefined,
    () => undefined,
  )
}

// The switch is remembered in the `svp` section; the next video opened starts it at once.
export function rememberSmoothMotion(enabled: boolean): Promise<void> {
  return updateSvp({ enabled }).then(
    () => undefined,
    () => undefined,
  )
}

// "Smooth · 60 fps"
export function smoothBadge(targetFps: number): string {
  return `Smooth · ${targetFps} fps`
}

export const SESSION_BADGE = 'Smooth · SVP Manager graph'
export const CPU_FALLBACK = 'CPU fallback'
