// The one HTTP client of the page: every API request goes through apiRequest.
import { BROWSER_TARGET, type ApiTarget } from './base'

export const DEFAULT_TIMEOUT_MS = 120_000
export const HEALTH_TIMEOUT_MS = 2_000

let target: ApiTarget = BROWSER_TARGET
// Supplies the Authorization header value of each request (a remote server's credentials), or null.
let authorization: () => string | null = () => null

export function configureApi(next: ApiTarget): void {
  target = next
}

export function apiTarget(): ApiTarget {
  return target
}

export function setAuthorizationProvider(provider: () => string | null): void {
  authorization = provider
}

// The Authorization header value the page's own requests carry, or null; for loaders that make their own
// requests (the stream player).
export function authorizationHeader(): string | null {
  return authorization()
}

export function apiUrl(path: string): string {
  return target.base + (path.startsWith('/') ? path : `/${path}`)
}

// "?a=1&b=x" of the values that are set (neither null nor undefined), in the order given; "" when none is.
export function queryString(values: Record<string, string | number | boolean | null | undefined>): string {
  const params = new URLSearchParams()
  for (const [key, value] of Object.entries(values)) if (value !== null && value !== undefined) params.set(key, String(value))
  const text = params.toString()
  return text === '' ? '' : `?${text}`
}

const ABSOLUTE_URL = /^[a-z][a-z0-9+.-]*:|^\/\//i

// A media URL as the server returned it (a path or an absolute URL), made usable from the page.
export function mediaUrl(pathOrUrl: string): string {
  if (ABSOLUTE_URL.test(pathOrUrl) || target.mediaOrigin === null) return pathOrUrl
  return target.mediaOrigin + (pathOrUrl.startsWith('/') ? pathOrUrl : `/${pathOrUrl}`)
}

export class ApiError extends Error {
  // The HTTP status, or null when no answer arrived.
  readonly status: number | null
  // The refusal's body as it arrived (parsed JSON, text, or null), for views that show another member of it.
  readonly body: unknown

  constructor(message: string, status: number | null, body: unknown = null) {
    super(message)
    this.name = 'ApiError'
    this.status = status
    this.body = body
  }
}

// The text for the user of a failed request: the body's `detail`, else its `error`, else the transport's message.
export function errorText(body: unknown, transportMessage: string): string {
  if (body && typeof body === 'object') {
    for (const key of ['detail', 'error'] as const) {
      const value = (body as Record<string, unknown>)[key]
      if (typeof value === 'string' && value !== '') return value
    }
  }
  return transportMessage
}

export interface RequestOptions {
  body?: unknown
  // null: no time-out (add-on installs and updates).
  timeoutMs?: number | null
  signal?: AbortSignal
  // Lets the request outlive the page (a stop sent as the page goes away).
  keepalive?: boolean
  // A refusal in plain text is the program's own words (its JSON body reader's 415, 400 and 422): shown as they are.
  plainTextErrors?: boolean
}

// Told whenever a request gets no answer at all (the server may have gone away).
const transportFailureListeners = new Set<() => void>()

export function onTransportFailure(listener: () => void): () => void {
  transportFailureListeners.add(listener)
  return () => transportFailureListeners.delete(listener)
}

// Told of every 401 answer (a remote server that no longer accepts the token the relay sends).
const unauthorizedListeners = new Set<() => void>()

export function onUnauthorized(listener: () => void): () => void {
  unauthorizedListeners.add(listener)
  return () => unauthorizedListeners.delete(listener)
}

// fetch with a time-out; a transport failure or time-out becomes an ApiError without a status.
async function fetchWithTimeout(url: string, init: RequestInit, timeoutMs: number | null): Promise<Response> {
  const controller = new AbortController()
  const outer = init.signal
  const onOuterAbort = () => controller.abort(outer?.reason)
  outer?.addEventListener('abort', onOuterAbort)
  let timedOut = false
  const timer =
    timeoutMs === null
      ? undefined
      : setTimeout(() => {
          timedOut = true
          controller.abort()
        }, timeoutMs)
  try {
    return await fetch(url, { ...init, signal: controller.signal })
  } catch (error) {
    if (outer?.aborted) throw error
    for (const listener of [...transportFailureListeners]) listener()
    if (timedOut) throw new ApiError(`timeout of ${timeoutMs}ms exceeded`, null)
    throw new ApiError(error instanceof Error ? error.message : String(error), null)
  } finally {
    clearTimeout(timer)
    outer?.removeEventListener('abort', onOuterAbort)
  }
}

async function readBody(response: Response): Promise<unknown> {
  const text = await response.text()
  if (text === '') return null
  try {
    return JSON.parse(text)
  } catch {
    return text
  }
}

export async function apiRequest<T>(method: string, path: string, options: RequestOptions = {}): Promise<T> {
  const headers: Record<string, string> = { Accept: 'application/json' }
  const auth = authorization()
  if (auth) headers.Authorization = auth
  let body: BodyInit | undefined
  if (options.body !== undefined) {
    headers['Content-Type'] = 'application/json'
    body = JSON.stringify(options.body)
  }
  const response = await fetchWithTimeout(
    apiUrl(path),
    { method, headers, body, signal: options.signal, keepalive: options.keepalive },
    options.timeoutMs === undefined ? DEFAULT_TIMEOUT_MS : options.timeoutMs,
  )
  const answer = await readBody(response)
  if (response.status === 401) for (const listener of [...unauthorizedListeners]) listener()
  if (!response.ok) {
    const plain = options.plainTextErrors && typeof answer === 'string' && answer.trim() !== '' ? answer.trim() : null
    throw new ApiError(plain ?? errorText(answer, `Request failed with status code ${response.status}`), response.status, answer)
  }
  return answer as T
}

// Why a media URL (a file the page showed) does not load: the server's text, or null when it answers.
// Asks for one byte only, so a large video is not fetched a second time; an empty file has no first
// byte, so the server rightly refuses that range (416 with "bytes */0"): that file is simply empty.
export async function mediaErrorText(url: string): Promise<string | null> {
  const headers: Record<string, string> = { Range: 'bytes=0-0' }
  const auth = authorization()
  if (auth) headers.Authorization = auth
  try {
    const response = await fetchWithTimeout(url, { method: 'GET', headers }, DEFAULT_TIMEOUT_MS)
    if (response.ok) return null
    if (response.status === 416 && response.headers.get('Content-Range') === 'bytes */0') return 'This file is empty'
    return errorText(await readBody(response), `Request failed with status code ${response.status}`)
  } catch (error) {
    return error instanceof Error ? error.message : String(error)
  }
}

// GET /health at the server root (outside the API base); resolves when the server answers ready.
export async function checkServerHealth(serverRoot = ''): Promise<void> {
  const response = await fetchWithTimeout(`${serverRoot}/health`, { method: 'GET' }, HEALTH_TIMEOUT_MS)
  if (!response.ok) throw new ApiError(`Request failed with status code ${response.status}`, response.status)
}
