// Test-only: stand-ins of the two servers' pairing routes, signing and verifying with OpenSSL (Node's crypto) as
// the servers do, for the pairing cases of the page.
import { createPublicKey, generateKeyPairSync, sign as nodeSign, verify as nodeVerify } from 'node:crypto'
import { jsonAnswer, type FakeRequest } from '../testing/fakeServer'
import { fromBase64, fromBase64Url, toBase64Url } from './base64'
import { describeKeys, generateKeyPairs, type DesktopKeys } from './desktopKeys'
import type { DesktopPairingPayload } from './payload'
import { callbackMessage } from './signatures'

export const SERVER_ID = '0d7c6a4e-1b2f-4a3c-9d8e-7f6a5b4c3d2e'
export const SESSION = '8c1f3a52-5d0e-4c55-9c59-3b1f1d2a4e61'
export const GRANT = '5e4d3c2b-1a09-4f8e-8d7c-6b5a49382716'

let sharedKeys: Promise<DesktopKeys> | null = null
export const keysOfDesktop = () => (sharedKeys ??= generateKeyPairs().then(describeKeys))

// The desktop's session as its server answers it: the callback key signs verify challenges.
export function desktopSession(keys: DesktopKeys, callbackUrls: string[], expiresAt = Math.floor(Date.now() / 1000) + 120) {
  const callback = generateKeyPairSync('ec', { namedCurve: 'prime256v1' })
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
export function grantServer() {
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

export const PATHS = {
  verify: `POST /api/device-pairing/desktop-sessions/${SESSION}/verify`,
  deliver: `POST /api/device-pairing/desktop-sessions/${SESSION}/deliver`,
}

