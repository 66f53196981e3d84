// The generation studio in the Create panel: which session it shows (kept in the page's storage, so reopening the
// panel continues it), how often its outputs are read, what the strip below it lists, and the parent's side of the
// studio's window message bridge.
import { ApiError } from '../../api/client'
import type { StudioJob, StudioOutput, StudioSession } from '../../api/create'

export const STUDIO_SESSION_KEY = 'quillmarsh.create.studio-session'
export const STUDIO_EXPIRED = 'This studio expired. Open a new one.'
export const STUDIO_CHANNEL = 'tarvo-create-basic-v1'
export const BUSY_STUDIO_POLL_MS = 2_000
export const IDLE_STUDIO_POLL_MS = 15_000

type KeyValueStore = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>

function defaultStore(): KeyValueStore | null {
  try {
    return window.localStorage
  } catch {
    // Storage can be refused (a private window); the studio then lasts as long as the page.
    return null
  }
}

export function loadStudioSessionId(store: KeyValueStore | null = defaultStore()): string | null {
  const value = store?.getItem(STUDIO_SESSION_KEY) ?? null
  return value !== null && /^[A-Za-z0-9_-]{1,128}$/.test(value) ? value : null
}

export function saveStudioSessionId(id: string | null, store: KeyValueStore | null = defaultStore()): void {
  if (id === null) store?.removeItem(STUDIO_SESSION_KEY)
  else store?.setItem(STUDIO_SESSION_KEY, id)
}

// A session the controller no longer has (404) or that ran out (410): the page offers a new one.
export function isExpiredStudio(error: unknown): boolean {
  return error instanceof ApiError && (error.status === 404 || error.status === 410)
}

const ACTIVE: ReadonlySet<StudioJob['status']> = new Set(['queued', 'running'])

export function hasActiveJobs(session: StudioSession | undefined): boolean {
  return session?.jobs.some((job) => ACTIVE.has(job.status)) ?? false
}

// Every 2 s while a job waits or runs, so outputs appear as they finish; every 15 s otherwise; never while the
// panel is closed.
export function studioPollInterval(session: StudioSession | undefined, panelOpen: boolean): number | false {
  if (!panelOpen) return false
  return hasActiveJobs(session) ? BUSY_STUDIO_POLL_MS : IDLE_STUDIO_POLL_MS
}

// Final outputs first, each group in the controller's order.
export function stripOutputs(session: StudioSession | undefined): StudioOutput[] {
  const outputs = session?.outputs ?? []
  return [...outputs.filter((output) => output.final), ...outputs.filter((output) => !output.final)]
}

export function failedJobs(session: StudioSession | undefined): StudioJob[] {
  return session?.jobs.filter((job) => job.status === 'error') ?? []
}

export type StudioState = { kind: 'none' } | { kind: 'expired' } | { kind: 'open'; session: StudioSession }

export function studioState(id: string | null, session: StudioSession | undefined, error: unknown): StudioState {
  if (id === null) return { kind: 'none' }
  if (isExpiredStudio(error)) return { kind: 'expired' }
  if (session !== undefined && session.id === id) return { kind: 'open', session }
  return { kind: 'none' }
}

// ---- the bridge ---------------------------------------------------------------------------------------------

export interface BridgeAnswer {
  ok: boolean
  snapshot?: unknown
  error?: string
}

interface Pending {
  resolve: (snapshot: unknown) => void
  reject: (error: Error) => void
}

// Requests to the studio's frame and their answers. The studio answers only the origin of the first snapshot it
// accepted, and this side takes answers only from the frame's window and origin.
export class StudioBridge {
  private readonly pending = new Map<string, Pending>()
  private next = 0
  private readonly onMessage = (event: MessageEvent) => this.receive(event)

  constructor(
    private readonly frameWindow: () => Window | null,
    private readonly sessionId: string,
    private readonly frameOrigin: string,
    private readonly host: Pick<Window, 'addEventListener' | 'removeEventListener'> = window,
  ) {
    host.addEventListener('message', this.onMessage)
  }

  request(action: string, payload: unknown = null): Promise<unknown> {
    const target = this.frameWindow()
    if (target === null) return Promise.reject(new Error('The studio is not loaded yet.'))
    this.next += 1
    const requestId = `${this.sessionId.slice(0, 8)}-${this.next}`
    return new Promise((resolve, reject) => {
      this.pending.set(requestId, { resolve, reject })
      target.postMessage({ channel: STUDIO_CHANNEL, sessionId: this.sessionId, requestId, action, payload }, this.frameOrigin)
    })
  }

  dispose(): void {
    this.host.removeEventListener('message', this.onMessage)
    for (const waiting of this.pending.values()) waiting.reject(new Error('The studio was closed.'))
    this.pending.clear()
  }

  private receive(event: MessageEvent): void {
    if (event.source !== this.frameWindow() || event.origin !== this.frameOrigin) return
    const data = event.data as Record<string, unknown> | null
    if (!data || typeof data !== 'object' || data.channel !== STUDIO_CHANNEL || data.sessionId !== this.sessionId) return
    if (typeof data.requestId !== 'string') return
    const waiting = this.pending.get(data.requestId)
    if (!waiting) return
    this.pending.delete(data.requestId)
    if (data.ok === true) waiting.resolve(data.snapshot)
    else waiting.reject(new Error(typeof data.error === 'string' && data.error !== '' ? data.error : 'The studio could not do this.'))
  }
}

// The origin the frame's address resolves to from this page.
export function originOf(url: string, base: string = window.location.href): string {
  return new URL(url, base).origin
}
