// The sealed delivery a server drops into a desktop's pairing session: a fresh AES-256-GCM key wrapped with
// RSA-OAEP (SHA-256) under the desktop's encryption key, and the grant encrypted with it. Only the desktop that
// showed the pairing code can open it; the session that carries it never can.
import { fromBase64, fromBase64Url, toBase64Url } from './base64'

export const ENVELOPE_VERSION = 1
export const ENVELOPE_ALG = 'RSA-OAEP-256+A256GCM'
const IV_BYTES = 12

export const RSA_OAEP_256 = { name: 'RSA-OAEP', hash: 'SHA-256' } as const

// What a delivery tells the desktop: where and how to exchange the grant.
export interface GrantDelivery {
  serverId: string
  serverName: string
  serverUrls: string[]
  grantId: string
  grantSecret: string
  challenge: string
  expiresAt: number
}

export class EnvelopeError extends Error {
  constructor(message: string) {
    super(message)
    this.name = 'EnvelopeError'
  }
}

export async function importEncryptionKey(spkiBase64: string): Promise<CryptoKey> {
  const spki = fromBase64(spkiBase64)
  if (spki === null) throw new EnvelopeError('The desktop’s encryption key does not read')
  try {
    return await crypto.subtle.importKey('spki', spki, RSA_OAEP_256, false, ['encrypt'])
  } catch {
    throw new EnvelopeError('The desktop’s encryption key does not read')
  }
}

// The compact JSON text {"v","alg","key","iv","data"} sealing `delivery` for the RSA public key.
export async function sealEnvelope(recipient: CryptoKey, delivery: GrantDelivery): Promise<string> {
  const aesKey = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, true, ['encrypt'])
  const rawKey = new Uint8Array(await crypto.subtle.exportKey('raw', aesKey))
  const iv = crypto.getRandomValues(new Uint8Array(IV_BYTES))
  const plain = new TextEncoder().encode(
    JSON.stringify({
      serverId: delivery.serverId,
      serverName: delivery.serverName,
      serverUrls: delivery.serverUrls,
      grantId: delivery.grantId,
      grantSecret: delivery.grantSecret,
      challenge: delivery.challenge,
      expiresAt: delivery.expiresAt,
    }),
  )
  const data = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, aesKey, plain))
  const wrapped = new Uint8Array(await crypto.subtle.encrypt(RSA_OAEP_256, recipient, rawKey))
  rawKey.fill(0)
  return JSON.stringify({ v: ENVELOPE_VERSION, alg: ENVELOPE_ALG, key: toBase64Url(wrapped), iv: toBase64Url(iv), data: toBase64Url(data) })
}

const text = (value: unknown): value is string => typeof value === 'string' && value !== ''

function readDelivery(value: unknown): GrantDelivery {
  const record = (value && typeof value === 'object' ? value : {}) as Record<string, unknown>
  const urls = record.serverUrls
  if (
    !text(record.serverId) ||
    typeof record.serverName !== 'string' ||
    !Array.isArray(urls) ||
    urls.length === 0 ||
    !urls.every(text) ||
    !text(record.grantId) ||
    !text(record.grantSecret) ||
    !text(record.challenge) ||
    typeof record.expiresAt !== 'number' ||
    !Number.isSafeInteger(record.expiresAt)
  )
    throw new EnvelopeError('The delivered pairing grant is incomplete')
  return {
    serverId: record.serverId,
    serverName: record.serverName,
    serverUrls: urls,
    grantId: record.grantId,
    grantSecret: record.grantSecret,
    challenge: record.challenge,
    expiresAt: record.expiresAt,
  }
}

// Opens a delivery with the desktop's RSA private key; a text in another form, or one sealed for another key,
// throws an EnvelopeError.
export async function openEnvelope(privateKey: CryptoKey, sealed: string): Promise<GrantDelivery> {
  let envelope: Record<string, unknown>
  try {
    envelope = JSON.parse(sealed) as Record<string, unknown>
  } catch {
    throw new EnvelopeError('The delivery is not a sealed pairing grant')
  }
  if (!envelope || typeof envelope !== 'object' || envelope.v !== ENVELOPE_VERSION || envelope.alg !== ENVELOPE_ALG)
    throw new EnvelopeError('The delivery is not a sealed pairing grant')
  const part = (name: string) => (typeof envelope[name] === 'string' ? fromBase64Url(envelope[name]) : null)
  const wrapped = part('key')
  const iv = part('iv')
  const data = part('data')
  if (wrapped === null || iv === null || iv.length !== IV_BYTES || data === null)
    throw new EnvelopeError('The delivery is not a sealed pairing grant')
  let plain: ArrayBuffer
  try {
    const rawKey = new Uint8Array(await crypto.subtle.decrypt(RSA_OAEP_256, privateKey, wrapped))
    const aesKey = await crypto.subtle.importKey('raw', rawKey, { name: 'AES-GCM' }, false, ['decrypt'])
    rawKey.fill(0)
    plain = await crypto.subtle.decrypt({ name: 'AES-GCM', iv }, aesKey, data)
  } catch {
    throw new EnvelopeError('The delivery was not sealed for this computer’s keys')
  }
  let value: unknown
  try {
    value = JSON.parse(new TextDecoder().decode(plain))
  } catch {
    throw new EnvelopeError('The delivered pairing grant is incomplete')
  }
  return readDelivery(value)
}
