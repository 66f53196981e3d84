import { createHash, generateKeyPairSync, privateDecrypt, constants, createDecipheriv } from 'node:crypto'
import { describe, expect, it } from 'vitest'
import { fromBase64Url, toBase64, toBase64Url } from './base64'
import { describeKeys, generateKeyPairs } from './desktopKeys'
import { ENVELOPE_ALG, importEncryptionKey, openEnvelope, sealEnvelope, type GrantDelivery } from './envelope'

const DELIVERY: GrantDelivery = {
  serverId: '0d7c6a4e-1b2f-4a3c-9d8e-7f6a5b4c3d2e',
  serverName: 'Local Library',
  serverUrls: ['http://10.1.2.3:8790', 'http://100.64.0.7:8790'],
  grantId: '5e4d3c2b-1a09-4f8e-8d7c-6b5a49382716',
  grantSecret: 's'.repeat(43),
  challenge: 'c'.repeat(43),
  expiresAt: 1_800_000_120,
}

async function desktop() {
  return describeKeys(await generateKeyPairs())
}

// RSA keys take a while to make: the cases that need only some desktop share one.
let sharedKeys: ReturnType<typeof desktop> | null = null
const shared = () => (sharedKeys ??= desktop())

describe('the sealed grant', () => {
  it('opens with the desktop’s private key to exactly what was sealed', async () => {
    const keys = await shared()
    const sealed = await sealEnvelope(await importEncryptionKey(keys.encryptionSpki), DELIVERY)
    expect(await openEnvelope(keys.encryption.privateKey, sealed)).toEqual(DELIVERY)
  })

  it('is the compact JSON of v, alg, key, iv and data, base64url without padding', async () => {
    const keys = await shared()
    const sealed = await sealEnvelope(await importEncryptionKey(keys.encryptionSpki), DELIVERY)
    expect(sealed).not.toMatch(/\s/)
    const envelope = JSON.parse(sealed) as Record<string, string | number>
    expect(Object.keys(envelope)).toEqual(['v', 'alg', 'key', 'iv', 'data'])
    expect(envelope.v).toBe(1)
    expect(envelope.alg).toBe(ENVELOPE_ALG)
    for (const part of ['key', 'iv', 'data'] as const) expect(envelope[part]).toMatch(/^[A-Za-z0-9_-]+$/)
    expect(fromBase64Url(envelope.key as string)).toHaveLength(256)
    expect(fromBase64Url(envelope.iv as string)).toHaveLength(12)
  })

  it('OpenSSL opens it: RSA-OAEP with SHA-256 around an AES-256-GCM key', async () => {
    const { publicKey, privateKey } = generateKeyPairSync('rsa', { modulusLength: 2048 })
    const spki = toBase64(new Uint8Array(publicKey.export({ type: 'spki', format: 'der' })))
    const envelope = JSON.parse(await sealEnvelope(await importEncryptionKey(spki), DELIVERY)) as Record<string, string>
    const aesKey = privateDecrypt({ key: privateKey, padding: constants.RSA_PKCS1_OAEP_PADDING, oaepHash: 'sha256' }, fromBase64Url(envelope.key!)!)
    expect(aesKey).toHaveLength(32)
    const data = fromBase64Url(envelope.data!)!
    const decipher = createDecipheriv('aes-256-gcm', aesKey, fromBase64Url(envelope.iv!)!)
    decipher.setAuthTag(data.slice(-16))
    const plain = Buffer.concat([decipher.update(data.slice(0, -16)), decipher.final()]).toString()
    expect(Object.keys(JSON.parse(plain) as object)).toEqual(['serverId', 'serverName', 'serverUrls', 'grantId', 'grantSecret', 'challenge', 'expiresAt'])
    expect(JSON.parse(plain)).toEqual(DELIVERY)
  })

  it('two seals of one grant share neither key nor iv', async () => {
    const keys = await shared()
    const recipient = await importEncryptionKey(keys.encryptionSpki)
    const [a, b] = await Promise.all([sealEnvelope(recipient, DELIVERY), sealEnvelope(recipient, DELIVERY)])
    const [first, second] = [JSON.parse(a) as Record<string, string>, JSON.parse(b) as Record<string, string>]
    expect(first.iv).not.toBe(second.iv)
    expect(first.key).not.toBe(second.key)
    expect(first.data).not.toBe(second.data)
  })

  it('does not open for another desktop’s key', async () => {
    const [keys, other] = await Promise.all([shared(), desktop()])
    const sealed = await sealEnvelope(await importEncryptionKey(keys.encryptionSpki), DELIVERY)
    await expect(openEnvelope(other.encryption.privateKey, sealed)).rejects.toThrow('The delivery was not sealed for this computer’s keys')
  })

  it.each([
    ['not JSON', () => 'x'],
    ['another version', (e: Record<string, unknown>) => JSON.stringify({ ...e, v: 2 })],
    ['another algorithm', (e: Record<string, unknown>) => JSON.stringify({ ...e, alg: 'RSA-OAEP+A128GCM' })],
    ['a padded key', (e: Record<string, unknown>) => JSON.stringify({ ...e, key: `${e.key as string}=` })],
    ['a short iv', (e: Record<string, unknown>) => JSON.stringify({ ...e, iv: toBase64Url(new Uint8Array(8)) })],
    ['no data', (e: Record<string, unknown>) => JSON.stringify({ ...e, data: undefined })],
  ])('refuses %s', async (_, change) => {
    const keys = await shared()
    const envelope = JSON.parse(await sealEnvelope(await importEncryptionKey(keys.encryptionSpki), DELIVERY)) as Record<string, unknown>
    await expect(openEnvelope(keys.encryption.privateKey, change(envelope))).rejects.toThrow('The delivery is not a sealed pairing grant')
  })

  it('refuses altered data (the GCM tag)', async () => {
    const keys = await shared()
    const envelope = JSON.parse(await sealEnvelope(await importEncryptionKey(keys.encryptionSpki), DELIVERY)) as Record<string, string>
    const data = fromBase64Url(envelope.data!)!
    data[0] ^= 1
    const altered = JSON.stringify({ ...envelope, data: toBase64Url(data) })
    await expect(openEnvelope(keys.encryption.privateKey, altered)).rejects.toThrow('The delivery was not sealed for this computer’s keys')
  })

  it('refuses a sealed grant that lacks a member', async () => {
    const keys = await shared()
    const partial = { ...DELIVERY, serverUrls: [] }
    const sealed = await sealEnvelope(await importEncryptionKey(keys.encryptionSpki), partial)
    await expect(openEnvelope(keys.encryption.privateKey, sealed)).rejects.toThrow('The delivered pairing grant is incomplete')
  })

  it('refuses an encryption key that does not read', async () => {
    await expect(importEncryptionKey('not base64')).rejects.toThrow('The desktop’s encryption key does not read')
  })
})

describe('the desktop keys', () => {
  it('are P-256 and RSA-2048, with private halves that cannot be exported', async () => {
    const keys = await shared()
    expect(keys.signing.privateKey.extractable).toBe(false)
    expect(keys.encryption.privateKey.extractable).toBe(false)
    await expect(crypto.subtle.exportKey('pkcs8', keys.signing.privateKey)).rejects.toThrow()
    expect(keys.signing.publicKey.algorithm).toMatchObject({ name: 'ECDSA', namedCurve: 'P-256' })
    expect(keys.encryption.publicKey.algorithm).toMatchObject({ name: 'RSA-OAEP', modulusLength: 2048, hash: { name: 'SHA-256' } })
    // Standard base64 with padding of the DER SubjectPublicKeyInfo: 91 bytes for P-256, 294 for RSA-2048.
    expect(keys.signingSpki).toHaveLength(124)
    expect(keys.encryptionSpki).toHaveLength(392)
  })

  it('are named by SHA-256 over the two key texts with a zero byte between them', async () => {
    const keys = await shared()
    const expected = createHash('sha256').update(`${keys.signingSpki}\0${keys.encryptionSpki}`).digest('base64url')
    expect(keys.fingerprint).toBe(expected)
    expect(keys.fingerprint).toHaveLength(43)
  })
})
