import { afterEach, describe, expect, it, vi } from 'vitest'
import type { RemoteProxySettings } from '../shell/commands'
import { ADDRESS_REFRESH_MS, connectServer, disconnectServer, refreshAddresses, scheduleAddressRefresh, type ConnectionDeps } from './connection'
import type { SavedServer } from './store'

const saved: SavedServer = { id: 's1', name: 'Attic', url: 'http://a:1', fallbackUrl: null, lastUrl: null, advertised: [] }

function deps(addresses: unknown = null, answering: string[] = []) {
  const sent: RemoteProxySettings[] = []
  const value: ConnectionDeps = {
    setRemoteProxy: async (settings) => {
      sent.push(settings)
      return null
    },
    probe: async (address) => answering.includes(address),
    fetchAddresses: async () => addresses,
  }
  return { sent, value }
}

afterEach(() => vi.useRealTimers())

describe('connecting', () => {
  it('hands the relay the chosen address, the fallback and the token', async () => {
    const { sent, value } = deps(null, ['http://b:2'])
    const chosen = await connectServer({ ...saved, fallbackUrl: 'http://b:2' }, 'tok', value)
    expect(chosen).toEqual({ url: 'http://b:2', fallbackUrl: 'http://a:1' })
    expect(sent).toEqual([{ url: 'http://b:2', fallbackUrl: 'http://a:1', token: 'tok' }])
  })

  it('this device sends all three null', async () => {
    const { sent, value } = deps()
    await disconnectServer(value)
    expect(sent).toEqual([{ url: null, fallbackUrl: null, token: null }])
  })
})

describe('address refresh', () => {
  it.each([
    // [what, server, answer of /network/addresses, relay update expected, advertised afterwards]
    [
      'new addresses become the fallback, sent with expectedUrl',
      saved,
      { tailscale_url: 'http://100.64.0.2:8790', local_url: 'http://192.168.1.9:8790' },
      { url: 'http://a:1', fallbackUrl: 'http://100.64.0.2:8790', token: 'tok', expectedUrl: 'http://a:1' },
      ['http://100.64.0.2:8790', 'http://192.168.1.9:8790'],
    ],
    [
      'the saved fallback stays first',
      { ...saved, fallbackUrl: 'http://b:2' },
      { tailscale_url: null, local_url: 'http://192.168.1.9:8790' },
      { url: 'http://a:1', fallbackUrl: 'http://b:2', token: 'tok', expectedUrl: 'http://a:1' },
      ['http://192.168.1.9:8790'],
    ],
    [
      'an advertised address equal to the current one is not its own fallback',
      saved,
      { tailscale_url: 'http://a:1', local_url: null },
      { url: 'http://a:1', fallbackUrl: null, token: 'tok', expectedUrl: 'http://a:1' },
      ['http://a:1'],
    ],
  ])('%s', async (_what, server, answer, update, advertised) => {
    const { sent, value } = deps(answer)
    const updated = await refreshAddresses(server, { url: 'http://a:1', fallbackUrl: server.fallbackUrl }, 'tok', value)
    expect(sent).toEqual([update])
    expect(updated.advertised).toEqual(advertised)
  })

  it('a server without the route (404, null here) changes nothing and sends nothing', async () => {
    const { sent, value } = deps(null)
    const updated = await refreshAddresses(saved, { url: 'http://a:1', fallbackUrl: null }, 'tok', value)
    expect(sent).toEqual([])
    expect(updated).toBe(saved)
  })

  it('runs every 300,000 ms, on focus and when the network comes back, until stopped', () => {
    vi.useFakeTimers()
    const refresh = vi.fn()
    let focus: (() => void) | null = null
    const stop = scheduleAddressRefresh(refresh, (callback) => {
      focus = callback
      return () => {
        focus = null
      }
    })
    expect(ADDRESS_REFRESH_MS).toBe(300_000)
    vi.advanceTimersByTime(ADDRESS_REFRESH_MS - 1)
    expect(refresh).toHaveBeenCalledTimes(0)
    vi.advanceTimersByTime(1)
    expect(refresh).toHaveBeenCalledTimes(1)
    focus!()
    window.dispatchEvent(new Event('online'))
    expect(refresh).toHaveBeenCalledTimes(3)
    stop()
    expect(focus).toBeNull()
    vi.advanceTimersByTime(ADDRESS_REFRESH_MS * 2)
    window.dispatchEvent(new Event('online'))
    expect(refresh).toHaveBeenCalledTimes(3)
  })
})
