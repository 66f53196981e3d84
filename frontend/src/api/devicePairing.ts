// Device-pairing requests: this computer's own pairing sessions (loopback, at the port the program reports), the
// selected server's grants, and the other desktop's or server's pairing routes, which only the program can reach
// from inside the desktop window (the shell's HTTP fetch).
import type { DesktopPairingPayload } from '../pairing/payload'
import { backendGetPort } from '../shell/commands'
import { PAIRING_TIMEOUT_MS, shellFetchJson } from '../shell/http'
import { apiRequest, apiUrl, authorizationHeader, errorText } from './client'

export const SECRET_HEADER = 'X-QuillMarsh-Pairing-Secret'

export class PairingRequestError extends Error {
  // null: no answer arrived.
  readonly status: number | null

  constructor(message: string, status: number | null) {
    super(message)
    this.name = 'PairingRequestError'
    this.status = status
  }
}

export interface PairingAnswer {
  status: number
  body: unknown
}

export type PairingTransport = (method: string, url: string, body?: unknown, headers?: Record<string, string>) => Promise<PairingAnswer>

const LOOPBACK = /^https?:\/\/(127\.\d+\.\d+\.\d+|localhost|\[::1\])(:\d+)?(\/|$)/i

export const isLoopback = (url: string) => LOOPBACK.test(url)

async function readBody(response: Response): Promise<unknown> {
  const text = await response.text()
  if (text === '') return null
  try {
    return JSON.parse(text)
  } catch {
    return text
  }
}

// The web view's own fetch, with the pairing time-out.
export const pageTransport: PairingTransport = async (method, url, body, headers = {}) => {
  const controller = new AbortController()
  const timer = setTimeout(() => controller.abort(), PAIRING_TIMEOUT_MS)
  try {
    const response = await fetch(url, {
      method,
      headers: { Accept: 'application/json', ...(body === undefined ? {} : { 'Content-Type': 'application/json' }), ...headers },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: controller.signal,
    })
    return { status: response.status, body: await readBody(response) }
  } catch (error) {
    if (controller.signal.aborted) throw new PairingRequestError(`timeout of ${PAIRING_TIMEOUT_MS}ms exceeded`, null)
    throw new PairingRequestError(error instanceof Error ? error.message : String(error), null)
  } finally {
    clearTimeout(timer)
  }
}

// Inside the desktop window other machines are asked through the program; loopback addresses by the page itself.
export const desktopTransport: PairingTransport = async (method, url, body, headers) => {
  if (isLoopback(url)) return pageTransport(method, url, body, headers)
  try {
    const answer = await shellFetchJson(method, url, body)
    return { status: answer.status, body: answer.body }
  } catch (error) {
    throw new PairingRequestError(error instanceof Error ? error.message : String(error), null)
  }
}

export function transportFor(inShell: boolean): PairingTransport {
  return inShell ? desktopTransport : pageTransport
}

// The body of a 2xx answer; otherwise the refusal's `detail` or `error`, else "Server returned <status>".
async function call<T>(transport: PairingTransport, method: string, url: string, body?: unknown, headers?: Record<string, string>): Promise<T> {
  const answer = await transport(method, url, body, headers)
  if (answer.status < 200 || answer.status >= 300)
    throw new PairingRequestError(errorText(answer.body, `Server returned ${answer.status}`), answer.status)
  return answer.body as T
}

const trimSlash = (url: string) => url.replace(/\/+$/, '')

// ---- This computer's pairing sessions (the desktop side)

// The base of this computer's own pairing routes: in the desktop window the loopback server at the port the
// program reports, in a browser the page's own server.
export async function localPairingBase(inShell: boolean): Promise<string> {
  if (!inShell) return '/api/device-pairing'
  return `http://127.0.0.1:${await backendGetPort()}/api/device-pairing`
}

export interface CreateSessionRequest {
  displayName: string
  signingPublicKeySpki: string
  encryptionPublicKeySpki: string
  publicKeyFingerprint: string
}

export interface PollAnswer {
  status: 'waiting' | 'authorized'
  displayName: string
  publicKeyFingerprint: string
  expiresAt: number
  deliveries: { serverId: string; encryptedPayload: string }[]
}

export const createDesktopSession = (base: string, request: CreateSessionRequest) =>
  call<DesktopPairingPayload>(pageTransport, 'POST', `${base}/desktop-sessions`, request)

export const pollDesktopSession = (base: string, id: string, secret: string) =>
  call<PollAnswer>(pageTransport, 'GET', `${base}/desktop-sessions/${encodeURIComponent(id)}`, undefined, { [SECRET_HEADER]: secret })

export const cancelDesktopSession = (base: string, id: string, secret: string) =>
  call<unknown>(pageTransport, 'DELETE', `${base}/desktop-sessions/${encodeURIComponent(id)}`, undefined, { [SECRET_HEADER]: secret })

export interface ExchangeAnswer {
  success?: unknown
  token?: unknown
  deviceId?: unknown
  serverId?: unknown
  serverName?: unknown
}

export const exchangeGrant = (transport: PairingTransport, serverUrl: string, body: { grantId: string; grantSecret: string; signature: string }) =>
  call<ExchangeAnswer | null>(transport, 'POST', `${trimSlash(serverUrl)}/api/device-pairing/exchange`, body)

// ---- The other desktop's session (the authorizing side)

export interface VerifyAnswer {
  sessionId: string
  publicKeyFingerprint: string
  expiresAt: number
  callbackChallenge: string
  callbackSignature: string
}

export const verifyDesktopCallback = (
  transport: PairingTransport,
  callbackUrl: string,
  sessionId: string,
  body: { sessionSecret: string; callbackChallenge: string; publicKeyFingerprint: string },
) => call<VerifyAnswer | null>(transport, 'POST', `${trimSlash(callbackUrl)}/api/device-pairing/desktop-sessions/${encodeURIComponent(sessionId)}/verify`, body)

export const deliverToDesktop = (
  transport: PairingTransport,
  callbackUrl: string,
  sessionId: string,
  body: { sessionSecret: string; encryptedPayload: string; serverId: string },
) => call<unknown>(transport, 'POST', `${trimSlash(callbackUrl)}/api/device-pairing/desktop-sessions/${encodeURIComponent(sessionId)}/deliver`, body)

// ---- The selected server (this computer's, or another through the program's relay)

export interface IssueGrantRequest {
  displayName: string
  desktopSessionId: string
  requestedScope: string
  signingPublicKeySpki: string
  publicKeyFingerprint: string
  encryptionPublicKeySpki: string
}

export interface GrantAnswer {
  serverId: string
  serverName: string
  grantId: string
  grantSecret: string
  challenge: string
  expiresAt: number
}

// A writing account's login token on the selected server.
export async function signInForGrant(username: string, password: string): Promise<string> {
  const answer = await apiRequest<{ token?: unknown } | null>('POST', '/users/login', { body: { username, password }, timeoutMs: PAIRING_TIMEOUT_MS })
  const token = answer?.token
  if (typeof token !== 'string' || token === '') throw new PairingRequestError('The server did not sign the account in', null)
  return token
}

// POST /device-pairing/grants on the selected server. `token`: the account's login token; null with a remote
// server selected, whose relay carries this window's own credential there.
export async function issueGrant(request: IssueGrantRequest, token: string | null): Promise<GrantAnswer> {
  const auth = token === null ? authorizationHeader() : `Bearer ${token}`
  const answer = await call<Partial<GrantAnswer> | null>(pageTransport, 'POST', apiUrl('/device-pairing/grants'), request, auth ? { Authorization: auth } : {})
  if (
    !answer ||
    typeof answer.serverId !== 'string' ||
    answer.serverId === '' ||
    typeof answer.grantId !== 'string' ||
    typeof answer.grantSecret !== 'string' ||
    typeof answer.challenge !== 'string' ||
    typeof answer.expiresAt !== 'number'
  )
    throw new PairingRequestError('The server did not issue a pairing grant', null)
  return { ...answer, serverName: typeof answer.serverName === 'string' ? answer.serverName : '' } as GrantAnswer
}

// The selected server's advertised addresses, local network first; empty when it has none (or no such route).
export async function advertisedServerUrls(): Promise<string[]> {
  try {
    const body = await apiRequest<Record<string, unknown> | null>('GET', '/network/addresses', { timeoutMs: PAIRING_TIMEOUT_MS })
    return ['local_url', 'tailscale_url']
      .map((key) => body?.[key])
      .filter((value): value is string => typeof value === 'string' && value !== '')
  } catch {
    return []
  }
}
