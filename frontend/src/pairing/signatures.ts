// ECDSA P-256 signatures as the pairing routes carry them: the raw 64-byte r‖s pair (what WebCrypto signs and
// verifies), base64url without padding. Other tools write the DER form; both directions are here.
import { fromBase64, fromBase64Url, toBase64Url } from './base64'

export const SCALAR_BYTES = 32
export const RAW_SIGNATURE_BYTES = 2 * SCALAR_BYTES

const ECDSA_P256 = { name: 'ECDSA', namedCurve: 'P-256' } as const
const SIGN_P256 = { name: 'ECDSA', hash: 'SHA-256' } as const

function derInteger(scalar: Uint8Array): Uint8Array<ArrayBuffer> {
  let start = 0
  while (start < scalar.length - 1 && scalar[start] === 0) start++
  const body = scalar.slice(start)
  // A set high bit would read as a negative number: a zero byte goes in front.
  const value = body[0]! & 0x80 ? Uint8Array.of(0, ...body) : body
  return Uint8Array.of(0x02, value.length, ...value)
}

export function rawToDer(raw: Uint8Array): Uint8Array<ArrayBuffer> {
  if (raw.length !== RAW_SIGNATURE_BYTES) throw new Error('A raw signature has 64 bytes')
  const r = derInteger(raw.slice(0, SCALAR_BYTES))
  const s = derInteger(raw.slice(SCALAR_BYTES))
  return Uint8Array.of(0x30, r.length + s.length, ...r, ...s)
}

// The DER SEQUENCE of two INTEGERs back to r‖s; anything else, or a scalar that does not fit 32 bytes, throws.
export function derToRaw(der: Uint8Array): Uint8Array<ArrayBuffer> {
  const fail = () => new Error('Not a DER-encoded P-256 signature')
  if (der.length < 8 || der[0] !== 0x30 || der[1] !== der.length - 2) throw fail()
  const raw = new Uint8Array(RAW_SIGNATURE_BYTES)
  let at = 2
  for (const offset of [0, SCALAR_BYTES]) {
    if (der[at] !== 0x02) throw fail()
    const length = der[at + 1]!
    const body = der.slice(at + 2, at + 2 + length)
    if (length === 0 || body.length !== length) throw fail()
    // Minimal encoding: a leading zero only in front of a set high bit.
    if (length > 1 && body[0] === 0 && !(body[1]! & 0x80)) throw fail()
    if (body[0]! & 0x80) throw fail()
    const digits = body[0] === 0 ? body.slice(1) : body
    if (digits.length > SCALAR_BYTES) throw fail()
    raw.set(digits, offset + SCALAR_BYTES - digits.length)
    at += 2 + length
  }
  if (at !== der.length) throw fail()
  return raw
}

// What a desktop's pairing session signs to show that the address answering really holds it: "quillmarsh-callback-v1",
// then the session id, the key fingerprint, the challenge and the expiry in decimal, each after a zero byte.
export function callbackMessage(sessionId: string, fingerprint: string, challenge: string, expiresAt: number): Uint8Array<ArrayBuffer> {
  const text = ['quillmarsh-callback-v1', sessionId, fingerprint, challenge, String(expiresAt)].join('\0')
  return new TextEncoder().encode(text)
}

// Whether `signature` (raw r‖s, base64url) is the P-256 key's signature over `message`; the key is a standard
// base64 SubjectPublicKeyInfo. A key or signature that does not read answers false.
export async function verifySignature(spkiBase64: string, message: Uint8Array<ArrayBuffer>, signature: string): Promise<boolean> {
  const spki = fromBase64(spkiBase64)
  const raw = fromBase64Url(signature)
  if (spki === null || raw === null || raw.length !== RAW_SIGNATURE_BYTES) return false
  try {
    const key = await crypto.subtle.importKey('spki', spki, ECDSA_P256, false, ['verify'])
    return await crypto.subtle.verify(SIGN_P256, key, raw, message)
  } catch {
    return false
  }
}

// The signing key's proof of possession over a text (the grant's challenge): raw r‖s, base64url.
export async function signText(privateKey: CryptoKey, text: string): Promise<string> {
  const signature = await crypto.subtle.sign(SIGN_P256, privateKey, new TextEncoder().encode(text))
  return toBase64Url(new Uint8Array(signature))
}
