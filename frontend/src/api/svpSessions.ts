// The SVP add-on's processing sessions, through the program's relay: the add-on interpolates a video with the
// graph SVP Manager handed the program and gives it as fragmented-MP4 segments, which this player appends to a
// Media Source one by one and acknowledges, so the add-on never runs further ahead than its buffer. Every command
// names the session's generation; a seek starts a newer one, and whatever an older one still announces is dropped.
import { ApiError, apiRequest, apiUrl, authorizationHeader } from './client'

export const PROTOCOL_VERSION = 1
export const MAX_BUFFER_DURATION = 10
// Events asked for at once, and the pause between two reads that brought nothing.
const EVENT_BATCH = 64
const IDLE_POLL_MS = 250

const SESSIONS = '/settings/svp/sessions'

export interface OpenSessionResponse {
  protocol_version: number
  session_id: string
  generation: number
  state: string
}

export interface SessionEvent {
  event_sequence: number
  session_id: string
  generation: number
  type: string
  metadata?: { mime_type: string; source_duration: number } | null
  init_segment?: { filename: string; generation: number } | null
  segment?: { sequence: number; filename: string; generation: number; source_start: number; duration: number } | null
  error_code?: string | null
  message?: string | null
  last_safe_position?: number | null
}

interface EventBatch {
  events: SessionEvent[]
  next_cursor: number
}

const sessionPath = (id: string, rest = '') => `${SESSIONS}/${encodeURIComponent(id)}${rest}`

export function openSession(filePath: string, startPosition: number, signal?: AbortSignal): Promise<OpenSessionResponse> {
  return apiRequest<OpenSessionResponse>('POST', SESSIONS, {
    body: {
      file_path: filePath,
      start_position: startPosition,
      protocol_version: PROTOCOL_VERSION,
      generation: 1,
      max_buffer_duration: MAX_BUFFER_DURATION,
    },
    signal,
  })
}

export function closeSession(id: string, generation: number, keepalive = false): Promise<void> {
  const query = `?expected_generation=${generation}&protocol_version=${PROTOCOL_VERSION}`
  return apiRequest<unknown>('DELETE', sessionPath(id) + query, { keepalive }).then(
    () => undefined,
    () => undefined,
  )
}

// A session answer that ends the session for this player: a conflict or an expired cursor.
function endsSession(error: unknown): boolean {
  return error instanceof ApiError && (error.status === 409 || error.status === 410)
}

// The media engine as the player drives it (the browser's, or a test's).
export interface MediaEngine {
  createMediaSource(): MediaSource
  // Gives the element the source; returns how to take it back.
  attach(video: HTMLVideoElement, source: MediaSource): () => void
}

export const browserEngine: MediaEngine = {
  createMediaSource: () => new MediaSource(),
  attach: (video, source) => {
    const url = URL.createObjectURL(source)
    video.src = url
    return () => URL.revokeObjectURL(url)
  },
}

// Whether this browser can play a session at all.
export function sessionsSupported(): boolean {
  return typeof MediaSource !== 'undefined'
}

export interface SessionPlayerHooks {
  // The session cannot go on; the caller plays the HLS stream from this position of the video instead.
  onFallback(position: number): void
  // Where the current generation begins in the video (its media timeline starts at 0).
  onGeneration?(startPosition: number): void
  // The whole video's length, from the session's metadata.
  onDuration?(seconds: number): void
}

function appendTo(buffer: SourceBuffer, bytes: ArrayBuffer): Promise<void> {
  return new Promise((resolve, reject) => {
    const done = () => {
      buffer.removeEventListener('updateend', done)
      buffer.removeEventListener('error', failed)
      resolve()
    }
    const failed = () => {
      buffer.removeEventListener('updateend', done)
      buffer.removeEventListener('error', failed)
      reject(new Error('The segment could not be appended'))
    }
    buffer.addEventListener('updateend', done)
    buffer.addEventListener('error', failed)
    buffer.appendBuffer(bytes)
  })
}

function untilIdle(buffer: SourceBuffer): Promise<void> {
  if (!buffer.updating) return Promise.resolve()
  return new Promise((resolve) => buffer.addEventListener('updateend', () => resolve(), { once: true }))
}

async function fetchSegment(path: string): Promise<ArrayBuffer> {
  const headers: Record<string, string> = {}
  const authorization = authorizationHeader()
  if (authorization) headers.Authorization = authorization
  const response = await fetch(apiUrl(path), { headers })
  if (!response.ok) throw new ApiError(`Request failed with status code ${response.status}`, response.status)
  return response.arrayBuffer()
}

// One open session played into a video element.
export class SessionPlayer {
  readonly sessionId: string
  generation: number
  // Where the current generation begins in the video.
  startPosition: number
  private cursor = -1
  private buffer: SourceBuffer | null = null
  private source: MediaSource | null = null
  private detach: () => void = () => {}
  private closed = false
  private wake: (() => void) | null = null

  constructor(
    opened: OpenSessionResponse,
    startPosition: number,
    private readonly video: HTMLVideoElement,
    private readonly hooks: SessionPlayerHooks,
    private readonly engine: MediaEngine = browserEngine,
    private readonly idlePollMs = IDLE_POLL_MS,
  ) {
    this.sessionId = opened.session_id
    this.generation = opened.generation
    this.startPosition = startPosition
  }

  // The whole video's clock.
  position(): number {
    return this.startPosition + Math.max(0, this.video.currentTime || 0)
  }

  // Attaches the Media Source and follows the session's events until it is closed or falls back.
  async run(): Promise<void> {
    const source = this.engine.createMediaSource()
    this.source = source
    const opened = new Promise<void>((resolve) => source.addEventListener('sourceopen', () => resolve(), { once: true }))
    this.detach = this.engine.attach(this.video, source)
    await opened
    try {
      while (!this.closed) {
        const batch = await apiRequest<EventBatch>(
          'GET',
          sessionPath(this.sessionId, `/events?after=${this.cursor}&limit=${EVENT_BATCH}`),
        )
        if (this.closed) return
        for (const event of batch.events) {
          if (this.closed) return
          if (event.event_sequence <= this.cursor) continue
          await this.handle(event)
          this.cursor = event.event_sequence
        }
        if (typeof batch.next_cursor === 'number' && batch.next_cursor > this.cursor) this.cursor = batch.next_cursor
        if (batch.events.length === 0) await this.idle()
      }
    } catch {
      // A terminal error, a conflict, an expired cursor or anything else the player cannot get past: the HLS
      // stream takes over.
      if (!this.closed) this.fallBack()
    }
  }

  private idle(): Promise<void> {
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.wake = null
        resolve()
      }, this.idlePollMs)
      this.wake = () => {
        clearTimeout(timer)
        this.wake = null
        resolve()
      }
    })
  }

  private async handle(event: SessionEvent): Promise<void> {
    // What an older generation still announces belongs to output the seek made invalid.
    if (event.generation < this.generation) return
    switch (event.type) {
      case 'metadata':
        if (!event.metadata) return
        if (!this.buffer && this.source) this.buffer = this.source.addSourceBuffer(event.metadata.mime_type)
        if (typeof event.metadata.source_duration === 'number') this.hooks.onDuration?.(event.metadata.source_duration)
        return
      case 'init_ready': {
        const init = event.init_segment
        if (!init || init.generation < this.generation) return
        const bytes = await fetchSegment(sessionPath(this.sessionId, `/segments/${init.generation}/${encodeURIComponent(init.filename)}`))
        if (init.generation !== this.generation || this.closed) return
        await this.append(bytes)
        await apiRequest('DELETE', sessionPath(this.sessionId, '/segments/init'), {
          body: { protocol_version: PROTOCOL_VERSION, generation: init.generation },
        })
        return
      }
      case 'segment_ready': {
        const segment = event.segment
        if (!segment || segment.generation < this.generation) return
        const bytes = await fetchSegment(
          sessionPath(this.sessionId, `/segments/${segment.generation}/${encodeURIComponent(segment.filename)}`),
        )
        if (segment.generation !== this.generation || this.closed) return
        await this.append(bytes)
        await apiRequest('DELETE', sessionPath(this.sessionId, '/segments'), {
          body: { protocol_version: PROTOCOL_VERSION, generation: segment.generation, sequence: segment.sequence },
        })
        return
      }
      case 'ended':
        if (this.source?.readyState === 'open' && this.buffer && !this.buffer.updating) this.source.endOfStream()
        return
      case 'terminal_error':
        throw new Error(event.message ?? 'The processing session failed')
      default:
        return
    }
  }

  private async append(bytes: ArrayBuffer): Promise<void> {
    if (!this.buffer) throw new Error('The session announced a segment before its metadata')
    await untilIdle(this.buffer)
    await appendTo(this.buffer, bytes)
  }

  private async command(name: 'pause' | 'resume'): Promise<void> {
    if (this.closed) return
    try {
      await apiRequest('POST', sessionPath(this.sessionId, `/${name}`), {
        body: { protocol_version: PROTOCOL_VERSION, generation: this.generation },
      })
    } catch (error) {
      if (!this.closed && endsSession(error)) this.fallBack()
    }
  }

  pause(): Promise<void> {
    return this.command('pause')
  }

  resume(): Promise<void> {
    return this.command('resume')
  }

  // A seek starts the next generation at `position` seconds of the video; what is buffered goes.
  async seek(position: number): Promise<void> {
    if (this.closed) return
    const expected = this.generation
    const generation = expected + 1
    this.generation = generation
    this.startPosition = position
    this.hooks.onGeneration?.(position)
    try {
      if (this.buffer) {
        await untilIdle(this.buffer)
        if (this.source?.readyState === 'open') this.buffer.abort()
        if (this.buffer.buffered.length > 0) {
          this.buffer.remove(0, Infinity)
          await untilIdle(this.buffer)
        }
      }
      this.video.currentTime = 0
      await apiRequest('POST', sessionPath(this.sessionId, '/seek'), {
        body: { protocol_version: PROTOCOL_VERSION, expected_generation: expected, generation, position },
      })
      this.wake?.()
    } catch {
      if (!this.closed) this.fallBack()
    }
  }

  private fallBack(): void {
    const position = this.position()
    void this.close(false)
    this.hooks.onFallback(position)
  }

  // Ends the session (keepalive when the page is going away). Once only.
  close(keepalive = false): Promise<void> {
    if (this.closed) return Promise.resolve()
    this.closed = true
    this.wake?.()
    this.detach()
    return closeSession(this.sessionId, this.generation, keepalive)
  }
}
