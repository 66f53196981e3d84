import { QueryClientProvider } from '@tanstack/react-query'
import { fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { createQueryClient } from '../../../api/queryClient'
import { ToastProvider } from '../../../components/Toasts'
import { ServersProvider } from '../../../servers/ServersContext'
import { exchangePassword } from '../../../servers/signIn'
import { readServers } from '../../../servers/store'
import type { ShellApi } from '../../../shell/context'
import { ShellContext } from '../../../shell/context'
import type { PairedCredentials, RemoteProxySettings, RemoteTestAnswer } from '../../../shell/commands'
import ServersSection, { BROWSER_NOTE } from './ServersSection'

function fakeShell(test: RemoteTestAnswer = { success: true }) {
  const calls = { proxy: [] as RemoteProxySettings[], stores: [] as PairedCredentials[] }
  const shell = {
    loadPairedServerCredentials: vi.fn(async () => ({})),
    storePairedServerCredentials: vi.fn(async (credentials: PairedCredentials) => {
      calls.stores.push(credentials)
      return null
    }),
    setRemoteProxy: vi.fn(async (settings: RemoteProxySettings) => {
      calls.proxy.push(settings)
      return null
    }),
    testRemoteServer: vi.fn(async () => test),
    verifyRemoteHandshake: vi.fn(async () => ({ success: true, token: 'paired-token', serverId: 'srv-9', serverName: 'Attic' })),
    listen: () => () => {},
  }
  return { shell, calls }
}

function renderSection(shell: ReturnType<typeof fakeShell>['shell'] | null) {
  const client = createQueryClient()
  const section = <ServersSection />
  render(
    <QueryClientProvider client={client}>
      <ShellContext.Provider value={shell as unknown as ShellApi | null}>
        <ToastProvider>
          {shell ? (
            <ServersProvider shell={shell as unknown as ShellApi} ready>
              {section}
            </ServersProvider>
          ) : (
            section
          )}
        </ToastProvider>
      </ShellContext.Provider>
    </QueryClientProvider>,
  )
}

async function addServer(address: string, way: 'none' | 'pairing' | 'token', secret = '') {
  fireEvent.click(screen.getByTestId('server-add'))
  fireEvent.change(screen.getByTestId('server-address'), { target: { value: address } })
  fireEvent.click(screen.getByTestId(`server-way-${way}`))
  if (way !== 'none') fireEvent.change(screen.getByTestId('server-secret'), { target: { value: secret } })
  fireEvent.click(screen.getByTestId('server-save'))
  await waitFor(() => expect(screen.queryByTestId('server-form')).toBeNull())
}

const entryNamed = (name: string) =>
  screen.getAllByTestId('server-entry').find((entry) => within(entry).getByTestId('server-name').textContent === name)!

describe('Settings › Servers', () => {
  it('in a browser says where other servers are used', () => {
    renderSection(null)
    expect(screen.getByTestId('servers-browser-note').textContent).toBe(BROWSER_NOTE)
    expect(screen.queryByTestId('server-add')).toBeNull()
  })

  it.each([
    // [way, secret, saved name, keyring object]
    ['token', 'pasted-token', 'http://nas.local:8790', (id: string) => ({ [id]: { token: 'pasted-token' } })],
    ['pairing', '123456', 'Attic', () => ({ 'srv-9': { token: 'paired-token' } })],
    ['none', '', 'http://nas.local:8790', () => ({})],
  ] as const)('adds a server with %s: the list shows it, the token goes to the keyring only', async (way, secret, name, keyring) => {
    const { shell, calls } = fakeShell()
    renderSection(shell)
    expect(screen.getAllByTestId('server-name').map((node) => node.textContent)).toEqual(['This device'])
    await addServer('nas.local:8790', way, secret)
    expect(screen.getAllByTestId('server-name').map((node) => node.textContent)).toEqual(['This device', name])
    const [saved] = readServers(localStorage)
    expect(saved.url).toBe('http://nas.local:8790')
    expect(calls.stores).toEqual([keyring(saved.id)])
    if (way === 'pairing') expect(shell.verifyRemoteHandshake).toHaveBeenCalledWith('http://nas.local:8790', '123456')
    expect(JSON.stringify({ ...localStorage })).not.toMatch(/pasted-token|paired-token/)
  })

  it('shows a refused pairing code and keeps nothing', async () => {
    const { shell, calls } = fakeShell()
    shell.verifyRemoteHandshake.mockResolvedValueOnce({ success: false, error: 'Invalid or expired pairing code' } as never)
    renderSection(shell)
    fireEvent.click(screen.getByTestId('server-add'))
    fireEvent.change(screen.getByTestId('server-address'), { target: { value: 'https://nas.example' } })
    fireEvent.click(screen.getByTestId('server-way-pairing'))
    fireEvent.change(screen.getByTestId('server-secret'), { target: { value: 'x' } })
    fireEvent.click(screen.getByTestId('server-save'))
    await waitFor(() => expect(screen.getByTestId('server-form-error').textContent).toBe('Invalid or expired pairing code'))
    expect(shell.verifyRemoteHandshake).toHaveBeenCalledWith('https://nas.example', 'x')
    expect(calls.stores).toEqual([])
    expect(readServers(localStorage)).toEqual([])
  })

  it.each([
    [{ success: true }, 'Reachable'],
    [{ success: false, error: 'Connection refused', networkFailure: true }, 'Could not reach http://nas.local:8790'],
  ])('Test of %j says %j', async (answer, text) => {
    const { shell } = fakeShell(answer)
    renderSection(shell)
    await addServer('nas.local:8790', 'token', 't')
    fireEvent.click(within(entryNamed('http://nas.local:8790')).getByTestId('server-test'))
    await waitFor(() => expect(screen.getByTestId('server-test-result').textContent).toBe(text))
    expect(shell.testRemoteServer).toHaveBeenCalledWith({ url: 'http://nas.local:8790', token: 't' })
  })

  it.each([
    ['with a pairing code at hand "Authentication required" is reachable', 'pairing', '123456', 'Reachable'],
    ['without one it is said as it is', 'none', '', 'Authentication required'],
  ] as const)('Test in the form: %s', async (_what, way, secret, text) => {
    const { shell } = fakeShell({ success: false, error: 'Authentication required', networkFailure: false })
    renderSection(shell)
    fireEvent.click(screen.getByTestId('server-add'))
    fireEvent.change(screen.getByTestId('server-address'), { target: { value: 'nas.local:8790' } })
    fireEvent.click(screen.getByTestId(`server-way-${way}`))
    if (secret) fireEvent.change(screen.getByTestId('server-secret'), { target: { value: secret } })
    fireEvent.click(screen.getByTestId('server-form-test'))
    await waitFor(() => expect(screen.getByTestId('server-form-test-result').textContent).toBe(text))
    expect(shell.testRemoteServer).toHaveBeenCalledWith({ url: 'http://nas.local:8790', token: null })
  })

  it('Connect sets the relay and marks the server; This device sends all three null', async () => {
    const { shell, calls } = fakeShell()
    renderSection(shell)
    await addServer('nas.local:8790', 'token', 'tok')
    fireEvent.click(within(entryNamed('http://nas.local:8790')).getByTestId('server-connect'))
    await waitFor(() => expect(within(entryNamed('http://nas.local:8790')).getByTestId('server-connected')).toBeTruthy())
    expect(within(entryNamed('This device')).queryByTestId('server-connected')).toBeNull()
    expect(calls.proxy).toEqual([{ url: 'http://nas.local:8790', fallbackUrl: null, token: 'tok' }])
    fireEvent.click(within(entryNamed('This device')).getByTestId('server-connect'))
    await waitFor(() => expect(within(entryNamed('http://nas.local:8790')).queryByTestId('server-connected')).toBeNull())
    expect(within(entryNamed('This device')).getByTestId('server-connected')).toBeTruthy()
    expect(calls.proxy.at(-1)).toEqual({ url: null, fallbackUrl: null, token: null })
  })

  // Each entry offers Connect unless the window shows it; then it says "Connected" in that place.
  const actionsOf = (name: string) =>
    within(entryNamed(name))
      .queryAllByTestId(/^server-(connect|connected)$/)
      .map((node) => node.textContent)
  it.each([
    ['this device', null, [['This device', ['Connected']], ['http://nas.local:8790', ['Connect']]]],
    ['the saved server', 'http://nas.local:8790', [['This device', ['Connect']], ['http://nas.local:8790', ['Connected']]]],
  ] as const)('while %s is shown, it says Connected and offers no Connect', async (_what, connectTo, expected) => {
    const { shell } = fakeShell()
    renderSection(shell)
    await addServer('nas.local:8790', 'token', 'tok')
    if (connectTo) {
      fireEvent.click(within(entryNamed(connectTo)).getByTestId('server-connect'))
      await waitFor(() => expect(within(entryNamed(connectTo)).queryByTestId('server-connect')).toBeNull())
    }
    for (const [name, actions] of expected) expect(actionsOf(name)).toEqual(actions)
  })
})

describe('signing in with a user name and password', () => {
  it.each([
    ['a token', { status: 200, statusText: 'OK', body: { token: 'jwt', user: { id: 1 } } }, 'jwt'],
    ['a refusal with detail', { status: 401, statusText: 'Unauthorized', body: { detail: 'Invalid credentials' } }, new Error('Invalid credentials')],
    ['a refusal without text', { status: 500, statusText: '', body: '<html>' }, new Error('Server returned 500')],
    ['no token', { status: 200, statusText: 'OK', body: {} }, new Error('The server did not issue a device credential')],
  ])('%s', async (_what, response, outcome) => {
    const post = vi.fn(async () => response)
    const result = exchangePassword('https://nas.example', 'ann', 'pw', post)
    if (outcome instanceof Error) await expect(result).rejects.toThrow(outcome.message)
    else await expect(result).resolves.toBe(outcome)
    expect(post).toHaveBeenCalledWith('https://nas.example/api/users/login', { username: 'ann', password: 'pw' })
  })
})
