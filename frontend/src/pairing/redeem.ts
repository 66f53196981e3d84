// The desktop side's last step: open a delivered grant, prove the signing key over its challenge at the server
// that issued it, and check the credential that comes back.
import { exchangeGrant, isLoopback, PairingRequestError, type ExchangeAnswer, type PairingTransport } from '../api/devicePairing'
import { normalizeAddress } from '../servers/address'
import type { SavedServer } from '../servers/store'
import type { DesktopKeys } from './desktopKeys'
import { openEnvelope } from './envelope'
import { signText } from './signatures'

export const NO_CREDENTIAL = 'The server did not issue a device credential'
export const NO_IDENTITY = 'The server did not provide its stable identity with the device credential'
export const OTHER_SERVER = 'This address now identifies a different Hollowmere server'

export interface Redeemed {
  server: SavedServer
  token: string
}

// The three checks of a pairing answer.
export function checkCredential(answer: ExchangeAnswer | null, expectedId: string | null): { token: string; serverId: string } {
  if (answer?.success !== true || typeof answer.token !== 'string' || answer.token === '') throw new Error(NO_CREDENTIAL)
  if (typeof answer.serverId !== 'string' || answer.serverId === '') throw new Error(NO_IDENTITY)
  if (expectedId !== null && expectedId !== answer.serverId) throw new Error(OTHER_SERVER)
  return { token: answer.token, serverId: answer.serverId }
}

export async function redeemDelivery(
  keys: DesktopKeys,
  encryptedPayload: string,
  transport: PairingTransport,
  saved: readonly SavedServer[],
): Promise<Redeemed> {
  const grant = await openEnvelope(keys.encryption.privateKey, encryptedPayload)
  const signature = await signText(keys.signing.privateKey, grant.challenge)
  const urls = grant.serverUrls.map(normalizeAddress).filter((url) => url !== '')
  let lastError: unknown = new Error(NO_CREDENTIAL)
  for (const url of urls) {
    let answer: ExchangeAnswer | null
    try {
      answer = await exchangeGrant(transport, url, { grantId: grant.grantId, grantSecret: grant.grantSecret, signature })
    } catch (error) {
      // No answer at this address: the next one may be on a network this computer shares.
      if (error instanceof PairingRequestError && error.status === null) {
        lastError = error
        continue
      }
      throw error
    }
    // The answer must come from the server that issued the grant, and a saved server at this address must
    // still be the one it was.
    const { token, serverId } = checkCredential(answer, grant.serverId)
    const known = saved.find((server) => normalizeAddress(server.url) === url)
    if (known && known.id !== serverId) throw new Error(OTHER_SERVER)
    const name = typeof answer?.serverName === 'string' && answer.serverName !== '' ? answer.serverName : grant.serverName || url
    // Another loopback address would be this computer itself, never the server: only what answered is kept.
    const others = urls.filter((other) => other !== url && !isLoopback(other))
    return {
      server: { id: serverId, name, url, fallbackUrl: others[0] ?? null, lastUrl: url, advertised: others },
      token,
    }
  }
  throw lastError
}
