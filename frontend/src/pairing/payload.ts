// The pairing code a desktop shows (its pairing session's answer, as compact JSON), read and checked on the side
// that authorizes it.
export const PAIRING_TYPE = 'quillmarsh-desktop-pairing'
export const PAIRING_VERSION = 1
export const PAIRING_SCOPE = 'local_network_write'

export interface DesktopPairingPayload {
  type: typeof PAIRING_TYPE
  version: typeof PAIRING_VERSION
  sessionId: string
  sessionSecret: string
  displayName: string
  signingPublicKeySpki: string
  encryptionPublicKeySpki: string
  publicKeyFingerprint: string
  callbackPublicKeySpki: string
  callbackUrls: string[]
  expiresAt: number
  requestedScope: typeof PAIRING_SCOPE
}

export const NOT_A_CODE = 'This is not a pairing code: copy the whole code the other desktop shows'
export const WRONG_TYPE = 'This is not a Hollowmere desktop pairing code'
export const WRONG_VERSION = 'This pairing code comes from another version of Hollowmere'
export const WRONG_SCOPE = 'This pairing code asks for access that cannot be granted here'
export const INCOMPLETE = 'This pairing code is incomplete: copy the whole code again'
export const EXPIRED = 'This pairing code has expired; start pairing again on the other desktop'

const TEXT_FIELDS = [
  'sessionId',
  'sessionSecret',
  'displayName',
  'signingPublicKeySpki',
  'encryptionPublicKeySpki',
  'publicKeyFingerprint',
  'callbackPublicKeySpki',
] as const

const HTTP_URL = /^https?:\/\/[^\s/?#]+$/i

export class PayloadError extends Error {
  constructor(message: string) {
    super(message)
    this.name = 'PayloadError'
  }
}

// The payload of a pasted code, or a PayloadError with the text to show. `nowSeconds`: the current Unix time.
export function parsePairingCode(text: string, nowSeconds: number): DesktopPairingPayload {
  let value: unknown
  try {
    value = JSON.parse(text.trim())
  } catch {
    throw new PayloadError(NOT_A_CODE)
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) throw new PayloadError(NOT_A_CODE)
  const record = value as Record<string, unknown>
  if (record.type !== PAIRING_TYPE) throw new PayloadError(WRONG_TYPE)
  if (record.version !== PAIRING_VERSION) throw new PayloadError(WRONG_VERSION)
  if (record.requestedScope !== PAIRING_SCOPE) throw new PayloadError(WRONG_SCOPE)
  for (const field of TEXT_FIELDS) if (typeof record[field] !== 'string' || record[field] === '') throw new PayloadError(INCOMPLETE)
  const urls = record.callbackUrls
  if (!Array.isArray(urls) || urls.length === 0 || !urls.every((url) => typeof url === 'string' && HTTP_URL.test(url)))
    throw new PayloadError(INCOMPLETE)
  if (typeof record.expiresAt !== 'number' || !Number.isSafeInteger(record.expiresAt)) throw new PayloadError(INCOMPLETE)
  if (record.expiresAt <= nowSeconds) throw new PayloadError(EXPIRED)
  return {
    type: PAIRING_TYPE,
    version: PAIRING_VERSION,
    sessionId: record.sessionId as string,
    sessionSecret: record.sessionSecret as string,
    displayName: record.displayName as string,
    signingPublicKeySpki: record.signingPublicKeySpki as string,
    encryptionPublicKeySpki: record.encryptionPublicKeySpki as string,
    publicKeyFingerprint: record.publicKeyFingerprint as string,
    callbackPublicKeySpki: record.callbackPublicKeySpki as string,
    callbackUrls: urls as string[],
    expiresAt: record.expiresAt,
    requestedScope: PAIRING_SCOPE,
  }
}

// "Desk, key AbCdEfGh": how a desktop is named to the user before it is trusted.
export function desktopLabel(payload: Pick<DesktopPairingPayload, 'displayName' | 'publicKeyFingerprint'>): string {
  return `${payload.displayName}, key ${payload.publicKeyFingerprint.slice(0, 8)}`
}
