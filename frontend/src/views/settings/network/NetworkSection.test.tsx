import { fireEvent, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { canClose, countdownText, fingerprintLabel, leaseText, type UpnpMapping } from '../../../api/network'
import { fakeServer, jsonAnswer } from '../../../testing/fakeServer'
import { renderPage } from '../../../testing/renderPage'
import { RESTART_MANUALLY } from './RestartNotice'

const DEFAULTS = {
  allow_settings_local_network: false,
  auth_required_level: 'local_network',
  local_network_enabled: false,
  local_port: 8790,
  public_network_enabled: false,
  public_port: 8791,
  upnp_enabled: false,
}

function answerNetwork(stored: Record<string, unknown> = { ...DEFAULTS }) {
  fakeServer().answer({
    'GET /api/network': () => ({
      settings: stored,
      local_ip: '10.1.2.3',
      all_local_ips: ['10.1.2.3', '100.64.0.7'],
      local_url: stored.local_network_enabled === true ? `http://10.1.2.3:${String(stored.local_port)}` : null,
      public_url: null,
      upnp_status: null,
    }),
    'POST /api/network': ({ body }) => {
      Object.assign(stored, body as object)
      return { success: true, settings: stored, restart_required: true }
    },
    'GET /api/network/addresses': () => ({ local_url: null, server_id: 'u', server_port: 8790, tailscale_url: null }),
  })
  return stored
}

const mapping = (protocol: string, port: number, lease = 0): UpnpMapping => ({
  description: 'Hollowmere',
  enabled: true,
  external_port: port,
  internal_client: '10.1.2.3',
  internal_port: port,
  lease_duration: lease,
  protocol,
  remote_host: '',
})

describe('the rules of the network answers', () => {
  it.each([
    ['2026-12-21T06:05:00+00:00', Date.parse('2026-12-21T06:00:00Z'), '5:00'],
    ['2026-12-21T06:05:00.000+00:00', Date.parse('2026-12-21T06:00:00.500Z'), '5:00'],
    ['2026-12-21T06:05:00+00:00', Date.parse('2026-12-21T06:04:50Z'), '0:10'],
    ['2026-12-21T06:05:00+00:00', Date.parse('2026-12-21T06:04:59.001Z'), '0:01'],
    ['2026-12-21T06:05:00+00:00', Date.parse('2026-12-21T06:05:00Z'), '0:00'],
    ['2026-12-21T06:05:00+00:00', Date.parse('2026-12-21T07:00:00Z'), '0:00'],
    ['2026-12-21T06:15:09.25+00:00', Date.parse('2026-12-21T06:00:00Z'), '15:10'],
  ])('counts down to %s from %d as %s', (expires, now, text) => {
    expect(countdownText(expires, now)).toBe(text)
  })

  it('has no countdown without a readable expiry', () => {
    expect(countdownText(null, 0)).toBeNull()
    expect(countdownText('soon', 0)).toBeNull()
  })

  it.each([
    ['legacy-qr:0b5c1f0e-7f43-4f0c-9a39-3d5b2a1c9e11', 'QR pairing'],
    ['q1w2e3r4t5y6u7i8o9p0a1s2d3f4g5h6j7k8l9z0x1c', 'q1w2e3r4t5y6'],
    ['short', 'short'],
    ['legacy-qr', 'legacy-qr'],
  ])('shows the fingerprint %s as %s', (fingerprint, label) => {
    expect(fingerprintLabel(fingerprint)).toBe(label)
  })

  it.each([
    ['TCP', true],
    ['tcp', true],
    ['UDP', false],
  ])('offers Close on a %s mapping: %s', (protocol, closable) => {
    expect(canClose({ protocol })).toBe(closable)
  })

  it('reads lease 0 as permanent', () => {
    expect(leaseText(0)).toBe('permanent')
    expect(leaseText(3600)).toBe('3600 s')
  })
})

describe('Settings › Network', () => {
  it('saves every field and, in a browser, asks for a manual restart', async () => {
    const stored = answerNetwork()
    renderPage('/settings/network')
    fireEvent.click(await screen.findByTestId('network-local-enabled'))
    fireEvent.change(screen.getByTestId('network-local-port'), { target: { value: '9000' } })
    fireEvent.click(screen.getByTestId('network-save'))
    expect((await screen.findByTestId('network-restart-manually')).textContent).toBe(RESTART_MANUALLY)
    expect(screen.getByTestId('network-restart').textContent).toContain('Restart required')
    expect(screen.queryByTestId('network-restart-server')).toBeNull()
    expect(fakeServer().requestsTo('POST', '/api/network').map((request) => request.body)).toEqual([
      { ...DEFAULTS, local_network_enabled: true, local_port: 9000 },
    ])
    expect(stored.local_port).toBe(9000)
  })

  it('in the desktop window restarts the server', async () => {
    answerNetwork()
    const invoke = vi.fn(async () => null)
    renderPage('/settings/network', { invoke } as never)
    fireEvent.click(await screen.findByTestId('network-upnp-enabled'))
    fireEvent.click(screen.getByTestId('network-save'))
    fireEvent.click(await screen.findByTestId('network-restart-server'))
    await waitFor(() => expect(invoke).toHaveBeenCalledWith('backend_restart'))
    expect(screen.queryByText(RESTART_MANUALLY)).toBeNull()
    // Once the server runs on the saved settings, nothing is left to restart.
    await waitFor(() => expect(screen.queryByTestId('network-restart')).toBeNull())
  })

  it("shows a refusal's detail, and the error of another computer's host-only refusal", async () => {
    answerNetwork()
    renderPage('/settings/network')
    fakeServer().answer({
      'POST /api/network': () =>
        jsonAnswer(400, { detail: 'Invalid auth_required_level: x. Must be one of: none, public, local_network, always' }),
    })
    fireEvent.click(await screen.findByTestId('network-save'))
    expect((await screen.findByTestId('network-save-error')).textContent).toContain('Invalid auth_required_level: x.')
    fakeServer().answer({
      'POST /api/network': () =>
        jsonAnswer(403, { detail: 'Settings, network, and user management are restricted', error: 'This endpoint is only accessible from localhost' }),
    })
    fireEvent.click(screen.getByTestId('network-save'))
    await waitFor(() => expect(screen.getByTestId('network-save-error').textContent).toBe('This endpoint is only accessible from localhost'))
    expect(screen.queryByTestId('network-restart')).toBeNull()
  })

  it.each([
    [{ port: 8790, available: true, error: null }, 'Port 8790 is free'],
    [{ port: 8790, available: false, error: 'Address already in use (os error 98)' }, 'Port 8790: Address already in use (os error 98)'],
  ])('tests a port: %o', async (answer, text) => {
    answerNetwork()
    fakeServer().answer({ 'POST /api/network/test-port': () => answer })
    renderPage('/settings/network')
    fireEvent.click(await screen.findByTestId('network-test-port'))
    expect((await screen.findByTestId('network-test-port-result')).textContent).toBe(text)
    expect(fakeServer().requestsTo('POST', '/api/network/test-port')[0].body).toEqual({ port: 8790 })
  })

  it('lists mappings with Close on TCP rows only and opens a port with the defaults', async () => {
    answerNetwork()
    const mappings = [mapping('TCP', 8790), mapping('UDP', 5000, 7200)]
    fakeServer().answer({
      'GET /api/network/upnp/mappings': () => ({ success: true, mappings }),
      'POST /api/network/upnp/open-port': ({ body }) => ({ success: true, ...(body as object) }),
      'DELETE /api/network/upnp/close-port/*': ({ path }) => {
        const port = Number(path.split('/').at(-1))
        mappings.splice(mappings.findIndex((each) => each.external_port === port && each.protocol === 'TCP'), 1)
        return { success: true, external_port: port }
      },
    })
    renderPage('/settings/network')
    fireEvent.click(await screen.findByTestId('upnp-list'))
    const rows = await screen.findAllByTestId('upnp-mapping')
    expect(rows).toHaveLength(2)
    expect(within(rows[0]).getByText('permanent')).toBeTruthy()
    expect(within(rows[0]).queryByTestId('upnp-close')).not.toBeNull()
    expect(within(rows[1]).queryByTestId('upnp-close')).toBeNull()
    expect(within(rows[1]).getByText('7200 s')).toBeTruthy()

    await waitFor(() => expect(screen.getByTestId('upnp-external-port')).toHaveProperty('value', '8790'))
    expect(screen.getByText('Mappings stay on the router until you close them')).toBeTruthy()
    fireEvent.click(screen.getByTestId('upnp-open'))
    await waitFor(() => expect(fakeServer().requestsTo('POST', '/api/network/upnp/open-port')).toHaveLength(1))
    expect(fakeServer().requestsTo('POST', '/api/network/upnp/open-port')[0].body).toEqual({
      external_port: 8790,
      internal_port: 8790,
      protocol: 'TCP',
      description: 'Hollowmere',
    })

    fireEvent.click(within(rows[0]).getByTestId('upnp-close'))
    await waitFor(() => expect(screen.getAllByTestId('upnp-mapping')).toHaveLength(1))
    expect(fakeServer().requestsTo('DELETE', '/api/network/upnp/close-port/8790')).toHaveLength(1)
  })

  it('says what the router search found', async () => {
    answerNetwork()
    let answer: unknown = { success: false, gateway_found: false, error: 'No UPnP gateway found: No response within timeout' }
    fakeServer().answer({ 'POST /api/network/upnp/discover': () => answer })
    renderPage('/settings/network')
    fireEvent.click(await screen.findByTestId('upnp-discover'))
    await waitFor(() =>
      expect(screen.getByTestId('upnp-discover-result').textContent).toBe('No UPnP gateway found: No response within timeout'),
    )
    answer = { success: true, gateway_found: true, gateway: { addr: '10.1.2.3:5000', root_url: '/rootDesc.xml', control_url: '/ctl/IPConn' } }
    fireEvent.click(screen.getByTestId('upnp-discover'))
    await waitFor(() => expect(screen.getByTestId('upnp-discover-result').textContent).toContain('10.1.2.3:5000'))
  })
})
