// The two text forms of pairing bytes: keys travel as standard base64 with padding, secrets, challenges,
// fingerprints and signatures as base64url without padding.

function binaryOf(bytes: Uint8Array): string {
  let binary = ''
  for (const byte of bytes) binary += String.fromCharCode(byte)
  return binary
}

export function toBase64(bytes: Uint8Array): string {
  return btoa(binaryOf(bytes))
}

export function toBase64Url(bytes: Uint8Array): string {
  return toBase64(bytes).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')
}

const STANDARD = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/
const URL_SAFE = /^[A-Za-z0-9_-]*$/

// Standard base64 with its padding; anything else (the URL-safe alphabet, missing padding) is null. A text whose
// padding bits are not zero reads differently than it re-encodes, so it is refused too: the servers refuse it.
export function fromBase64(text: string): Uint8Array<ArrayBuffer> | null {
  if (!STANDARD.test(text)) return null
  const bytes = Uint8Array.from(atob(text), (c) => c.charCodeAt(0))
  return toBase64(bytes) === text ? bytes : null
}

// base64url without padding; "=", "+" and "/" are refused, as are non-zero trailing bits.
export function fromBase64Url(text: string): Uint8Array<ArrayBuffer> | null {
  if (!URL_SAFE.test(text) || text.length % 4 === 1) return null
  const standard = text.replace(/-/g, '+').replace(/_/g, '/')
  const padded = standard + '='.repeat((4 - (standard.length % 4)) % 4)
  const bytes = Uint8Array.from(atob(padded), (c) => c.charCodeAt(0))
  return toBase64Url(bytes) === text ? bytes : null
}

export function randomBase64Url(byteCount: number): string {
  return toBase64Url(crypto.getRandomValues(new Uint8Array(byteCount)))
}
