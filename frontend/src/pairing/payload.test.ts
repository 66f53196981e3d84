import { describe, expect, it } from 'vitest'
import {
  desktopLabel,
  EXPIRED,
  INCOMPLETE,
  NOT_A_CODE,
  parsePairingCode,
  WRONG_SCOPE,
  WRONG_TYPE,
  WRONG_VERSION,
} from './payload'

const NOW = 1_800_000_000

const GOOD = {
  type: 'quillmarsh-desktop-pairing',
  version: 1,
  sessionId: '8c1f3a52-5d0e-4c55-9c59-3b1f1d2a4e61',
  sessionSecret: 'S'.repeat(43),
  displayName: 'Study desktop',
  signingPublicKeySpki: 'c2lnbmluZw==',
  encryptionPublicKeySpki: 'ZW5jcnlwdGlvbg==',
  publicKeyFingerprint: 'AbCdEfGhIj' + 'k'.repeat(33),
  callbackPublicKeySpki: 'Y2FsbGJhY2s=',
  callbackUrls: ['http://10.1.2.3:8790', 'http://127.0.0.1:8790'],
  expiresAt: NOW + 120,
  requestedScope: 'local_network_write',
}

const code = (change: Record<string, unknown>) => JSON.stringify({ ...GOOD, ...change })
const without = (key: keyof typeof GOOD) => {
  const copy: Record<string, unknown> = { ...GOOD }
  delete copy[key]
  return JSON.stringify(copy)
}

describe('parsePairingCode', () => {
  it('reads a whole code, blanks around it included', () => {
    const payload = parsePairingCode(`  ${JSON.stringify(GOOD)}\n`, NOW)
    expect(payload).toEqual(GOOD)
    expect(desktopLabel(payload)).toBe('Study desktop, key AbCdEfGh')
  })

  it.each([
    ['not JSON', 'quillmarsh-desktop-pairing', NOT_A_CODE],
    ['a cut-off code', JSON.stringify(GOOD).slice(0, 80), NOT_A_CODE],
    ['an array', '[1,2]', NOT_A_CODE],
    ['null', 'null', NOT_A_CODE],
    ['the phone QR payload', code({ type: 'quillmarsh', version: 2 }), WRONG_TYPE],
    ['no type', without('type'), WRONG_TYPE],
    ['version 2', code({ version: 2 }), WRONG_VERSION],
    ['version as text', code({ version: '1' }), WRONG_VERSION],
    ['scope with a trailing blank', code({ requestedScope: 'local_network_write ' }), WRONG_SCOPE],
    ['scope in capitals', code({ requestedScope: 'LOCAL_NETWORK_WRITE' }), WRONG_SCOPE],
    ['no scope', without('requestedScope'), WRONG_SCOPE],
    ['no session secret', without('sessionSecret'), INCOMPLETE],
    ['an empty display name', code({ displayName: '' }), INCOMPLETE],
    ['a numeric fingerprint', code({ publicKeyFingerprint: 5 }), INCOMPLETE],
    ['no callback key', without('callbackPublicKeySpki'), INCOMPLETE],
    ['no callback addresses', code({ callbackUrls: [] }), INCOMPLETE],
    ['a callback address with a path', code({ callbackUrls: ['http://10.1.2.3:8790/evil'] }), INCOMPLETE],
    ['a callback address of another scheme', code({ callbackUrls: ['file:///etc'] }), INCOMPLETE],
    ['an expiry as text', code({ expiresAt: String(NOW + 120) }), INCOMPLETE],
    ['an expiry with a fraction', code({ expiresAt: NOW + 0.5 }), INCOMPLETE],
    ['an expiry now', code({ expiresAt: NOW }), EXPIRED],
    ['an expiry past', code({ expiresAt: NOW - 1 }), EXPIRED],
  ])('refuses %s', (_, text, message) => {
    expect(() => parsePairingCode(text, NOW)).toThrow(message)
  })
})
