// The page's side of the desktop window's native video player: the capability record the window answered last,
// the player choice brought to the window, the open of a video and the show of an image, and the window's events.
// In a browser there is no window to ask: the record says so and nothing is ever sent.
import type { DesktopPlayerMode } from '../api/settings'
import { errorMessage } from '../errors'
import type { ShellApi } from '../shell/context'
import type { NativeOpenRequest, NativeViewportRequest } from '../shell/nativeVideo'
import { leaveNative } from './nativePath'
import { readSnapshot, type NativePresentation, type NativeVideoCapabilities, type NativeVideoSnapshot } from './records'

// The record the page assumes outside the desktop window.
export const BROWSER_CAPABILITIES: NativeVideoCapabilities = {
  desktop_shell: false,
  native_renderer_available: false,
  safe_mode: true,
  desktop_player_mode: 'react',
}

// Until the window answers, it is taken to be the program's own starting record.
export const DESKTOP_START_CAPABILITIES: NativeVideoCapabilities = { ...BROWSER_CAPABILITIES, desktop_shell: true }

export const NATIVE_PLAYER_NOTE = 'Videos play in the native player of the desktop window.'
export const SAFE_MODE_NOTE = 'The native player is not available in this version (safe mode); videos play in the page.'
export const BROWSER_NOTE = 'The desktop player applies in the desktop window only.'

// The prefix of every native player failure the user is told of.
export const NATIVE_ERROR_PREFIX = 'Native player: '

// True when videos would be drawn by the window itself.
export function nativePathOpen(record: NativeVideoCapabilities): boolean {
  return (
    record.desktop_shell && record.native_renderer_available && !record.safe_mode && record.desktop_player_mode !== 'react'
  )
}

// The note under the "Desktop video player" choice; null when the page's player is chosen in the window.
export function playerNote(record: NativeVideoCapabilities): string | null {
  if (!record.desktop_shell) return BROWSER_NOTE
  if (record.desktop_player_mode === 'react') return null
  return nativePathOpen(record) ? NATIVE_PLAYER_NOTE : SAFE_MODE_NOTE
}

// The commands and events of the window that this uses.
export type NativeVideoBridge = Pick<
  ShellApi,
  | 'nativeVideoCapabilities'
  | 'nativeVideoSetDesktopPlayerMode'
  | 'nativeVideoOpen'
  | 'nativeVideoShowImage'
  | 'nativeVideoSetViewport'
  | 'nativeVideoSetPaused'
  | 'nativeVideoReleaseViewport'
  | 'nativeVideoRendererFailed'
  | 'listen'
>

// Where the page's player is to be: the selection's generation and the position in seconds.
export interface PagePlayerPlace {
  generation: number
  position: number
}

type Notify = (text: string) => void

export class NativeVideoSession {
  private record: NativeVideoCapabilities
  // The generation of the last snapshot the window sent or answered.
  private generation: number | null = null
  // The last snapshot the window sent as an event.
  private lastSent: NativeVideoSnapshot | null = null
  // The snapshot whose position the page's player was last put at: each is acted on once.
  private placedFrom: NativeVideoSnapshot | null = null
  // A video was opened in the window since the last image was shown.
  private videoOpen = false
  private started = false
  private brought = false
  // Answers of the record are taken in the order they were asked for.
  private asked = 0
  private taken = 0
  private readonly listeners = new Set<() => void>()
  private readonly placeListeners = new Set<(place: PagePlayerPlace) => void>()
  private readonly presentationListeners = new Set<() => void>()
  private readonly eventListeners = new Set<(payload: unknown) => void>()
  // What the video area shows for the current generation, as last answered or sent.
  private presentation: NativePresentation | null = null
  private notify: Notify = () => {}

  constructor(private readonly bridge: NativeVideoBridge | null) {
    this.record = bridge ? DESKTOP_START_CAPABILITIES : BROWSER_CAPABILITIES
  }

  get desktop(): boolean {
    return this.bridge !== null
  }

  capabilities = (): NativeVideoCapabilities => this.record

  currentGeneration(): number | null {
    return this.generation
  }

  // Whether opening a video goes through the window: in the desktop window, with a player other than the page's.
  usesWindow(): boolean {
    return this.bridge !== null && this.record.desktop_player_mode !== 'react'
  }

  // For useSyncExternalStore: called whenever the record changes.
  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener)
    return () => this.listeners.delete(listener)
  }

  // Called when a window event puts the page's player at a place of the current selection.
  onPlace(listener: (place: PagePlayerPlace) => void): () => void {
    this.placeListeners.add(listener)
    return () => this.placeListeners.delete(listener)
  }

  // What the video area shows for `generation`: null when that is not the window's current selection.
  presentationOf(generation: number): NativePresentation | null {
    return generation === this.generation ? this.presentation : null
  }

  // Called whenever the current selection's presentation may have changed.
  onPresentation(listener: () => void): () => void {
    this.presentationListeners.add(listener)
    return () => this.presentationListeners.delete(listener)
  }

  // Called with every player event the window sends, as it came; the listener picks those of its selection.
  onPlayerEvent(listener: (payload: unknown) => void): () => void {
    this.eventListeners.add(listener)
    return () => this.eventListeners.delete(listener)
  }

  // Places the window's player over the page's video area. Failures are the caller's.
  async setViewport(request: NativeViewportRequest): Promise<void> {
    if (!this.bridge) return
    await this.bridge.nativeVideoSetViewport(request)
  }

  // The page lets go of the video `generation` draws: paused, its window hidden. False when nothing was sent.
  leave(generation: number): boolean {
    if (!this.bridge) return false
    const bridge = this.bridge
    return leaveNative(
      { setPaused: bridge.nativeVideoSetPaused, releaseViewport: bridge.nativeVideoReleaseViewport },
      generation,
      this.generation,
      (error) => console.warn(`[NativeVideo] leaving generation ${generation} failed: ${errorMessage(error)}`),
    )
  }

  // The window's player gave up on `generation`: the window is told, and its web fallback puts the page's player at
  // its position. False when the window answered that nothing changed (then the caller places the player itself).
  async rendererFailed(generation: number): Promise<boolean> {
    if (!this.bridge) return false
    const answer = await this.bridge.nativeVideoRendererFailed(generation)
    if (answer === null) return false
    this.onSnapshot(answer)
    return this.placedFrom === answer
  }

  // How failures the user must hear of are shown (a toast).
  setNotify(notify: Notify): void {
    this.notify = notify
  }

  // Once per page load: the window's record, then its events.
  start(): (() => void) | undefined {
    if (!this.bridge || this.started) return undefined
    this.started = true
    void this.ask(() => this.bridge!.nativeVideoCapabilities(), 'native_video_capabilities')
    const bridge = this.bridge
    const stops = [
      bridge.listen('native-video-snapshot', (payload) => this.onSnapshot(payload)),
      bridge.listen('native-video-runtime-error', (payload) => this.onRuntimeError(payload)),
      bridge.listen('native-video-runtime-exited', () => this.onRuntimeExited()),
      bridge.listen('native-video-event', (payload) => this.onPlayerEventSent(payload)),
    ]
    return () => {
      for (const stop of stops) stop()
      this.started = false
    }
  }

  // Once per page load, brings the stored choice to the window: its record starts at "react" in every run.
  bringStoredChoice(readStored: () => Promise<DesktopPlayerMode>): void {
    if (!this.bridge || this.brought) return
    this.brought = true
    const bridge = this.bridge
    void this.ask(async () => bridge.nativeVideoSetDesktopPlayerMode(await readStored()), 'the stored player choice')
  }

  // Sends a changed choice; a failure is the caller's to show.
  async setMode(mode: DesktopPlayerMode): Promise<void> {
    if (!this.bridge) return
    const ticket = ++this.asked
    this.take(ticket, await this.bridge.nativeVideoSetDesktopPlayerMode(mode))
  }

  // Opens a video in the window; the answer says which player plays it and from where. Failures are the caller's.
  async open(request: NativeOpenRequest): Promise<NativeVideoSnapshot> {
    if (!this.bridge) throw new Error('Not running inside the desktop window')
    this.videoOpen = true
    const snapshot = await this.bridge.nativeVideoOpen(request)
    // The window's events of the new selection may arrive before the answer: they are newer than it.
    if (this.lastSent !== null && this.lastSent.generation === snapshot.generation) return this.lastSent
    if (this.generation !== null && snapshot.generation < this.generation) return snapshot
    this.keep(snapshot)
    return snapshot
  }

  // An image is on screen: when the window last had a video, it is told. Failures are shown.
  imageShown(itemId: number): void {
    if (!this.bridge || !this.videoOpen) return
    this.videoOpen = false
    this.bridge.nativeVideoShowImage(itemId).then(
      (snapshot) => this.keep(snapshot),
      (error: unknown) => this.notify(NATIVE_ERROR_PREFIX + errorMessage(error)),
    )
  }

  // A snapshot of an older selection changes nothing; one of the current selection is kept, and a web fallback of
  // it puts the page's player at its position.
  onSnapshot(payload: unknown): void {
    const snapshot = this.readEvent(payload)
    if (!snapshot || (this.generation !== null && snapshot.generation < this.generation)) return
    const current = snapshot.generation === this.generation
    this.keep(snapshot)
    this.lastSent = snapshot
    if (current) this.placeFrom(snapshot)
  }

  onPlayerEventSent(payload: unknown): void {
    for (const listener of [...this.eventListeners]) listener(payload)
  }

  onRuntimeError(payload: unknown): void {
    this.notify(NATIVE_ERROR_PREFIX + (typeof payload === 'string' ? payload : errorMessage(payload)))
  }

  // The player process ended and was not restarted: the page's player takes over from the snapshot sent before.
  onRuntimeExited(): void {
    if (this.lastSent) this.placeFrom(this.lastSent)
  }

  private readEvent(payload: unknown): NativeVideoSnapshot | null {
    try {
      return readSnapshot(payload)
    } catch (error) {
      console.warn(`[NativeVideo] ${errorMessage(error)}`)
      return null
    }
  }

  private keep(snapshot: NativeVideoSnapshot): void {
    const changed = snapshot.generation !== this.generation || snapshot.presentation !== this.presentation
    this.generation = snapshot.generation
    this.presentation = snapshot.presentation
    if (changed) for (const listener of [...this.presentationListeners]) listener()
  }

  private placeFrom(snapshot: NativeVideoSnapshot): void {
    if (snapshot.presentation !== 'web_fallback' || snapshot.generation !== this.generation) return
    if (this.placedFrom === snapshot) return
    this.placedFrom = snapshot
    const place = { generation: snapshot.generation, position: snapshot.position }
    for (const listener of [...this.placeListeners]) listener(place)
  }

  private async ask(call: () => Promise<NativeVideoCapabilities>, name: string): Promise<void> {
    const ticket = ++this.asked
    try {
      this.take(ticket, await call())
    } catch (error) {
      // At load nobody asked for it: the page's player plays, and the log says why.
      console.warn(`[NativeVideo] ${name} failed: ${errorMessage(error)}`)
    }
  }

  private take(ticket: number, record: NativeVideoCapabilities): void {
    if (ticket < this.taken) return
    this.taken = ticket
    this.record = record
    for (const listener of [...this.listeners]) listener()
  }
}
