// Test-only: the program's HTTP API and event stream as the page sees them, answered from tables in the
// test. Every test starts with a server that has an empty library (test-setup.ts).
import { vi } from 'vitest'

export interface FakeRequest {
  method: string
  path: string
  query: URLSearchParams
  headers: Record<string, string>
  body: unknown
}

// A body to answer as JSON with status 200, or a whole Response.
type Handler = (request: FakeRequest) => unknown

const EMPTY_ANSWERS: Record<string, Handler> = {
  'GET /health': () => ({ status: 'healthy' }),
  'GET /api/images': (request) => ({
    images: [],
    page: Number(request.query.get('page') ?? 1),
    per_page: Number(request.query.get('per_page') ?? 50),
    total: 0,
    total_pages: 0,
  }),
  'GET /api/directories': () => ({ directories: [] }),
  'GET /api/library/queue': () => ({ by_status: {}, pending_by_type: {}, recent_failures: [] }),
  'GET /api/library/queue/tasks': () => ({ tasks: [], total: 0 }),
  'GET /api/library/queue/paused': () => ({ paused: false }),
  'GET /api/settings/family-mode': () => ({ auto_lock_on_start: true, enabled: false, has_pin: false, is_locked: false }),
  'GET /api/libraries': () => ({ libraries: [] }),
  'GET /api/music/tracks': (request) => ({
    tracks: [],
    page: Number(request.query.get('page') ?? 1),
    per_page: Number(request.query.get('per_page') ?? 48),
    total: 0,
  }),
  'GET /api/music/albums': (request) => ({
    albums: [],
    page: Number(request.query.get('page') ?? 1),
    per_page: Number(request.query.get('per_page') ?? 48),
    total: 0,
  }),
  'GET /api/music/facets': () => ({ albums: [], artists: [], folders: [], genres: [], years: [] }),
  'GET /api/music/collections': () => ({ collections: [] }),
  'GET /api/watch-history/continue-watching': () => ({ items: [], total: 0 }),
  // Nothing saved yet for any video; saves are kept nowhere.
  'GET /api/watch-history/*': (request) => ({
    image_id: Number(request.path.split('/').at(-1)),
    library_id: request.query.get('library_id') ?? '',
    directory_id: Number(request.query.get('directory_id') ?? 0),
    playback_position: 0,
    duration: 0,
    progress: 0,
    completed: false,
    last_watched: null,
  }),
  'POST /api/watch-history/*': (request) => {
    const body = request.body as { playback_position: number; duration: number }
    const progress = body.duration > 0 ? body.playback_position / body.duration : 0
    return { image_id: Number(request.path.split('/').at(-1)), ...body, progress, completed: progress >= 0.9 }
  },
}

export function jsonAnswer(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } })
}

export interface FakeServer {
  requests: FakeRequest[]
  // Replaces (or adds) the answers of "METHOD /path" keys; a path may end in /* to match below it.
  answer(handlers: Record<string, Handler>): void
  requestsTo(method: string, path: string): FakeRequest[]
}

// The page passes headers as a plain object; jsdom's Headers would drop some of them (Range).
function headersOf(init: RequestInit | undefined): Record<string, string> {
  const headers: Record<string, string> = {}
  for (const [name, value] of Object.entries((init?.headers ?? {}) as Record<string, string>))
    headers[name.toLowerCase()] = value
  return headers
}

export function installFakeServer(): FakeServer {
  const handlers: Record<string, Handler> = { ...EMPTY_ANSWERS }
  const requests: FakeRequest[] = []
  const find = (method: string, path: string): Handler | undefined => {
    if (handlers[`${method} ${path}`]) return handlers[`${method} ${path}`]
    const wildcard = Object.keys(handlers)
      .filter((key) => key.endsWith('/*') && `${method} ${path}`.startsWith(key.slice(0, -1)))
      .sort((a, b) => b.length - a.length)[0]
    return wildcard ? handlers[wildcard] : undefined
  }
  vi.stubGlobal(
    'fetch',
    vi.fn(async (input: string | URL, init?: RequestInit) => {
      const url = new URL(String(input), 'http://page.test')
      const request: FakeRequest = {
        method: init?.method ?? 'GET',
        path: url.pathname,
        query: url.searchParams,
        headers: headersOf(init),
        body: typeof init?.body === 'string' ? JSON.parse(init.body) : undefined,
      }
      requests.push(request)
      const handler = find(request.method, request.path)
      if (!handler) return jsonAnswer(404, { detail: 'Not Found' })
      // A handler may answer later (a promise) to hold a request open; the request's signal ends the wait, as it
      // ends a real fetch.
      const answered = Promise.resolve(handler(request))
      const signal = init?.signal
      const result = signal
        ? await new Promise<unknown>((resolve, reject) => {
            const abort = () => reject(new DOMException('The operation was aborted.', 'AbortError'))
            if (signal.aborted) abort()
            signal.addEventListener('abort', abort, { once: true })
            answered.then(resolve, reject).finally(() => signal.removeEventListener('abort', abort))
          })
        : await answered
      return result instanceof Response ? result : jsonAnswer(200, result)
    }),
  )
  return {
    requests,
    answer(more) {
      Object.assign(handlers, more)
    },
    requestsTo(method, path) {
      return requests.filter((request) => request.method === method && request.path === path)
    },
  }
}

// The browser's EventSource, driven by the test.
export class FakeEventSource {
  static instances: FakeEventSource[] = []
  onmessage: ((event: MessageEvent<string>) => void) | null = null
  onopen: ((event: Event) => void) | null = null
  closed = false

  constructor(readonly url: string) {
    FakeEventSource.instances.push(this)
  }

  close() {
    this.closed = true
  }

  // Every open stream (re)connects.
  static open() {
    for (const source of FakeEventSource.instances) if (!source.closed) source.onopen?.(new Event('open'))
  }

  // Delivers one envelope to every open stream.
  static emit(type: string, data: unknown) {
    const text = JSON.stringify({ data, timestamp: new Date().toISOString(), type })
    for (const source of FakeEventSource.instances)
      if (!source.closed) source.onmessage?.(new MessageEvent('message', { data: text }))
  }
}

let current: FakeServer | null = null

// The fake server of the running test.
export function fakeServer(): FakeServer {
  if (!current) throw new Error('No fake server is installed')
  return current
}

// Called before every test (test-setup.ts).
export function startFakeBackend(): void {
  FakeEventSource.instances = []
  vi.stubGlobal('EventSource', FakeEventSource)
  current = installFakeServer()
}
