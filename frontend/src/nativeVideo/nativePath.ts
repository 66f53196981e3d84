// The rules of a video the desktop window draws itself over the page: the rectangle the page reserves for it,
// what each of the window's player events asks of the lightbox, how the page leaves such a video, and how the
// player's reports reach the watch history. Free of React and of the bridge, so each is a table to test.
import type { NativeViewportRequest } from '../shell/nativeVideo'
import type { NativeVideoEvent } from './records'

// Where an element lies in the web view, in CSS pixels (a DOMRect has these).
export interface AreaRect {
  left: number
  top: number
  width: number
  height: number
}

// Whole pixels: the window lies in the web view's toplevel, whose logical pixels the page's CSS pixels are at zoom 1.
function whole(value: number): number {
  // `+ 0` turns a rounded -0 into 0.
  return Number.isFinite(value) ? Math.round(value) + 0 : 0
}

export function viewportRequest(rect: AreaRect, visible = true): NativeViewportRequest {
  return { x: whole(rect.left), y: whole(rect.top), width: whole(rect.width), height: whole(rect.height), visible }
}

export function sameViewport(a: NativeViewportRequest | null, b: NativeViewportRequest): boolean {
  return a !== null && a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height && a.visible === b.visible
}

// What the lightbox does for one event of the window's player.
export type NativePageAction =
  | { kind: 'close' }
  | { kind: 'previous' }
  | { kind: 'next' }
  | { kind: 'ended'; position: number | null }
  | { kind: 'playback'; position: number; duration: number; paused: boolean; speed: number }
  | { kind: 'fatal'; generation: number; message: string }

const finiteOr = <T,>(value: unknown, fallback: T): number | T =>
  typeof value === 'number' && Number.isFinite(value) ? value : fallback

// The action of `payload` for the video the lightbox shows natively (`generation`, null when none): events of any
// other selection, and those that name none, ask nothing.
export function nativeEventAction(payload: unknown, generation: number | null): NativePageAction | null {
  if (generation === null || payload === null || typeof payload !== 'object') return null
  const event = payload as Partial<NativeVideoEvent> & { generation?: unknown }
  if (typeof event.type !== 'string' || event.generation !== generation) return null
  switch (event.type) {
    case 'close_requested':
      return { kind: 'close' }
    case 'navigate_previous':
      return { kind: 'previous' }
    case 'navigate_next':
      return { kind: 'next' }
    case 'playback_ended':
      return { kind: 'ended', position: finiteOr((event as { position?: unknown }).position, null) }
    case 'playback_state': {
      const state = event as Partial<Extract<NativeVideoEvent, { type: 'playback_state' }>>
      const position = finiteOr(state.position, null)
      if (position === null) return null
      return {
        kind: 'playback',
        position: Math.max(0, position),
        duration: finiteOr(state.duration, 0),
        paused: state.paused === true,
        speed: finiteOr(state.speed, 1),
      }
    }
    case 'fatal_error': {
      const message = (event as { message?: unknown }).message
      return { kind: 'fatal', generation, message: typeof message === 'string' ? message : '' }
    }
    default:
      return null
  }
}

// The commands with which the page lets go of a native video.
export interface LeaveCommands {
  setPaused: (paused: boolean) => Promise<unknown>
  releaseViewport: (generation: number) => Promise<unknown>
}

// Leaving the video `generation` draws (another item, the lightbox closed, the window hidden to the tray, the page's
// player taking over): the player is paused, then its window released. Both are sent at once, in that order, so a
// video opened right after cannot come between them. Nothing is sent for a selection that is no longer the
// window's current one (`current`): the window has moved on already. True when sent.
export function leaveNative(
  commands: LeaveCommands,
  generation: number,
  current: number | null,
  warn: (error: unknown) => void,
): boolean {
  if (generation !== current) return false
  commands.setPaused(true).catch(warn)
  commands.releaseViewport(generation).catch(warn)
  return true
}

// A player's report, with when it arrived (milliseconds).
export interface NativeClock {
  position: number
  duration: number
  paused: boolean
  speed: number
  at: number
}

// A jump of more than this from where playback would be is a seek.
export const SEEK_JUMP_SECONDS = 2

// What the watch history's reporter is told of a new report, as the page's player tells it of its element's events:
// playing and pausing, and a seek (the position away from where the clock would have carried it).
export type ReportStep = 'playing' | 'paused' | 'seeked'

export function reportSteps(previous: NativeClock | null, next: NativeClock): ReportStep[] {
  if (previous === null) return next.paused ? [] : ['playing']
  const steps: ReportStep[] = []
  const elapsed = Math.max(0, next.at - previous.at) / 1000
  const expected = previous.position + (previous.paused ? 0 : elapsed * previous.speed)
  if (Math.abs(next.position - expected) > SEEK_JUMP_SECONDS) steps.push('seeked')
  if (next.paused !== previous.paused) steps.push(next.paused ? 'paused' : 'playing')
  return steps
}
