import { QueryClientProvider } from '@tanstack/react-query'
import { act, fireEvent, render, renderHook, screen, waitFor, within } from '@testing-library/react'
import type { ReactNode } from 'react'
import { describe, expect, it } from 'vitest'
import { apiRequest } from '../api/client'
import { createQueryClient } from '../api/queryClient'
import type { ShellApi } from '../shell/context'
import { fakeServer, jsonAnswer } from '../testing/fakeServer'
import { ServerGate } from './ServerGate'
import type { PairedCredentials, RemoteProxySettings } from '../shell/commands'
import { ServersProvider, STORE_FAILED, useServers } from './ServersContext'
import { readSelectedServer, readServers, SELECTED_SERVER_KEY, SERVERS_KEY, writeServers, type SavedServer } from './store'

const attic: SavedServer = { id: 's1', name: 'Attic', url: 'http://a:1', fallbackUrl: null, lastUrl: null, advertised: [] }

// Everything local storage holds, as one text.
const storedText = () => Object.keys(localStorage).map((key) => `${key}=${localStorage.getItem(key)}`).join('\n')

describe('the saved list', () => {
  it.each([
    ['not JSON', '{', []],
    ['not a list', '{"id":"x"}', []],
    ['entries without id or url are dropped', '[{"id":"s1"},{"url":"http://a"},{"id":"s2","url":"http://b"}]', [{ id: 's2', name: 'http://b', url: 'http://b', fallbackUrl: null, lastUrl: null, advertised: [] }]],
    ['a repeated id keeps the first', '[{"id":"s1","url":"http://a"},{"id":"s1","url":"http://b"}]', [{ id: 's1', name: 'http://a', url: 'http://a', fallbackUrl: null, lastUrl: null, advertised: [] }]],
    [
      'secrets on a record are not read',
      '[{"id":"s1","name":"Attic","url":"http://a:1","token":"t0ken","password":"hunter2"}]',
      [attic],
    ],
  ])('%s', (_what, text, expected) => {
    localStorage.setItem(SERVERS_KEY, text)
    expect(readServers(localStorage)).toEqual(expected)
  })

  it('writes no field beyond the list’s own, whatever the records carry', () => {
    const withSecrets = { ...attic, token: 't0ken', password: 'hunter2', credentials: { token: 'x' } } as SavedServer
    writeServers(localStorage, [withSecrets])
    expect(storedText()).not.toMatch(/t0ken|hunter2|credentials/)
    expect(readServers(localStorage)).toEqual([attic])
  })
})

interface FakeShellOptions {
  stored?: PairedCredentials
  storeFails?: string
}

function fakeShell({ stored = {}, storeFails }: FakeShellOptions = {}) {
  const calls = { proxy: [] as RemoteProxySettings[], stores: [] as PairedCredentials[] }
  const shell = {
    loadPairedServerCredentials: async () => stored,
    storePairedServerCredentials: async (credentials: PairedCredentials) => {
      calls.stores.push(credentials)
      if (storeFails) throw new Error(storeFails)
      return null
    },
    setRemoteProxy: async (settings: RemoteProxySettings) => {
      calls.proxy.push(settings)
      return null
    },
    testRemoteServer: async () => ({ success: true }),
    listen: () => () => {},
  }
  return { shell: shell as unknown as ShellApi, calls }
}

function renderServers(shell: ShellApi) {
  const client = createQueryClient()
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={client}>
      <ServersProvider shell={shell} ready>
        {children}
      </ServersProvider>
    </QueryClientProvider>
  )
  return renderHook(() => useServers()!, { wrapper })
}

describe('the server store with its keyring', () => {
  it.each([
    // [what, token saved, keyring failure, answer, keyring objects sent]
    ['a token goes to the keyring only', 's3cret-token', undefined, null, [{ s1: { token: 's3cret-token' } }]],
    ['without a token the keyring gets the object without the entry', null, undefined, null, [{}]],
    ['a refused store says so and keeps the server for this run', 's3cret-token', 'OS credential store is unavailable: no bus', `${STORE_FAILED}OS credential store is unavailable: no bus`, [{ s1: { token: 's3cret-token' } }]],
  ])('%s', async (_what, token, storeFails, answer, stores) => {
    const { shell, calls } = fakeShell({ storeFails })
    const { result } = renderServers(shell)
    let failure: string | null = 'unset'
    await act(async () => {
      failure = await result.current.saveServer(attic, token)
    })
    expect(failure).toBe(answer)
    expect(calls.stores).toEqual(stores)
    expect(result.current.servers).toEqual([attic])
    expect(result.current.tokenOf('s1')).toBe(token)
    if (storeFails) expect(result.current.notes.s1?.unsaved).toBe(storeFails)
    expect(readServers(localStorage)).toEqual([attic])
    expect(storedText()).not.toContain('s3cret-token')
  })

  it('connects with the keyring’s token, remembers the choice without it, and removing the server switches back first', async () => {
    writeServers(localStorage, [attic])
    const { shell, calls } = fakeShell({ stored: { s1: { token: 'kept-token' } } })
    const { result } = renderServers(shell)
    await waitFor(() => expect(result.current.tokenOf('s1')).toBe('kept-token'))
    await act(() => result.current.connect('s1'))
    expect(calls.proxy).toEqual([{ url: 'http://a:1', fallbackUrl: null, token: 'kept-token' }])
    expect(result.current.connectedId).toBe('s1')
    expect(readSelectedServer(localStorage)).toBe('s1')
    expect(storedText()).not.toContain('kept-token')

    // A request the server refuses (a revoked token) marks the entry.
    fakeServer().answer({ 'GET /api/images': () => jsonAnswer(401, { detail: 'Invalid token' }) })
    await act(() => apiRequest('GET', '/images').catch(() => null))
    expect(result.current.notes.s1?.signInAgain).toBe(true)

    await act(() => result.current.removeServer('s1'))
    expect(calls.proxy.at(-1)).toEqual({ url: null, fallbackUrl: null, token: null })
    expect(result.current.connectedId).toBeNull()
    expect(localStorage.getItem(SELECTED_SERVER_KEY)).toBeNull()
    expect(calls.stores.at(-1)).toEqual({})
    expect(result.current.servers).toEqual([])
  })
})

describe('start-up with another server selected', () => {
  function renderGate(shell: ShellApi) {
    const client = createQueryClient()
    render(
      <QueryClientProvider client={client}>
        <ServersProvider shell={shell} ready>
          <ServerGate>
            <p data-testid="views">views</p>
          </ServerGate>
        </ServersProvider>
      </QueryClientProvider>,
    )
  }

  it.each([
    // [what, the relay's health answer, shown afterwards]
    ['a server that answers shows the views, connected', { directories: [] }, 'views'],
    ['one that does not shows the chooser', () => jsonAnswer(502, { detail: 'Proxy error: connection refused' }), 'chooser'],
  ])('%s', async (_what, health, shown) => {
    writeServers(localStorage, [attic])
    localStorage.setItem(SELECTED_SERVER_KEY, 's1')
    fakeServer().answer({ 'GET /api/directories': () => (typeof health === 'function' ? health() : health) })
    const { shell, calls } = fakeShell({ stored: { s1: { token: 'kept-token' } } })
    renderGate(shell)
    if (shown === 'views') {
      await screen.findByTestId('views')
      expect(calls.proxy).toEqual([{ url: 'http://a:1', fallbackUrl: null, token: 'kept-token' }])
      return
    }
    const chooser = await screen.findByTestId('server-chooser')
    expect(within(chooser).getByRole('heading').textContent).toBe('Could not connect to Attic')
    expect(calls.proxy.at(-1)).toEqual({ url: null, fallbackUrl: null, token: null })
    fireEvent.click(within(chooser).getByText('This device'))
    await screen.findByTestId('views')
    expect(readSelectedServer(localStorage)).toBeNull()
  })
})
