// Connecting the window to another server through the program's relay, and keeping the relay's addresses fresh.
import { advertisedAddresses, candidateAddresses, chooseAddresses, type ProxyAddresses } from './address'
import type { SavedServer } from './store'
import type { RemoteProxySettings } from '../shell/commands'

export const ADDRESS_REFRESH_MS = 300_000
export const REMOTE_PROBE_TIMEOUT_MS = 20_000

export interface ConnectionDeps {
  setRemoteProxy(settings: RemoteProxySettings): Promise<unknown>
  // Whether `address` answers (with the token, when there is one).
  probe(address: string, token: string | null): Promise<boolean>
  // The selected server's GET /network/addresses answer, or null when it has no such route (404).
  fetchAddresses(): Promise<unknown>
}

export async function connectServer(server: SavedServer, token: string | null, deps: ConnectionDeps): Promise<ProxyAddresses> {
  const addresses = await chooseAddresses(server, (address) => deps.probe(address, token))
  await deps.setRemoteProxy({ url: addresses.url, fallbackUrl: addresses.fallbackUrl, token })
  return addresses
}

export const disconnectServer = (deps: Pick<ConnectionDeps, 'setRemoteProxy'>) =>
  deps.setRemoteProxy({ url: null, fallbackUrl: null, token: null })

// Asks the server for its current addresses and hands the relay the new fallback. `expectedUrl` makes the
// program ignore the update when the user has switched servers meanwhile. Answers the server with its new
// addresses, or the same server when it does not advertise any.
export async function refreshAddresses(
  server: SavedServer,
  current: ProxyAddresses,
  token: string | null,
  deps: ConnectionDeps,
): Promise<SavedServer> {
  const body = await deps.fetchAddresses()
  if (body === null) return server
  const updated: SavedServer = { ...server, advertised: advertisedAddresses(body) }
  const fallbackUrl = candidateAddresses(updated).find((address) => address !== current.url) ?? null
  await deps.setRemoteProxy({ url: current.url, fallbackUrl, token, expectedUrl: current.url })
  return updated
}

// Runs `refresh` every ADDRESS_REFRESH_MS, when the window gains focus and when the network comes back.
export function scheduleAddressRefresh(refresh: () => void, onFocus: (callback: () => void) => () => void): () => void {
  const timer = setInterval(refresh, ADDRESS_REFRESH_MS)
  const unlistenFocus = onFocus(refresh)
  window.addEventListener('online', refresh)
  return () => {
    clearInterval(timer)
    unlistenFocus()
    window.removeEventListener('online', refresh)
  }
}
