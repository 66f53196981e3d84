// The saved list of other servers, kept in local storage without secrets: tokens live in the desktop's keyring
// (the credential commands), and passwords are never kept at all (they are exchanged once for a token).
export interface SavedServer {
  id: string
  name: string
  url: string
  fallbackUrl: string | null
  // The address that answered last; tried first next time.
  lastUrl: string | null
  // The overlay-network and LAN addresses the server advertised.
  advertised: string[]
}

export const SERVERS_KEY = 'quillmarsh.remoteServers'
export const SELECTED_SERVER_KEY = 'quillmarsh.selectedServer'

const text = (value: unknown): string | null => (typeof value === 'string' && value !== '' ? value : null)

// Only the fields named here are read or written, so a secret that was ever put on a record stays out of storage.
function cleanServer(value: unknown): SavedServer | null {
  if (!value || typeof value !== 'object') return null
  const record = value as Record<string, unknown>
  const id = text(record.id)
  const url = text(record.url)
  if (id === null || url === null) return null
  return {
    id,
    name: text(record.name) ?? url,
    url,
    fallbackUrl: text(record.fallbackUrl),
    lastUrl: text(record.lastUrl),
    advertised: Array.isArray(record.advertised) ? record.advertised.filter((a): a is string => text(a) !== null) : [],
  }
}

export function readServers(storage: Storage): SavedServer[] {
  try {
    const parsed: unknown = JSON.parse(storage.getItem(SERVERS_KEY) ?? '[]')
    if (!Array.isArray(parsed)) return []
    const seen = new Set<string>()
    return parsed.map(cleanServer).filter((server): server is SavedServer => {
      if (server === null || seen.has(server.id)) return false
      seen.add(server.id)
      return true
    })
  } catch {
    return []
  }
}

export function writeServers(storage: Storage, servers: readonly SavedServer[]): void {
  const clean = servers.map(cleanServer).filter((server) => server !== null)
  storage.setItem(SERVERS_KEY, JSON.stringify(clean))
}

// The selected server's id, or null for this device.
export function readSelectedServer(storage: Storage): string | null {
  return text(storage.getItem(SELECTED_SERVER_KEY))
}

export function writeSelectedServer(storage: Storage, id: string | null): void {
  if (id === null) storage.removeItem(SELECTED_SERVER_KEY)
  else storage.setItem(SELECTED_SERVER_KEY, id)
}

export function newServerId(): string {
  return crypto.randomUUID()
}
