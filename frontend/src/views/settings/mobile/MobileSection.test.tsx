import { fireEvent, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import type { PairedDevice, QrPayload } from '../../../api/network'
import { fakeServer } from '../../../testing/fakeServer'
import { renderPage } from '../../../testing/renderPage'
import { NO_PACKAGE } from './CompanionApp'
import { NO_ADDRESS, TURN_ON_LOCAL } from './PairPhone'
import { deviceStatus, newDevices } from './PairedDevices'

function payload(nonce: string, local: string | null = 'http://10.1.2.3:8790'): QrPayload {
  return {
    auth: true,
    cert_fingerprint: null,
    fingerprint: null,
    local,
    name: 'Hollowmere',
    nonce,
    nonce_expires: new Date(Date.now() + 300_000).toISOString().replace('Z', '+00:00'),
    public: null,
    tailscale: null,
    type: 'quillmarsh',
    version: 2,
  }
}

const phone = (id: string, revokedAt: string | null = null): PairedDevice => ({
  createdAt: '2026-12-21 06:00:00',
  deviceId: id,
  displayName: 'Android device',
  lastSeenAt: '2026-12-21 06:00:00',
  publicKeyFingerprint: `legacy-qr:${id}`,
  revokedAt,
})

function answerMobile(devices: PairedDevice[], options: { local?: string | null; localEnabled?: boolean; apk?: boolean } = {}) {
  let issued = 0
  fakeServer().answer({
    'GET /api/network/qr-data': () => payload(`nonce-${++issued}`, options.local === undefined ? 'http://10.1.2.3:8790' : options.local),
    'GET /api/network': () => ({
      settings: { local_network_enabled: options.localEnabled ?? true },
      local_ip: null,
      all_local_ips: [],
      local_url: null,
      public_url: null,
      upnp_status: null,
    }),
    'GET /api/device-pairing/devices': () => ({ devices }),
    'DELETE /api/device-pairing/devices/*': ({ path }) => {
      const device = devices.find((each) => each.deviceId === path.split('/').at(-1))!
      device.revokedAt = '2026-12-21 06:01:00'
      return { success: true }
    },
    'GET /api/app-update/check': () => ({ apk_available: options.apk ?? false, update_available: true, version: '2.1.0' }),
  })
}

describe('the device list rules', () => {
  it('names a device active or revoked', () => {
    expect(deviceStatus({ revokedAt: null })).toBe('Active')
    expect(deviceStatus({ revokedAt: 'never a time' })).toBe('Revoked never a time')
  })

  it('tells of devices new since the last list, none on the first', () => {
    expect(newDevices(null, [phone('a')])).toEqual([])
    expect(newDevices(new Set(['a']), [phone('b'), phone('a')]).map((device) => device.deviceId)).toEqual(['b'])
  })
})

describe('Settings › Mobile', () => {
  it('shows the code with its time left, and a new one on request', async () => {
    answerMobile([])
    renderPage('/settings/mobile')
    const code = await screen.findByTestId('pair-qr')
    expect(code.getAttribute('data-nonce')).toBe('nonce-1')
    expect(code.querySelector('svg')).not.toBeNull()
    await waitFor(() => expect(screen.getByTestId('pair-countdown').textContent).toMatch(/^Code valid for (5:00|4:5\d)$/))
    expect(screen.queryByTestId('pair-no-address')).toBeNull()
    expect(screen.queryByTestId('pair-local-off')).toBeNull()
    expect(screen.getByTestId('companion-app-state').textContent).toBe(NO_PACKAGE)
    fireEvent.click(screen.getByTestId('pair-new-code'))
    await waitFor(() => expect(screen.getByTestId('pair-qr').getAttribute('data-nonce')).toBe('nonce-2'))
  })

  it('says why a phone cannot reach this computer', async () => {
    answerMobile([], { local: null, localEnabled: false, apk: true })
    renderPage('/settings/mobile')
    expect((await screen.findByTestId('pair-no-address')).textContent).toBe(NO_ADDRESS)
    expect((await screen.findByTestId('pair-local-off')).textContent).toBe(TURN_ON_LOCAL)
    await waitFor(() =>
      expect(screen.getByTestId('companion-app-state').textContent).toBe('The companion app package (version 2.1.0) is offered to phones'),
    )
  })

  it('lists devices, tells of a newly paired phone while the code shows, and revokes after asking', async () => {
    const devices: PairedDevice[] = [
      {
        ...phone('desk'),
        displayName: 'Office desktop',
        publicKeyFingerprint: 'q1w2e3r4t5y6u7i8o9p0a1s2d3f4g5h6j7k8l9z0x1c',
        revokedAt: '2026-12-20 10:00:00',
      },
    ]
    answerMobile(devices)
    renderPage('/settings/mobile')
    const first = await screen.findByTestId('paired-device')
    expect(within(first).getByTestId('paired-device-key').textContent).toBe('q1w2e3r4t5y6')
    expect(within(first).getByTestId('paired-device-status').textContent).toMatch(/^Revoked /)
    expect(within(first).queryByTestId('paired-device-revoke')).toBeNull()

    devices.unshift(phone('p1'))
    await waitFor(() => expect(screen.getAllByTestId('paired-device')).toHaveLength(2), { timeout: 8_000 })
    expect(screen.getByText('Paired: Android device')).toBeTruthy()
    const row = screen.getAllByTestId('paired-device')[0]
    expect(within(row).getByTestId('paired-device-key').textContent).toBe('QR pairing')
    expect(within(row).getByTestId('paired-device-status').textContent).toBe('Active')

    fireEvent.click(within(row).getByTestId('paired-device-revoke'))
    const dialog = await screen.findByTestId('revoke-device-dialog')
    expect(dialog.textContent).toContain('Revoke Android device? It loses access at once; pair it again to restore it.')
    fireEvent.click(within(dialog).getByRole('button', { name: 'Revoke' }))
    await waitFor(() =>
      expect(within(screen.getAllByTestId('paired-device')[0]).getByTestId('paired-device-status').textContent).toMatch(/^Revoked /),
    )
    expect(fakeServer().requestsTo('DELETE', '/api/device-pairing/devices/p1')).toHaveLength(1)
  }, 15_000)
})
