// The saved servers and the one the window shows, shared by the Servers section, the title bar and start-up.
import { useQueryClient } from '@tanstack/react-query'
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react'
import { localServerTarget, remoteServerTarget } from '../api/base'
import { ApiError, apiRequest, apiTarget, configureApi, onUnauthorized } from '../api/client'
import { errorMessage } from '../errors'
import type { ShellApi } from '../shell/context'
import type { PairedCredentials } from '../shell/commands'
import type { ProxyAddresses } from './address'
import { connectServer, disconnectServer, refreshAddresses, REMOTE_PROBE_TIMEOUT_MS, scheduleAddressRefresh, type ConnectionDeps } from './connection'
import { readSelectedServer, readServers, writeSelectedServer, writeServers, type SavedServer } from './store'

export const STORE_FAILED = "Could not save the server's credentials: "

export interface ServerNote {
  // The keyring refused the token: the server works until the program ends.
  unsaved?: string
  // The server refused the token (401).
  signInAgain?: boolean
}

export interface ServersApi {
  servers: SavedServer[]
  // The server the window shows, or null for this device.
  connectedId: string | null
  notes: Record<string, ServerNote>
  // Start-up with a remote server selected that did not answer: its name.
  startupFailure: string | null
  startupPending: boolean
  // Adds or replaces a server with its token (null: none); answers the failure text of saving the token, or null.
  saveServer(server: SavedServer, token: string | null): Promise<string | null>
  removeServer(id: string): Promise<void>
  connect(id: string): Promise<void>
  chooseThisDevice(): Promise<void>
  tokenOf(id: string): string | null
  markSignInAgain(id: string): void
}

const ServersContext = createContext<ServersApi | null>(null)

export function useServers(): ServersApi | null {
  return useContext(ServersContext)
}

function currentPort(): number | null {
  const origin = apiTarget().mediaOrigin
  const match = origin?.match(/^http:\/\/127\.0\.0\.1:(\d+)/)
  return match ? Number(match[1]) : null
}

// The relay's health: GET /remote/api/directories on the loopback server.
export async function remoteHealth(): Promise<void> {
  await apiRequest('GET', '/directories', { timeoutMs: REMOTE_PROBE_TIMEOUT_MS })
}

interface ProviderProps {
  shell: ShellApi
  // The program's server answered: the API target names its port.
  ready: boolean
  children: ReactNode
  storage?: Storage
}

export function ServersProvider({ shell, ready, children, storage = localStorage }: ProviderProps) {
  const queryClient = useQueryClient()
  const [servers, setServers] = useState(() => readServers(storage))
  const [connectedId, setConnectedId] = useState<string | null>(null)
  const [notes, setNotes] = useState<Record<string, ServerNote>>({})
  const [startupFailure, setStartupFailure] = useState<string | null>(null)
  const [selectedAtStart] = useState(() => readSelectedServer(storage))
  const [startupPending, setStartupPending] = useState(() => selectedAtStart !== null && servers.some((server) => server.id === selectedAtStart))
  const credentials = useRef<PairedCredentials>({})
  // The keyring is read once; a change made before that read ended waits for it, so the read cannot undo it.
  const loading = useRef<Promise<void> | null>(null)
  const ensureLoaded = useCallback(() => {
    loading.current ??= shell.loadPairedServerCredentials().then(
      (loaded) => {
        credentials.current = loaded
      },
      (error: unknown) => console.warn(`[Servers] load_paired_server_credentials failed: ${errorMessage(error)}`),
    )
    return loading.current
  }, [shell])
  const current = useRef<ProxyAddresses | null>(null)
  // Changed only through updateServers, which keeps both.
  const serversRef = useRef(servers)

  const deps = useMemo<ConnectionDeps>(
    () => ({
      setRemoteProxy: (settings) => shell.setRemoteProxy(settings),
      probe: async (address, token) => (await shell.testRemoteServer({ url: address, token })).success,
      fetchAddresses: async () => {
        try {
          return await apiRequest('GET', '/network/addresses')
        } catch (error) {
          if (error instanceof ApiError && error.status === 404) return null
          throw error
        }
      },
    }),
    [shell],
  )

  const updateServers = useCallback(
    (next: SavedServer[]) => {
      serversRef.current = next
      setServers(next)
      writeServers(storage, next)
    },
    [storage],
  )

  const note = useCallback((id: string, change: ServerNote | null) => {
    setNotes((all) => {
      const next = { ...all }
      if (change === null) delete next[id]
      else next[id] = { ...all[id], ...change }
      return next
    })
  }, [])

  // `change` makes the new object from the current one.
  const storeCredentials = useCallback(
    async (change: (current: PairedCredentials) => PairedCredentials): Promise<string | null> => {
      await ensureLoaded()
      const next = change(credentials.current)
      credentials.current = next
      try {
        await shell.storePairedServerCredentials(next)
        return null
      } catch (error) {
        return errorMessage(error)
      }
    },
    [shell, ensureLoaded],
  )

  const switchTarget = useCallback(
    (remote: boolean) => {
      const port = currentPort()
      if (port === null) return
      configureApi(remote ? remoteServerTarget(port) : localServerTarget(port))
      void queryClient.resetQueries()
    },
    [queryClient],
  )

  const chooseThisDevice = useCallback(async () => {
    await disconnectServer(deps)
    current.current = null
    writeSelectedServer(storage, null)
    setConnectedId(null)
    setStartupFailure(null)
    setStartupPending(false)
    switchTarget(false)
  }, [deps, storage, switchTarget])

  const connect = useCallback(
    async (id: string) => {
      const server = serversRef.current.find((entry) => entry.id === id)
      if (!server) throw new Error('Unknown server')
      await ensureLoaded()
      const token = credentials.current[id]?.token ?? null
      const addresses = await connectServer(server, token, deps)
      current.current = addresses
      switchTarget(true)
      try {
        await remoteHealth()
      } catch (error) {
        if (error instanceof ApiError && error.status === 401) note(id, { signInAgain: true })
        await disconnectServer(deps).catch(() => {})
        current.current = null
        switchTarget(false)
        setConnectedId(null)
        throw error
      }
      writeSelectedServer(storage, id)
      setConnectedId(id)
      setStartupFailure(null)
      note(id, { signInAgain: false })
      updateServers(serversRef.current.map((entry) => (entry.id === id ? { ...entry, lastUrl: addresses.url } : entry)))
    },
    [deps, ensureLoaded, note, storage, switchTarget, updateServers],
  )

  // At start: the tokens from the keyring, then the selected server, when there is one.
  const started = useRef(false)
  useEffect(() => {
    if (!ready || started.current) return
    started.current = true
    let live = true
    void (async () => {
      await ensureLoaded()
      const server = serversRef.current.find((entry) => entry.id === selectedAtStart)
      if (!server || !live) return
      try {
        await connect(server.id)
        if (live) setStartupPending(false)
      } catch {
        if (!live) return
        setStartupFailure(server.name)
        setStartupPending(false)
      }
    })()
    return () => {
      live = false
    }
  }, [ready, ensureLoaded, connect, selectedAtStart])

  // A connected server that refuses its token: the entry asks for a new sign-in.
  useEffect(() => {
    if (connectedId === null) return
    return onUnauthorized(() => note(connectedId, { signInAgain: true }))
  }, [connectedId, note])

  useEffect(() => {
    if (connectedId === null) return
    const refresh = () => {
      const server = serversRef.current.find((entry) => entry.id === connectedId)
      const addresses = current.current
      if (!server || !addresses) return
      refreshAddresses(server, addresses, credentials.current[connectedId]?.token ?? null, deps).then(
        (updated) => {
          if (updated !== server) updateServers(serversRef.current.map((entry) => (entry.id === updated.id ? updated : entry)))
        },
        (error: unknown) => console.warn(`[Servers] address refresh failed: ${errorMessage(error)}`),
      )
    }
    return scheduleAddressRefresh(refresh, (callback) =>
      shell.listen<{ focused?: unknown }>('window-focus-changed', (payload) => {
        if (payload?.focused === true) callback()
      }),
    )
  }, [connectedId, deps, shell, updateServers])

  const api = useMemo<ServersApi>(
    () => ({
      servers,
      connectedId,
      notes,
      startupFailure,
      startupPending,
      async saveServer(server, token) {
        const exists = serversRef.current.some((entry) => entry.id === server.id)
        updateServers(exists ? serversRef.current.map((entry) => (entry.id === server.id ? server : entry)) : [...serversRef.current, server])
        note(server.id, null)
        // Editing a server's addresses without a new way in keeps its token.
        const failure =
          token === null && exists
            ? null
            : await storeCredentials((current) => {
                const next = { ...current }
                if (token !== null) next[server.id] = { token }
                else delete next[server.id]
                return next
              })
        if (failure !== null) note(server.id, { unsaved: failure })
        return failure === null ? null : STORE_FAILED + failure
      },
      async removeServer(id) {
        if (connectedId === id) await chooseThisDevice()
        updateServers(serversRef.current.filter((entry) => entry.id !== id))
        note(id, null)
        await storeCredentials((current) => {
          const next = { ...current }
          delete next[id]
          return next
        })
      },
      connect,
      chooseThisDevice,
      tokenOf: (id) => credentials.current[id]?.token ?? null,
      markSignInAgain: (id) => note(id, { signInAgain: true }),
    }),
    [servers, connectedId, notes, startupFailure, startupPending, updateServers, storeCredentials, note, connect, chooseThisDevice],
  )

  return <ServersContext.Provider value={api}>{children}</ServersContext.Provider>
}
