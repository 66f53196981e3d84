// The whole key exchange between two pages, against stand-ins of the two servers' pairing routes that sign and
// verify with OpenSSL (Node's crypto), as the servers do.
import { describe, expect, it } from 'vitest'
import { pageTransport, PairingRequestError } from '../api/devicePairing'
import type { SavedServer } from '../servers/store'
import { fakeServer, jsonAnswer } from '../testing/fakeServer'
import { authorizeDesktop, KEYS_MISMATCH, NOT_HELD, UNREACHABLE, verifyDesktop } from './authorize'
import { toBase64Url } from './base64'
import { openEnvelope } from './envelope'
import { parsePairingCode } from './payload'
import { NO_CREDENTIAL, NO_IDENTITY, OTHER_SERVER, redeemDelivery } from './redeem'
import { desktopSession, GRANT, grantServer, keysOfDesktop, PATHS, SERVER_ID, SESSION } from './testStandIns'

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

    // The advertised addresses first, then the one this page used.
    const opened = await openEnvelope(keys.encryption.privateKey, desktop.deliveries[0]!.encryptedPayload)
    expect(opened.serverUrls).toEqual(['http://10.1.2.3:8790', 'http://127.0.0.1:8790'])
    expect(opened.grantId).toBe(GRANT)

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
