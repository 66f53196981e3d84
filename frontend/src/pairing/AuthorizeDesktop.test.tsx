import { fireEvent, render, screen, waitFor } from '@testing-library/react'
import { afterEach, describe, expect, it } from 'vitest'
import { BROWSER_TARGET, remoteServerTarget } from '../api/base'
import { configureApi } from '../api/client'
import { fakeServer, jsonAnswer } from '../testing/fakeServer'
import { AuthorizeDesktop } from './AuthorizeDesktop'
import { openEnvelope } from './envelope'
import { WRONG_SCOPE } from './payload'
import { desktopSession, grantServer, keysOfDesktop, PATHS, SERVER_ID, SESSION } from './testStandIns'

async function pasteCode(code: string) {
  render(<AuthorizeDesktop />)
  fireEvent.change(screen.getByTestId('authorize-code'), { target: { value: code } })
  fireEvent.click(screen.getByTestId('authorize-check'))
}

describe('Authorize a desktop', () => {
  it('checks the pasted code at the desktop, signs in and sends it the grant', async () => {
    const keys = await keysOfDesktop()
    const desktop = desktopSession(keys, ['http://desk.test:8790'])
    const server = grantServer()
    fakeServer().answer({
      [PATHS.verify]: desktop.verify,
      [PATHS.deliver]: desktop.deliver,
      'POST /api/users/login': (request) =>
        (request.body as { password: string }).password === 'right' ? { success: true, token: 'login-token' } : jsonAnswer(401, { detail: 'Invalid username or password' }),
      'POST /api/device-pairing/grants': server.issue,
      'GET /api/network/addresses': () => ({ local_url: 'http://10.1.2.3:8790', server_id: SERVER_ID, server_port: 8790, tailscale_url: null }),
    })
    await pasteCode(JSON.stringify(desktop.payload))
    expect((await screen.findByTestId('authorize-desktop-label')).textContent).toBe(`Study desktop, key ${keys.fingerprint.slice(0, 8)}`)
    expect(fakeServer().requestsTo('POST', `/api/device-pairing/desktop-sessions/${SESSION}/verify`)).toHaveLength(1)

    fireEvent.change(screen.getByTestId('authorize-username'), { target: { value: 'writer' } })
    fireEvent.change(screen.getByTestId('authorize-password'), { target: { value: 'wrong' } })
    fireEvent.click(screen.getByTestId('authorize-send'))
    expect((await screen.findByTestId('authorize-error')).textContent).toBe('Invalid username or password')
    expect(fakeServer().requestsTo('POST', '/api/device-pairing/grants')).toHaveLength(0)

    fireEvent.change(screen.getByTestId('authorize-password'), { target: { value: 'right' } })
    fireEvent.click(screen.getByTestId('authorize-send'))
    expect((await screen.findByTestId('authorize-result')).textContent).toBe('Sent to Study desktop. It finishes pairing by itself within 2 minutes.')
    expect(fakeServer().requestsTo('POST', '/api/users/login').at(-1)!.body).toEqual({ username: 'writer', password: 'right' })
    expect(fakeServer().requestsTo('POST', '/api/device-pairing/grants')[0]!.headers.authorization).toBe('Bearer login-token')
    expect(desktop.deliveries.map((delivery) => delivery.serverId)).toEqual([SERVER_ID])
  })

  it('shows why a code is refused, and asks no one', async () => {
    const keys = await keysOfDesktop()
    const desktop = desktopSession(keys, ['http://desk.test:8790'])
    await pasteCode(JSON.stringify({ ...desktop.payload, requestedScope: 'local_network_read' }))
    expect((await screen.findByTestId('authorize-error')).textContent).toBe(WRONG_SCOPE)
    expect(fakeServer().requests.filter((request) => request.path.includes('device-pairing'))).toHaveLength(0)
  })

  it('shows the desktop’s refusal when no address holds the session', async () => {
    const keys = await keysOfDesktop()
    const desktop = desktopSession(keys, ['http://desk.test:8790'])
    fakeServer().answer({ [PATHS.verify]: () => jsonAnswer(404, { detail: 'Pairing session expired or does not exist' }) })
    await pasteCode(JSON.stringify(desktop.payload))
    expect((await screen.findByTestId('authorize-error')).textContent).toBe('The other desktop did not answer: Pairing session expired or does not exist')
    expect(screen.queryByTestId('authorize-desktop-label')).toBeNull()
  })

  it('waits for a sign-in before it can authorize', async () => {
    const keys = await keysOfDesktop()
    const desktop = desktopSession(keys, ['http://desk.test:8790'])
    fakeServer().answer({ [PATHS.verify]: desktop.verify })
    await pasteCode(JSON.stringify(desktop.payload))
    await waitFor(() => expect(screen.getByTestId('authorize-send')).toHaveProperty('disabled', true))
  })
})

describe('Authorize a desktop with another server selected', () => {
  afterEach(() => configureApi(BROWSER_TARGET))

  it('issues the grant through the relay, with this window’s own credential and no sign-in', async () => {
    configureApi(remoteServerTarget(8790))
    const keys = await keysOfDesktop()
    const desktop = desktopSession(keys, ['http://desk.test:8790'])
    const server = grantServer()
    fakeServer().answer({
      [PATHS.verify]: desktop.verify,
      [PATHS.deliver]: desktop.deliver,
      'POST /remote/api/device-pairing/grants': server.issue,
      'GET /remote/api/network/addresses': () => ({ local_url: 'http://192.168.1.20:8790', server_id: SERVER_ID, server_port: 8790, tailscale_url: 'http://100.64.0.7:8790' }),
    })
    await pasteCode(JSON.stringify(desktop.payload))
    await screen.findByTestId('authorize-desktop-label')
    expect(screen.queryByTestId('authorize-username')).toBeNull()
    fireEvent.click(screen.getByTestId('authorize-send'))
    await screen.findByTestId('authorize-result')
    expect(fakeServer().requestsTo('POST', '/api/users/login')).toHaveLength(0)
    expect(fakeServer().requestsTo('POST', '/remote/api/device-pairing/grants')[0]!.headers.authorization).toBeUndefined()
    const opened = await openEnvelope(keys.encryption.privateKey, desktop.deliveries[0]!.encryptedPayload)
    // Only what the server advertises: the relay's own loopback address means nothing to the other desktop.
    expect(opened.serverUrls).toEqual(['http://192.168.1.20:8790', 'http://100.64.0.7:8790'])
  })
})
