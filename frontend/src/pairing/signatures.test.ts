import { createPublicKey, generateKeyPairSync, sign as nodeSign, verify as nodeVerify } from 'node:crypto'
import { describe, expect, it } from 'vitest'
import { fromBase64, fromBase64Url, toBase64, toBase64Url } from './base64'
import { callbackMessage, derToRaw, rawToDer, signText, verifySignature } from './signatures'

const P256 = { name: 'ECDSA', namedCurve: 'P-256' } as const

// A P-256 key made by OpenSSL (Node's own crypto), not by WebCrypto: the other side of each check.
function opensslKey() {
  const { privateKey, publicKey } = generateKeyPairSync('ec', { namedCurve: 'prime256v1' })
  const spki = publicKey.export({ type: 'spki', format: 'der' })
  return { privateKey, publicKey, spkiBase64: spki.toString('base64') }
}

const bytes = (...values: number[]) => Uint8Array.from(values)

describe('raw r‖s and DER', () => {
  it('OpenSSL’s DER signatures read as the raw pair WebCrypto verifies, for many signatures', async () => {
    const key = opensslKey()
    const webKey = await crypto.subtle.importKey('spki', fromBase64(key.spkiBase64)!, P256, false, ['verify'])
    // Enough signatures that some r or s has its high bit set or a leading zero byte.
    for (let i = 0; i < 40; i++) {
      const message = new TextEncoder().encode(`challenge ${i}`)
      const der = new Uint8Array(nodeSign('sha256', message, { key: key.privateKey, dsaEncoding: 'der' }))
      const p1363 = new Uint8Array(nodeSign('sha256', message, { key: key.privateKey, dsaEncoding: 'ieee-p1363' }))
      const raw = derToRaw(der)
      expect(raw).toHaveLength(64)
      expect(await crypto.subtle.verify({ name: 'ECDSA', hash: 'SHA-256' }, webKey, raw, message)).toBe(true)
      expect(rawToDer(raw)).toEqual(der)
      expect(nodeVerify('sha256', message, { key: key.publicKey, dsaEncoding: 'der' }, rawToDer(p1363))).toBe(true)
    }
  })

  it('WebCrypto’s raw signatures become DER that OpenSSL verifies', async () => {
    const pair = await crypto.subtle.generateKey(P256, true, ['sign', 'verify'])
    const spki = new Uint8Array(await crypto.subtle.exportKey('spki', pair.publicKey))
    const publicKey = createPublicKey({ key: Buffer.from(spki), format: 'der', type: 'spki' })
    const signature = fromBase64Url(await signText(pair.privateKey, 'a'.repeat(43)))!
    expect(signature).toHaveLength(64)
    expect(nodeVerify('sha256', Buffer.from('a'.repeat(43)), { key: publicKey, dsaEncoding: 'der' }, rawToDer(signature))).toBe(true)
  })

  it.each([
    ['small scalars', [...new Array(31).fill(0), 1, ...new Array(31).fill(0), 2], [0x30, 6, 2, 1, 1, 2, 1, 2]],
    ['high bits set', [0x80, ...new Array(31).fill(0), 0xff, ...new Array(31).fill(1)], null],
  ])('encodes %s minimally', (_, raw, expected) => {
    const der = rawToDer(Uint8Array.from(raw))
    if (expected) expect(Array.from(der)).toEqual(expected)
    else {
      expect(der[2]).toBe(2)
      expect(der[3]).toBe(33)
      expect(der[4]).toBe(0)
    }
    expect(Array.from(derToRaw(der))).toEqual(raw)
  })

  it.each([
    ['a raw signature', new Uint8Array(64).fill(7)],
    ['a wrong outer length', bytes(0x30, 7, 2, 1, 1, 2, 1, 2)],
    ['a missing second integer', bytes(0x30, 3, 2, 1, 1)],
    ['a negative integer', bytes(0x30, 6, 2, 1, 0x81, 2, 1, 2)],
    ['a needless leading zero', bytes(0x30, 7, 2, 2, 0, 1, 2, 1, 2)],
    ['a scalar of 33 bytes', bytes(0x30, 40, 2, 34, 0, 0x80, ...new Array(32).fill(1), 2, 2, 0, 0x80).slice(0, 42)],
    ['an empty integer', bytes(0x30, 5, 2, 0, 2, 1, 2)],
    ['trailing bytes', bytes(0x30, 6, 2, 1, 1, 2, 1, 2, 0)],
  ])('refuses %s as DER', (_, der) => {
    expect(() => derToRaw(der)).toThrow('Not a DER-encoded P-256 signature')
  })

  it('refuses a raw pair of another length', () => {
    expect(() => rawToDer(new Uint8Array(63))).toThrow()
  })
})

describe('the callback signature', () => {
  const id = '8c1f3a52-5d0e-4c55-9c59-3b1f1d2a4e61'
  const fingerprint = 'f'.repeat(43)
  const challenge = 'c'.repeat(43)

  it('is the message of zero-separated parts', () => {
    const message = new TextDecoder().decode(callbackMessage(id, fingerprint, challenge, 1_800_000_120))
    expect(message).toBe(`quillmarsh-callback-v1\0${id}\0${fingerprint}\0${challenge}\x001800000120`)
  })

  it('verifies OpenSSL’s signature of the message, and nothing else', async () => {
    const key = opensslKey()
    const message = callbackMessage(id, fingerprint, challenge, 1_800_000_120)
    const signature = toBase64Url(new Uint8Array(nodeSign('sha256', message, { key: key.privateKey, dsaEncoding: 'ieee-p1363' })))
    expect(signature).toHaveLength(86)
    expect(await verifySignature(key.spkiBase64, message, signature)).toBe(true)
    const otherExpiry = callbackMessage(id, fingerprint, challenge, 1_800_000_121)
    expect(await verifySignature(key.spkiBase64, otherExpiry, signature)).toBe(false)
    expect(await verifySignature(opensslKey().spkiBase64, message, signature)).toBe(false)
    const der = toBase64Url(new Uint8Array(nodeSign('sha256', message, { key: key.privateKey, dsaEncoding: 'der' })))
    expect(await verifySignature(key.spkiBase64, message, der)).toBe(false)
    expect(await verifySignature(key.spkiBase64, message, `${signature}=`)).toBe(false)
    expect(await verifySignature('not a key', message, signature)).toBe(false)
  })
})

describe('base64 forms', () => {
  it.each([
    ['AA==', [0]],
    ['AAE=', [0, 1]],
    ['+/8=', [0xfb, 0xff]],
  ])('reads standard %s', (text, values) => {
    expect(Array.from(fromBase64(text)!)).toEqual(values)
    expect(toBase64(Uint8Array.from(values))).toBe(text)
  })

  it.each(['AA', 'AB==', 'AA=', '-_8=', 'A A=', 'AAAAA'])('refuses %j as standard base64', (text) => {
    expect(fromBase64(text)).toBeNull()
  })

  it.each(['AA=', '+/8', 'AB', 'A'])('refuses %j as base64url', (text) => {
    expect(fromBase64Url(text)).toBeNull()
  })

  it('reads base64url without padding', () => {
    expect(Array.from(fromBase64Url('-_8')!)).toEqual([0xfb, 0xff])
    expect(toBase64Url(bytes(0xfb, 0xff))).toBe('-_8')
  })
})
