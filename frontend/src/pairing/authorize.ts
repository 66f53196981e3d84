// The authorizing side of key-exchange pairing: prove that the desktop named by a pasted code really answers at
// one of its addresses, then issue a grant for its keys on the selected server and drop it, sealed for the
// desktop's encryption key, into its pairing session.
import {
  advertisedServerUrls,
  deliverToDesktop,
  issueGrant,
  verifyDesktopCallback,
  type PairingTransport,
} from '../api/devicePairing'
import { errorMessage } from '../errors'
import { randomBase64Url } from './base64'
import { keyFingerprint } from './desktopKeys'
import { importEncryptionKey, sealEnvelope } from './envelope'
import { PAIRING_SCOPE, type DesktopPairingPayload } from './payload'
import { callbackMessage, verifySignature } from './signatures'

export const CHALLENGE_BYTES = 32

export const KEYS_MISMATCH = 'This pairing code’s key fingerprint does not match its keys'
export const NOT_HELD = 'The address that answered does not hold this pairing code'
export const UNREACHABLE = 'The other desktop did not answer: '
export const NO_ADDRESS = 'The selected server advertises no address the other desktop could use'

// The first callback address that answers the verify request with a valid signature of the session's callback
// key over a fresh challenge. An address that answers wrongly is not tried past: it claims a session it cannot
// prove, and the user is told so.
export async function verifyDesktop(payload: DesktopPairingPayload, transport: PairingTransport): Promise<string> {
  if ((await keyFingerprint(payload.signingPublicKeySpki, payload.encryptionPublicKeySpki)) !== payload.publicKeyFingerprint)
    throw new Error(KEYS_MISMATCH)
  const challenge = randomBase64Url(CHALLENGE_BYTES)
  let lastError = 'no address to try'
  for (const url of payload.callbackUrls) {
    let answer
    try {
      answer = await verifyDesktopCallback(transport, url, payload.sessionId, {
        sessionSecret: payload.sessionSecret,
        callbackChallenge: challenge,
        publicKeyFingerprint: payload.publicKeyFingerprint,
      })
    } catch (error) {
      // Another machine's loopback address, or one of its networks this computer is not on.
      lastError = errorMessage(error)
      continue
    }
    const sameSession =
      answer !== null &&
      answer.sessionId === payload.sessionId &&
      answer.publicKeyFingerprint === payload.publicKeyFingerprint &&
      answer.callbackChallenge === challenge &&
      answer.expiresAt === payload.expiresAt &&
      typeof answer.callbackSignature === 'string'
    const message = callbackMessage(payload.sessionId, payload.publicKeyFingerprint, challenge, payload.expiresAt)
    if (!sameSession || !(await verifySignature(payload.callbackPublicKeySpki, message, answer!.callbackSignature))) throw new Error(NOT_HELD)
    return url
  }
  throw new Error(UNREACHABLE + lastError)
}

export interface AuthorizeOptions {
  payload: DesktopPairingPayload
  // The callback address that passed verifyDesktop.
  callbackUrl: string
  // The account's login token; null when the program's relay carries this window's credential.
  token: string | null
  // How this page reached the selected server (sealed after the addresses it advertises), or null.
  addressUsed: string | null
  transport: PairingTransport
}

export async function authorizeDesktop(options: AuthorizeOptions): Promise<void> {
  const { payload } = options
  const encryptionKey = await importEncryptionKey(payload.encryptionPublicKeySpki)
  const grant = await issueGrant(
    {
      displayName: payload.displayName,
      desktopSessionId: payload.sessionId,
      requestedScope: PAIRING_SCOPE,
      signingPublicKeySpki: payload.signingPublicKeySpki,
      publicKeyFingerprint: payload.publicKeyFingerprint,
      encryptionPublicKeySpki: payload.encryptionPublicKeySpki,
    },
    options.token,
  )
  // The addresses the server advertises, then the one this page used: a server that listens on loopback only
  // still advertises its overlay address, and the desktop tries them in order.
  const advertised = await advertisedServerUrls()
  const serverUrls =
    options.addressUsed === null || advertised.includes(options.addressUsed) ? advertised : [...advertised, options.addressUsed]
  if (serverUrls.length === 0) throw new Error(NO_ADDRESS)
  const encryptedPayload = await sealEnvelope(encryptionKey, {
    serverId: grant.serverId,
    serverName: grant.serverName,
    serverUrls,
    grantId: grant.grantId,
    grantSecret: grant.grantSecret,
    challenge: grant.challenge,
    expiresAt: grant.expiresAt,
  })
  await deliverToDesktop(options.transport, options.callbackUrl, payload.sessionId, {
    sessionSecret: payload.sessionSecret,
    encryptedPayload,
    serverId: grant.serverId,
  })
}

export const sentText = (displayName: string) => `Sent to ${displayName}. It finishes pairing by itself within 2 minutes.`

