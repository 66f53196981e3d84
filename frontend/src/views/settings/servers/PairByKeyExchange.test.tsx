import { QueryClientProvider } from '@tanstack/react-query'
import { fireEvent, render, screen, waitFor } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { createQueryClient } from '../../../api/queryClient'
import { importEncryptionKey, sealEnvelope } from '../../../pairing/envelope'
import { grantServer, keysOfDesktop, SERVER_ID } from '../../../pairing/testStandIns'
import { ServersProvider } from '../../../servers/ServersContext'
import { readServers } from '../../../servers/store'
import type { ShellApi } from '../../../shell/context'
import type { PairedCredentials } from '../../../shell/commands'
import { installFakeBridge } from '../../../testing/fakeBridge'
import { fakeServer, jsonAnswer, type FakeRequest } from '../../../testing/fakeServer'
import { EXPIRED_TEXT, PairByKeyExchange } from './PairByKeyExchange'

const SESSION_ID = '3b9d6f1e-2c4a-4e8b-9f0d-1a2b3c4d5e6f'
const SESSIONS = '/api/device-pairing/desktop-sessions'

function renderPairing() {
  const stores: PairedCredentials[] = []
  const shell = {
    loadPairedServerCredentials: vi.fn(async () => ({})),
    storePairedServerCredentials: vi.fn(async (credentials: PairedCredentials) => {
      stores.push(credentials)
      return null
    }),
    setRemoteProxy: vi.fn(async () => null),
    testRemoteServer: vi.fn(async () => ({ success: true })),
    listen: () => () => {},
  }
  installFakeBridge({ backend_get_port: () => 8790 })
  render(
    <QueryClientProvider client={createQueryClient()}>
      <ServersProvider shell={shell as unknown as ShellApi} ready>
        <PairByKeyExchange loadKeys={keysOfDesktop} />
      </ServersProvider>
    </QueryClientProvider>,
  )
  return { stores }
}

// This computer's server: one session, polled as waiting until `deliveries` has entries.
function localSession(expiresAt = Math.floor(Date.now() / 1000) + 120) {
  const deliveries: { serverId: string; encryptedPayload: string }[] = []
  fakeServer().answer({
    [`POST ${SESSIONS}`]: (request: FakeRequest) => {
      const body = request.body as Record<string, string>
      return {
        callbackPublicKeySpki: 'Y2FsbGJhY2s=',
        callbackUrls: ['http://127.0.0.1:8790'],
        displayName: body.displayName,
        encryptionPublicKeySpki: body.encryptionPublicKeySpki,
        expiresAt,
        publicKeyFingerprint: body.publicKeyFingerprint,
        requestedScope: 'local_network_write',
        sessionId: SESSION_ID,
        sessionSecret: 'session-secret',
        signingPublicKeySpki: body.signingPublicKeySpki,
        type: 'quillmarsh-desktop-pairing',
        version: 1,
      }
    },
    [`GET ${SESSIONS}/${SESSION_ID}`]: (request: FakeRequest) =>
      request.headers['x-quillmarsh-pairing-secret'] !== 'session-secret'
        ? jsonAnswer(404, { detail: 'Pairing session expired or does not exist' })
        : { deliveries, displayName: 'Hollowmere desktop', expiresAt, publicKeyFingerprint: 'f', status: deliveries.length ? 'authorized' : 'waiting' },
    [`DELETE ${SESSIONS}/${SESSION_ID}`]: () => ({ success: true }),
  })
  return deliveries
}

describe('Pair by key exchange', () => {
  it('shows the code for this desktop’s keys, then finishes by itself once a server delivers a grant', async () => {
    const keys = await keysOfDesktop()
    const deliveries = localSession()
    const { stores } = renderPairing()
    fireEvent.change(screen.getByTestId('pair-name'), { target: { value: '  Study desktop ' } })
    fireEvent.click(screen.getByTestId('pair-start'))
    const code = await screen.findByTestId('pair-code')
    expect(fakeServer().requestsTo('POST', SESSIONS)[0]!.body).toEqual({
      displayName: 'Study desktop',
      signingPublicKeySpki: keys.signingSpki,
      encryptionPublicKeySpki: keys.encryptionSpki,
      publicKeyFingerprint: keys.fingerprint,
    })
    expect(JSON.parse((code as HTMLTextAreaElement).value)).toMatchObject({ sessionId: SESSION_ID, type: 'quillmarsh-desktop-pairing' })
    expect(screen.getByTestId('pair-key').textContent).toBe(`Key ${keys.fingerprint.slice(0, 8)}`)
    expect(screen.getByTestId('pair-time-left').textContent).toMatch(/^Code valid for (2:00|1:5\d)$/)
    expect(screen.getByRole('img', { name: 'Pairing code' })).toBeTruthy()

    // Polled with the secret while it waits.
    await waitFor(() => expect(fakeServer().requestsTo('GET', `${SESSIONS}/${SESSION_ID}`).length).toBeGreaterThan(0))
    expect(fakeServer().requestsTo('GET', `${SESSIONS}/${SESSION_ID}`)[0]!.headers['x-quillmarsh-pairing-secret']).toBe('session-secret')

    const server = grantServer()
    const grant = server.issue({ body: { signingPublicKeySpki: keys.signingSpki } } as unknown as FakeRequest) as Record<string, string | number>
    fakeServer().answer({ 'POST /api/device-pairing/exchange': server.exchange })
    const sealed = await sealEnvelope(await importEncryptionKey(keys.encryptionSpki), {
      serverId: SERVER_ID,
      serverName: 'Attic library',
      serverUrls: ['http://127.0.0.1:8791'],
      grantId: grant.grantId as string,
      grantSecret: grant.grantSecret as string,
      challenge: grant.challenge as string,
      expiresAt: grant.expiresAt as number,
    })
    deliveries.push({ serverId: SERVER_ID, encryptedPayload: sealed })

    expect((await screen.findByTestId('pair-done')).textContent).toBe('Paired with Attic library. It is listed under Servers.')
    expect(stores.at(-1)).toEqual({ [SERVER_ID]: { token: 'device-token' } })
    expect(readServers(localStorage)).toEqual([
      { id: SERVER_ID, name: 'Attic library', url: 'http://127.0.0.1:8791', fallbackUrl: null, lastUrl: 'http://127.0.0.1:8791', advertised: [] },
    ])
    await waitFor(() => expect(fakeServer().requestsTo('DELETE', `${SESSIONS}/${SESSION_ID}`)).toHaveLength(1))
    expect(fakeServer().requestsTo('DELETE', `${SESSIONS}/${SESSION_ID}`)[0]!.headers['x-quillmarsh-pairing-secret']).toBe('session-secret')
  })

  it('Cancel ends the session', async () => {
    localSession()
    renderPairing()
    fireEvent.click(screen.getByTestId('pair-start'))
    fireEvent.click(await screen.findByTestId('pair-cancel'))
    await waitFor(() => expect(fakeServer().requestsTo('DELETE', `${SESSIONS}/${SESSION_ID}`)).toHaveLength(1))
    expect(screen.queryByTestId('pair-code')).toBeNull()
    expect(screen.getByTestId('pair-start')).toBeTruthy()
  })

  it('says the code expired when its time is up', async () => {
    localSession(Math.floor(Date.now() / 1000) + 1)
    renderPairing()
    fireEvent.click(screen.getByTestId('pair-start'))
    expect((await screen.findByTestId('pair-expired')).textContent).toBe(EXPIRED_TEXT)
    expect(screen.queryByTestId('pair-code')).toBeNull()
  })

  it('says the code expired when the server no longer has the session', async () => {
    localSession()
    renderPairing()
    fireEvent.click(screen.getByTestId('pair-start'))
    await screen.findByTestId('pair-code')
    fakeServer().answer({ [`GET ${SESSIONS}/${SESSION_ID}`]: () => jsonAnswer(404, { detail: 'Pairing session expired or does not exist' }) })
    expect((await screen.findByTestId('pair-expired')).textContent).toBe(EXPIRED_TEXT)
  })

  it('shows the server’s refusal to open a session', async () => {
    fakeServer().answer({ [`POST ${SESSIONS}`]: () => jsonAnswer(429, { detail: 'Rate limit exceeded. Try again in 12 seconds' }) })
    renderPairing()
    fireEvent.click(screen.getByTestId('pair-start'))
    expect((await screen.findByTestId('pair-error')).textContent).toBe('Rate limit exceeded. Try again in 12 seconds')
  })
})
