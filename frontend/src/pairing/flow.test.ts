// The whole key exchange between two pages, against stand-ins of the two servers' pairing routes that sign and
// verify with OpenSSL (Node's crypto), as the servers do.
import { createPublicKey, generateKeyPairSync, sign as nodeSign, verify as nodeVerify } from 'node:crypto'
import { describe, expect, it } from 'vitest'
import { pageTransport, PairingRequestError } from '../api/devicePairing'
import type { SavedServer } from '../servers/store'
import { fakeServer, jsonAnswer, type FakeRequest } from '../testing/fakeServer'
import { authorizeDesktop, KEYS_MISMATCH, NOT_HELD, UNREACHABLE, verifyDesktop } from './authorize'
import { fromBase64, fromBase64Url, toBase64Url } from './base64'
import { describeKeys, generateKeyPairs, type DesktopKeys } from './desktopKeys'
import { parsePairingCode, type DesktopPairingPayload } from './payload'
import { NO_CREDENTIAL, NO_IDENTITY, OTHER_SERVER, redeemDelivery } from './redeem'
import { callbackMessage } from './signatures'

const SERVER_ID = '0d7c6a4e-1b2f-4a3c-9d8e-7f6a5b4c3d2e'
const SESSION = '8c1f3a52-5d0e-4c55-9c59-3b1f1d2a4e61'
const GRANT = '5e4d3c2b-1a09-4f8e-8d7c-6b5a49382716'

let sharedKeys: Promise<DesktopKeys> | null = null
const keysOfDesktop = () => (sharedKeys ??= generateKeyPairs().then(describeKeys))

// The desktop's session as its server answers it: the callback key signs verify challenges.
function desktopSession(keys: DesktopKeys, callbackUrls: string[]) {
  const callback = generateKeyPairSync('ec', { namedCurve: 'prime256v1' })
  const expiresAt = Math.floor(Date.now() / 1000) + 120
  const payload: DesktopPairingPayload = {
    type: 'quillmarsh-desktop-pairing',
    version: 1,
    sessionId: SESSION,
    sessionSecret: toBase64Url(crypto.getRandomValues(new Uint8Array(32))),
    displayName: 'Study desktop',
    signingPublicKeySpki: keys.signingSpki,
    encryptionPublicKeySpki: keys.encryptionSpki,
    publicKeyFingerprint: keys.fingerprint,
    callbackPublicKeySpki: callback.publicKey.export({ type: 'spki', format: 'der' }).toString('base64'),
    callbackUrls,
    expiresAt,
    requestedScope: 'local_network_write',
  }
  const deliveries: { serverId: string; encryptedPayload: string }[] = []
  const verify = (request: FakeRequest) => {
    const body = request.body as Record<string, string>
    if (body.sessionSecret !== payload.sessionSecret) return jsonAnswer(404, { detail: 'Pairing session expired or does not exist' })
    const message = callbackMessage(SESSION, keys.fingerprint, body.callbackChallenge!, expiresAt)
    const signature = nodeSign('sha256', message, { key: callback.privateKey, dsaEncoding: 'ieee-p1363' })
    return {
      callbackChallenge: body.callbackChallenge,
      callbackSignature: toBase64Url(new Uint8Array(signature)),
      expiresAt,
      publicKeyFingerprint: keys.fingerprint,
      sessionId: SESSION,
    }
  }
  const deliver = (request: FakeRequest) => {
    const body = request.body as Record<string, string>
    if (body.sessionSecret !== payload.sessionSecret) return jsonAnswer(404, { detail: 'Pairing session expired or does not exist' })
    deliveries.push({ serverId: body.serverId!, encryptedPayload: body.encryptedPayload! })
    return { success: true }
  }
  return { payload, deliveries, verify, deliver }
}

// The authorizing server: it issues one grant and exchanges it for a signature over its challenge.
function grantServer() {
  const challenge = toBase64Url(crypto.getRandomValues(new Uint8Array(32)))
  const grantSecret = toBase64Url(crypto.getRandomValues(new Uint8Array(32)))
  let signingKey: string | null = null
  const issue = (request: FakeRequest) => {
    signingKey = (request.body as Record<string, string>).signingPublicKeySpki!
    return { serverId: SERVER_ID, serverName: 'Attic library', grantId: GRANT, grantSecret, challenge, expiresAt: 1_900_000_000 }
  }
  const exchange = (request: FakeRequest) => {
    const body = request.body as Record<string, string>
    if (body.grantId !== GRANT || body.grantSecret !== grantSecret) return jsonAnswer(404, { detail: 'Pairing grant does not exist' })
    const key = createPublicKey({ key: Buffer.from(fromBase64(signingKey!)!), format: 'der', type: 'spki' })
    const ok = nodeVerify('sha256', Buffer.from(challenge), { key, dsaEncoding: 'ieee-p1363' }, fromBase64Url(body.signature!)!)
    if (!ok) return jsonAnswer(401, { detail: 'Desktop proof-of-possession failed' })
    return { deviceId: 'device-1', serverId: SERVER_ID, serverName: 'Attic library', success: true, token: 'device-token' }
  }
  return { issue, exchange }
}

const PATHS = {
  verify: `POST /api/device-pairing/desktop-sessions/${SESSION}/verify`,
  deliver: `POST /api/device-pairing/desktop-sessions/${SESSION}/deliver`,
}

describe('key-exchange pairing, both sides', () => {
  it('authorizes a pasted code and the desktop redeems what was delivered', async () => {
    const keys = await keysOfDesktop()
    const desktop = desktopSession(keys, ['http://desk.test:8790'])
    const server = grantServer()
    fakeServer().answer({
      [PATHS.verify]: desktop.verify,
      [PATHS.deliver]: desktop.deliver,
      'POST /api/device-pairing/grants': server.issue,
      'GET /api/network/addresses': () => ({ local_url: 'http://10.1.2.3:8790', server_id: SERVER_ID, server_port: 8790, tailscale_url: null }),
      'POST /api/device-pairing/exchange': server.exchange,
    })
    const payload = parsePairingCode(JSON.stringify(desktop.payload), Math.floor(Date.now() / 1000))
    const callbackUrl = await verifyDesktop(payload, pageTransport)
    expect(callbackUrl).toBe('http://desk.test:8790')
    await authorizeDesktop({ payload, callbackUrl, token: 'login-token', addressUsed: 'http://127.0.0.1:8790', transport: pageTransport })

    const grant = fakeServer().requestsTo('POST', '/api/device-pairing/grants')[0]!
    expect(grant.headers.authorization).toBe('Bearer login-token')
    expect(grant.body).toEqual({
      displayName: 'Study desktop',
      desktopSessionId: SESSION,
      requestedScope: 'local_network_write',
      signingPublicKeySpki: keys.signingSpki,
      publicKeyFingerprint: keys.fingerprint,
      encryptionPublicKeySpki: keys.encryptionSpki,
    })
    expect(desktop.deliveries).toHaveLength(1)
    expect(desktop.deliveries[0]!.serverId).toBe(SERVER_ID)
    // Nothing of the grant shows through the sealed payload.
    expect(desktop.deliveries[0]!.encryptedPayload).not.toContain(GRANT)

    const redeemed = await redeemDelivery(keys, desktop.deliveries[0]!.encryptedPayload, pageTransport, [])
    expect(redeemed).toEqual({
      server: { id: SERVER_ID, name: 'Attic library', url: 'http://10.1.2.3:8790', fallbackUrl: null, lastUrl: 'http://10.1.2.3:8790', advertised: [] },
      token: 'device-token',
    })
  })

  it('seals the address used when the server advertises none', async () => {
    const keys = await keysOfDesktop()
    const desktop = desktopSession(keys, ['http://desk.test:8790'])
    const server = grantServer()
    fakeServer().answer({
      [PATHS.verify]: desktop.verify,
      [PATHS.deliver]: desktop.deliver,
      'POST /api/device-pairing/grants': server.issue,
      'GET /api/network/addresses': () => ({ local_url: null, server_id: SERVER_ID, server_port: 8790, tailscale_url: null }),
      'POST /api/device-pairing/exchange': server.exchange,
    })
    const callbackUrl = await verifyDesktop(desktop.payload, pageTransport)
    await authorizeDesktop({ payload: desktop.payload, callbackUrl, token: null, addressUsed: 'http://127.0.0.1:8791', transport: pageTransport })
    expect(fakeServer().requestsTo('POST', '/api/device-pairing/grants')[0]!.headers.authorization).toBeUndefined()
    const redeemed = await redeemDelivery(keys, desktop.deliveries[0]!.encryptedPayload, pageTransport, [])
    expect(redeemed.server.url).toBe('http://127.0.0.1:8791')
  })

  it('goes past callback addresses that do not answer, and names the last failure when none does', async () => {
    const keys = await keysOfDesktop()
    const desktop = desktopSession(keys, ['http://unreachable.test:8790', 'http://desk.test:8790'])
    let calls = 0
    fakeServer().answer({
      [PATHS.verify]: (request) => {
        calls++
        if (calls === 1) throw new TypeError('Failed to fetch')
        return desktop.verify(request)
      },
    })
    expect(await verifyDesktop(desktop.payload, pageTransport)).toBe('http://desk.test:8790')
    fakeServer().answer({ [PATHS.verify]: () => jsonAnswer(404, { detail: 'Pairing session expired or does not exist' }) })
    await expect(verifyDesktop(desktop.payload, pageTransport)).rejects.toThrow(`${UNREACHABLE}Pairing session expired or does not exist`)
  })

  it.each([
    ['a signature by another key', (answer: Record<string, unknown>) => ({ ...answer, callbackSignature: toBase64Url(new Uint8Array(64).fill(1)) })],
    ['another challenge', (answer: Record<string, unknown>) => ({ ...answer, callbackChallenge: 'x'.repeat(43) })],
    ['another session', (answer: Record<string, unknown>) => ({ ...answer, sessionId: GRANT })],
    ['another expiry', (answer: Record<string, unknown>) => ({ ...answer, expiresAt: (answer.expiresAt as number) + 1 })],
  ])('refuses a callback address that answers with %s', async (_, change) => {
    const keys = await keysOfDesktop()
    const desktop = desktopSession(keys, ['http://desk.test:8790'])
    fakeServer().answer({ [PATHS.verify]: (request) => change(desktop.verify(request) as Record<string, unknown>) })
    await expect(verifyDesktop(desktop.payload, pageTransport)).rejects.toThrow(NOT_HELD)
    expect(fakeServer().requestsTo('POST', '/api/device-pairing/grants')).toHaveLength(0)
  })

  it('refuses a code whose fingerprint is not over its keys, before asking anyone', async () => {
    const keys = await keysOfDesktop()
    const desktop = desktopSession(keys, ['http://desk.test:8790'])
    await expect(verifyDesktop({ ...desktop.payload, publicKeyFingerprint: 'A'.repeat(43) }, pageTransport)).rejects.toThrow(KEYS_MISMATCH)
    expect(fakeServer().requests.filter((request) => request.path.includes('device-pairing'))).toHaveLength(0)
  })

  it('shows the server’s refusal of the grant', async () => {
    const keys = await keysOfDesktop()
    const desktop = desktopSession(keys, ['http://desk.test:8790'])
    fakeServer().answer({
      'POST /api/device-pairing/grants': () => jsonAnswer(403, { detail: 'Pairing another device requires write access' }),
    })
    await expect(
      authorizeDesktop({ payload: desktop.payload, callbackUrl: 'http://desk.test:8790', token: 't', addressUsed: 'http://127.0.0.1:8790', transport: pageTransport }),
    ).rejects.toThrow('Pairing another device requires write access')
    expect(desktop.deliveries).toHaveLength(0)
  })
})

describe('redeeming a delivery', () => {
  async function delivered(serverUrls: string[]) {
    const keys = await keysOfDesktop()
    const desktop = desktopSession(keys, ['http://desk.test:8790'])
    const server = grantServer()
    fakeServer().answer({
      [PATHS.verify]: desktop.verify,
      [PATHS.deliver]: desktop.deliver,
      'POST /api/device-pairing/grants': server.issue,
      'GET /api/network/addresses': () => ({ local_url: serverUrls[0], tailscale_url: serverUrls[1] ?? null }),
      'POST /api/device-pairing/exchange': server.exchange,
    })
    await authorizeDesktop({ payload: desktop.payload, callbackUrl: 'http://desk.test:8790', token: 't', addressUsed: 'http://127.0.0.1:8790', transport: pageTransport })
    return { keys, sealed: desktop.deliveries[0]!.encryptedPayload }
  }

  it('tries the next address when one does not answer, and keeps the others as fallbacks', async () => {
    const { keys, sealed } = await delivered(['http://10.1.2.3:8790', 'http://100.64.0.7:8790'])
    const exchange = fakeServer().requests.length
    let tries = 0
    const transport = async (...args: Parameters<typeof pageTransport>) => {
      tries++
      if (args[1].startsWith('http://10.1.2.3')) throw new PairingRequestError('Connection refused', null)
      return pageTransport(...args)
    }
    const redeemed = await redeemDelivery(keys, sealed, transport, [])
    expect(tries).toBe(2)
    expect(redeemed.server.url).toBe('http://100.64.0.7:8790')
    expect(redeemed.server.fallbackUrl).toBe('http://10.1.2.3:8790')
    expect(fakeServer().requests.length).toBe(exchange + 1)
  })

  it.each([
    ['no token', { serverId: SERVER_ID, success: true }, NO_CREDENTIAL],
    ['no success', { serverId: SERVER_ID, token: 't' }, NO_CREDENTIAL],
    ['no server id', { success: true, token: 't' }, NO_IDENTITY],
    ['an empty server id', { serverId: '', success: true, token: 't' }, NO_IDENTITY],
    ['another server’s id', { serverId: 'another', success: true, token: 't' }, OTHER_SERVER],
  ])('refuses an exchange answer with %s', async (_, answer, message) => {
    const { keys, sealed } = await delivered(['http://10.1.2.3:8790'])
    fakeServer().answer({ 'POST /api/device-pairing/exchange': () => answer })
    await expect(redeemDelivery(keys, sealed, pageTransport, [])).rejects.toThrow(message)
  })

  it('refuses when a saved server at that address has another identity', async () => {
    const { keys, sealed } = await delivered(['http://10.1.2.3:8790'])
    const saved: SavedServer = { id: 'older', name: 'Old', url: 'http://10.1.2.3:8790', fallbackUrl: null, lastUrl: null, advertised: [] }
    await expect(redeemDelivery(keys, sealed, pageTransport, [saved])).rejects.toThrow(OTHER_SERVER)
  })

  it('passes on the server’s refusal as its text, else "Server returned" and the status', async () => {
    const { keys, sealed } = await delivered(['http://10.1.2.3:8790'])
    fakeServer().answer({ 'POST /api/device-pairing/exchange': () => jsonAnswer(400, { detail: 'Pairing grant has already been used' }) })
    await expect(redeemDelivery(keys, sealed, pageTransport, [])).rejects.toThrow('Pairing grant has already been used')
    fakeServer().answer({ 'POST /api/device-pairing/exchange': () => new Response('', { status: 502 }) })
    await expect(redeemDelivery(keys, sealed, pageTransport, [])).rejects.toThrow('Server returned 502')
  })
})
