// The page's video element as the video host that SVP Manager drives in the desktop window. The web view's own
// media pipeline plays the video with its SVP hook; the page takes a lease for each item (the host id the hook
// reads from the element), reports the playback to the program, follows SVP Manager's pause requests and filter
// changes, and agrees the picture's size with the scaler.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore, type RefObject } from 'react'
import { errorMessage } from '../errors'
import type { LocalVideoResolutionUpdate, SvpHostLease, SvpPlaybackUpdate } from './commands'
import type { EventHandler } from './events'

export const SVP_WAITING_NOTE = 'SVP Manager: waiting for the video host'
export const RESOLUTION_FAILED_PREFIX = 'Failed to set video resolution: '
// Without the hook in the web view no host ever registers: the player keeps asking, quietly.
export const SVP_REPORT_AGAIN_MS = 2_000
export const FILTER_CHANGED_EVENT = 'svp-manager-filter-changed'
export const SET_PAUSED_EVENT = 'svp-manager-set-paused'
export const RESOLUTION_NOT_APPLIED = 'The video host did not take the resolution'
export const RESOLUTION_NOT_VERIFIED = 'The video host did not confirm the resolution'

const NOT_REGISTERED = 'SVP video host is not registered'

export interface ResolutionBounds {
  maxWidth: number
  maxHeight: number
}

export const RESOLUTIONS = [
  { name: 'original', label: 'Original', bounds: null },
  { name: '1440p', label: '1440p', bounds: { maxWidth: 2560, maxHeight: 1440 } },
  { name: '1080p', label: '1080p', bounds: { maxWidth: 1920, maxHeight: 1080 } },
  { name: '1080p_enhanced', label: '1080p enhanced', bounds: { maxWidth: 1920, maxHeight: 1080 } },
  { name: '720p', label: '720p', bounds: { maxWidth: 1280, maxHeight: 720 } },
  { name: '480p', label: '480p', bounds: { maxWidth: 854, maxHeight: 480 } },
] as const satisfies readonly { name: string; label: string; bounds: ResolutionBounds | null }[]

export type ResolutionName = (typeof RESOLUTIONS)[number]['name']

export function resolutionBounds(name: string): ResolutionBounds | null {
  const choice = RESOLUTIONS.find((entry) => entry.name === name)
  if (!choice) throw new Error(`Unknown video resolution: ${name}`)
  return choice.bounds
}

// What tells one item from another for SVP Manager's events: a library item by its library, folder and id, a
// direct file by the token the program gave it (one of its own, unlike any library key).
export function libraryMediaKey(item: { library_id: string | null; directory_id: number | null; id: number }): string {
  return `library:${item.library_id ?? ''}:${item.directory_id ?? ''}:${item.id}`
}

export function directFileMediaKey(token: string): string {
  return token
}

// The commands and events of the window that the host uses (the shell module in the window).
export interface SvpHostBridge {
  acquireSvpVideoHostEpoch: () => Promise<SvpHostLease>
  updateSvpManagerPlayback: (update: SvpPlaybackUpdate) => Promise<unknown>
  configureLocalVideoResolution: (update: LocalVideoResolutionUpdate) => Promise<boolean>
  verifyLocalVideoResolution: (update: LocalVideoResolutionUpdate) => Promise<boolean>
  listen: <T>(event: string, handler: EventHandler<T>) => () => void
}

// The item the element plays: the program's path of the file and its key.
export interface SvpMedia {
  path: string
  mediaKey: string
}

export interface SvpHostView {
  // The lease's host id, set on the element as data-svp-host-id; null until the lease is taken.
  hostId: string | null
  // SVP Manager's graph while its filter is on for this item.
  graphRevision: number | null
  // The host has not registered yet: the info panel says so.
  waiting: boolean
  resolution: ResolutionName
}

const START_VIEW: SvpHostView = { hostId: null, graphRevision: null, waiting: false, resolution: 'original' }

interface HostOptions {
  // The container's frame rate of the file, or null when unknown.
  frameRate: (path: string) => Promise<number | null>
  // A failure the user is told of (a failed resolution change).
  notify: (text: string) => void
}

const finite = (value: number) => (Number.isFinite(value) ? value : undefined)
const positive = (value: number) => (value > 0 ? value : undefined)

// One item's lease and its reports, in the order they were made: each report waits for the one before, so the
// host revisions reach the program rising.
export class SvpHostItem {
  private view: SvpHostView = START_VIEW
  private lease: SvpHostLease | null = null
  private readonly leased: Promise<SvpHostLease | null>
  private readonly frameRate: Promise<number | null>
  private hostRevision = 0
  private resolutionRevision = 0
  // The resolution revision the program and the scaler agreed, sent with every later report.
  private resizeRevision: number | undefined
  private queue: Promise<void> = Promise.resolve()
  private again: ReturnType<typeof setTimeout> | null = null
  private left = false
  private element: HTMLVideoElement | null = null
  private readonly listeners = new Set<() => void>()

  constructor(
    private readonly bridge: SvpHostBridge,
    readonly media: SvpMedia,
    private readonly options: HostOptions,
  ) {
    this.leased = bridge.acquireSvpVideoHostEpoch().then(
      (lease) => {
        if (!this.left) {
          this.lease = lease
          this.change({ hostId: lease.hostId })
        }
        return lease
      },
      (error: unknown) => {
        console.warn(`[SvpHost] no video host lease: ${errorMessage(error)}`)
        return null
      },
    )
    // Asked once for the item; a failure leaves the rate out of the reports.
    this.frameRate = options.frameRate(media.path).catch(() => null)
  }

  snapshot = (): SvpHostView => this.view

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener)
    return () => this.listeners.delete(listener)
  }

  attach(element: HTMLVideoElement | null): void {
    this.element = element
  }

  // Sends the element's playback as it is when the report's turn comes.
  report(): void {
    if (this.left) return
    this.queue = this.queue.then(() => this.send())
  }

  // Leaving the item: one report that the host plays nothing, after those still queued.
  leave(): Promise<void> {
    if (this.left) return this.queue
    this.left = true
    this.stopAgain()
    this.listeners.clear()
    this.queue = this.queue.then(async () => {
      const lease = await this.leased
      if (!lease) return
      const update: SvpPlaybackUpdate = { ...lease, hostRevision: ++this.hostRevision, enabled: false }
      try {
        await this.bridge.updateSvpManagerPlayback(update)
      } catch (error) {
        console.warn(`[SvpHost] leaving the video host failed: ${errorMessage(error)}`)
      }
    })
    return this.queue
  }

  // An event counts only when it names this item's lease and media.
  private mine(payload: unknown): Record<string, unknown> | null {
    if (this.left || !this.lease || payload === null || typeof payload !== 'object') return null
    const record = payload as Record<string, unknown>
    return record.hostId === this.lease.hostId &&
      record.hostEpoch === this.lease.hostEpoch &&
      record.mediaKey === this.media.mediaKey
      ? record
      : null
  }

  onSetPaused(payload: unknown): void {
    const record = this.mine(payload)
    const element = this.element
    if (!record || typeof record.paused !== 'boolean' || !element) return
    // The element's own pause and play events report the new state back.
    if (record.paused) element.pause()
    else void element.play()?.catch(() => {})
  }

  onFilterChanged(payload: unknown): void {
    const record = this.mine(payload)
    if (!record || typeof record.enabled !== 'boolean') return
    const graph = record.enabled && typeof record.graphRevision === 'number' ? record.graphRevision : null
    this.change({ graphRevision: graph })
  }

  // Configures the scaler's bounds for `name`, waits until its geometry agrees, then reports with the agreed
  // revision. A failure returns to the original size and says why.
  async chooseResolution(name: string): Promise<void> {
    const previous = this.view.resolution
    let bounds: ResolutionBounds | null
    try {
      bounds = resolutionBounds(name)
    } catch (error) {
      this.options.notify(RESOLUTION_FAILED_PREFIX + errorMessage(error))
      return
    }
    this.change({ resolution: name as ResolutionName })
    const lease = await this.leased
    if (this.left) return
    if (!lease) {
      this.change({ resolution: previous })
      return
    }
    const revision = ++this.resolutionRevision
    const update: LocalVideoResolutionUpdate = { ...lease, hostRevision: revision, bounds }
    try {
      if (!(await this.bridge.configureLocalVideoResolution(update))) throw new Error(RESOLUTION_NOT_APPLIED)
      if (!(await this.bridge.verifyLocalVideoResolution(update))) throw new Error(RESOLUTION_NOT_VERIFIED)
      // A later choice has taken over.
      if (this.left || revision !== this.resolutionRevision) return
      this.resizeRevision = revision
      this.report()
    } catch (error) {
      if (this.left || revision !== this.resolutionRevision) return
      this.resizeRevision = undefined
      this.change({ resolution: 'original' })
      this.options.notify(RESOLUTION_FAILED_PREFIX + errorMessage(error))
      // The refused contract may still stand in the program, and a report that does not name the owner's
      // revision is refused: the original size is agreed anew before the player reports again.
      if (bounds !== null) await this.restoreOriginal(lease)
    }
  }

  private async restoreOriginal(lease: SvpHostLease): Promise<void> {
    const revision = ++this.resolutionRevision
    const update: LocalVideoResolutionUpdate = { ...lease, hostRevision: revision, bounds: null }
    try {
      if (!(await this.bridge.configureLocalVideoResolution(update))) return
      if (!(await this.bridge.verifyLocalVideoResolution(update))) return
      if (this.left || revision !== this.resolutionRevision) return
      this.resizeRevision = revision
      this.report()
    } catch (error) {
      console.warn(`[SvpHost] returning to the original size failed: ${errorMessage(error)}`)
    }
  }

  private async send(): Promise<void> {
    const lease = await this.leased
    const fps = await this.frameRate
    const element = this.element
    if (this.left || !lease || !element) return
    this.stopAgain()
    const update: SvpPlaybackUpdate = {
      ...lease,
      hostRevision: ++this.hostRevision,
      enabled: true,
      path: this.media.path,
      mediaKey: this.media.mediaKey,
      fps: fps ?? undefined,
      duration: finite(element.duration),
      width: positive(element.videoWidth),
      height: positive(element.videoHeight),
      paused: element.paused,
      resizeRevision: this.resizeRevision,
    }
    try {
      await this.bridge.updateSvpManagerPlayback(update)
      this.change({ waiting: false })
    } catch (error) {
      const text = errorMessage(error)
      if (!text.includes(NOT_REGISTERED)) {
        console.warn(`[SvpHost] playback report failed: ${text}`)
        return
      }
      if (this.left) return
      this.change({ waiting: true })
      this.again = setTimeout(() => {
        this.again = null
        this.report()
      }, SVP_REPORT_AGAIN_MS)
    }
  }

  private stopAgain(): void {
    if (this.again !== null) clearTimeout(this.again)
    this.again = null
  }

  private change(part: Partial<SvpHostView>): void {
    const next = { ...this.view, ...part }
    if ((Object.keys(part) as (keyof SvpHostView)[]).every((key) => next[key] === this.view[key])) return
    this.view = next
    for (const listener of [...this.listeners]) listener()
  }
}

// The info panel's word on the host of the item it shows: the open item's key and whether its host is waiting.
let waitingFor: string | null = null
const noteListeners = new Set<() => void>()
function setWaiting(mediaKey: string, waiting: boolean): void {
  const next = waiting ? mediaKey : waitingFor === mediaKey ? null : waitingFor
  if (next === waitingFor) return
  waitingFor = next
  for (const listener of [...noteListeners]) listener()
}
const subscribeNote = (listener: () => void) => {
  noteListeners.add(listener)
  return () => noteListeners.delete(listener)
}

// SVP_WAITING_NOTE while the host of `mediaKey` has not registered, else null.
export function useSvpHostNote(mediaKey: string | null): string | null {
  const waiting = useSyncExternalStore(subscribeNote, () => waitingFor)
  return mediaKey !== null && waiting === mediaKey ? SVP_WAITING_NOTE : null
}

export interface SvpVideoHost extends SvpHostView {
  chooseResolution: (name: ResolutionName) => void
}

const REPORTED_EVENTS = ['loadedmetadata', 'play', 'pause', 'seeked', 'ended'] as const

// The lightbox player's video host: `media` null (a browser, another player choice) does nothing. A new item
// takes a new lease; leaving it tells the program the host plays nothing.
export function useSvpVideoHost(
  bridge: SvpHostBridge | null,
  media: SvpMedia | null,
  player: RefObject<HTMLVideoElement | null>,
  options: HostOptions,
): SvpVideoHost {
  const path = media?.path ?? null
  const mediaKey = media?.mediaKey ?? null
  const latest = useRef(options)
  useEffect(() => {
    latest.current = options
  })
  const [item, setItem] = useState<SvpHostItem | null>(null)
  useEffect(() => {
    if (!bridge || path === null || mediaKey === null) return
    const made = new SvpHostItem(
      bridge,
      { path, mediaKey },
      { frameRate: (file) => latest.current.frameRate(file), notify: (text) => latest.current.notify(text) },
    )
    setItem(made)
    const stopNote = made.subscribe(() => setWaiting(mediaKey, made.snapshot().waiting))
    const stops = [
      bridge.listen(SET_PAUSED_EVENT, (payload) => made.onSetPaused(payload)),
      bridge.listen(FILTER_CHANGED_EVENT, (payload) => made.onFilterChanged(payload)),
    ]
    return () => {
      for (const stop of stops) stop()
      stopNote()
      setWaiting(mediaKey, false)
      void made.leave()
      setItem((current) => (current === made ? null : current))
    }
  }, [bridge, path, mediaKey])

  useEffect(() => {
    const element = player.current
    if (!item || !element) return
    item.attach(element)
    const report = () => item.report()
    for (const type of REPORTED_EVENTS) element.addEventListener(type, report)
    // The metadata may have come before the lease's item did.
    if (element.readyState >= 1) item.report()
    return () => {
      for (const type of REPORTED_EVENTS) element.removeEventListener(type, report)
      item.attach(null)
    }
  }, [item, player])

  const subscribe = useCallback((listener: () => void) => (item ? item.subscribe(listener) : () => {}), [item])
  const view = useSyncExternalStore(subscribe, () => (item ? item.snapshot() : START_VIEW))
  const chooseResolution = useCallback((name: ResolutionName) => void item?.chooseResolution(name), [item])
  return { ...view, chooseResolution }
}
