// Server addresses: what the user typed, the order they are tried in, and the relay's address and fallback.
import type { SavedServer } from './store'

const HAS_SCHEME = /^[a-z][a-z0-9+.-]*:\/\//i

// "http://" is added when no scheme is given; any given scheme (https included) is kept for the program to judge.
export function normalizeAddress(input: string): string {
  const trimmed = input.trim()
  if (trimmed === '') return ''
  const withScheme = HAS_SCHEME.test(trimmed) ? trimmed : `http://${trimmed}`
  return withScheme.replace(/\/+$/, '')
}

// The server's address, its fallback, then the addresses it advertised, duplicates removed.
export function candidateAddresses(server: Pick<SavedServer, 'url' | 'fallbackUrl' | 'advertised'>): string[] {
  const all = [server.url, server.fallbackUrl, ...server.advertised]
  const seen = new Set<string>()
  const list: string[] = []
  for (const address of all) {
    if (!address) continue
    const normal = normalizeAddress(address)
    if (normal === '' || seen.has(normal)) continue
    seen.add(normal)
    list.push(normal)
  }
  return list
}

export interface ProxyAddresses {
  url: string
  fallbackUrl: string | null
}

// The address that answered last wins; without one, several addresses are probed in order and the first that
// answers is taken, else the first of them. The fallback is the first other address.
export async function chooseAddresses(
  server: Pick<SavedServer, 'url' | 'fallbackUrl' | 'advertised' | 'lastUrl'>,
  probe: (address: string) => Promise<boolean>,
): Promise<ProxyAddresses> {
  const candidates = candidateAddresses(server)
  let chosen = server.lastUrl ? normalizeAddress(server.lastUrl) : null
  if (chosen === null && candidates.length > 1) {
    for (const address of candidates) {
      if (await probe(address).catch(() => false)) {
        chosen = address
        break
      }
    }
  }
  chosen ??= candidates[0] ?? normalizeAddress(server.url)
  return { url: chosen, fallbackUrl: candidates.find((address) => address !== chosen) ?? null }
}

// The overlay-network and LAN addresses of a GET /network/addresses answer.
export function advertisedAddresses(body: unknown): string[] {
  if (!body || typeof body !== 'object') return []
  const record = body as Record<string, unknown>
  return ['tailscale_url', 'local_url']
    .map((key) => record[key])
    .filter((value): value is string => typeof value === 'string' && value !== '')
}
