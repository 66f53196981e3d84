import { fireEvent, screen, waitFor } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { rememberLink, rememberedLink } from '../../api/share'
import { fakeServer, jsonAnswer } from '../../testing/fakeServer'
import { imageRecord } from '../../testing/images'
import { renderInApp } from '../../testing/renderInApp'
import { LINK_REVOKED, NETWORK_OFF_NOTE, NO_ADDRESS_NOTE, ShareDialog } from './ShareDialog'

const TOKEN = '0b7f6f55-5c1e-4a43-9a43-0d6c2e1b9f10'
const EXPIRES = '2030-05-01T10:00:00Z'
const ITEM = imageRecord(7, { filename: 'clip.mp4' })
const KEY = 'lib-1/1/7'

function serve({ localIp = '192.168.1.20' as string | null, localNetwork = true as boolean | null } = {}) {
  const server = fakeServer()
  server.answer({
    'GET /api/share/network-info': () => ({ hostname: 'desk', local_ip: localIp, port: 8790 }),
    'GET /api/settings': () =>
      localNetwork === null ? jsonAnswer(403, { detail: 'Host only' }) : { network: { local_network_enabled: localNetwork } },
    'POST /api/share/create': () => ({
      token: TOKEN,
      share_url: `/watch/${TOKEN}`,
      stream_url: `/api/share/${TOKEN}/hls/playlist.m3u8`,
      expires_at: EXPIRES,
    }),
    [`DELETE /api/share/${TOKEN}`]: () => ({ success: true }),
    [`GET /api/share/${TOKEN}/info`]: () => ({ token: TOKEN, image_id: 7, directory_id: 1, expires_at: EXPIRES }),
  })
  return server
}

const LINK = `http://192.168.1.20:8790/watch/${TOKEN}`

describe('the share dialog', () => {
  it.each([
    ['the default day', null, 86400],
    ['an hour', 3600, 3600],
    ['seven days', 604800, 604800],
  ])('makes a link for %s, with its QR code, copy and expiry, and stops it', async (_case, pick, seconds) => {
    const server = serve()
    const writeText = vi.fn(async () => {})
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText } })
    renderInApp(<ShareDialog item={ITEM} onClose={() => {}} />)
    expect((screen.getByTestId('share-expiry-86400') as HTMLInputElement).checked).toBe(true)
    expect(screen.getByTestId('share-expiry-choices').textContent).toContain('1 hour1 day7 days')
    if (pick !== null) fireEvent.click(screen.getByTestId(`share-expiry-${pick}`))
    fireEvent.click(screen.getByTestId('share-create'))

    await waitFor(() => expect((screen.getByTestId('share-link') as HTMLInputElement).value).toBe(LINK))
    expect(server.requestsTo('POST', '/api/share/create').map((request) => request.body)).toEqual([
      { image_id: 7, directory_id: 1, expires_in: seconds },
    ])
    expect(screen.getByTestId('share-qr').querySelector('svg')).toBeTruthy()
    expect(screen.getByTestId('share-expiry').textContent).toBe(`Expires ${new Date(EXPIRES).toLocaleString()}`)
    expect(rememberedLink(KEY)?.token).toBe(TOKEN)

    fireEvent.click(screen.getByTestId('share-copy'))
    await waitFor(() => expect(writeText).toHaveBeenCalledWith(LINK))

    fireEvent.click(screen.getByTestId('share-stop'))
    await screen.findByTestId('share-create')
    expect(server.requestsTo('DELETE', `/api/share/${TOKEN}`)).toHaveLength(1)
    expect(screen.getAllByTestId('toast').map((toast) => toast.textContent)).toContain(LINK_REVOKED)
    expect(rememberedLink(KEY)).toBeNull()
  })

  it.each([
    ['no address', { localIp: null }, [NO_ADDRESS_NOTE]],
    ['local network access off', { localNetwork: false }, [NETWORK_OFF_NOTE]],
    ['both', { localIp: null, localNetwork: false }, [NO_ADDRESS_NOTE, NETWORK_OFF_NOTE]],
    ['neither', {}, []],
    ['settings not readable', { localNetwork: null }, []],
  ])('notes: %s', async (_case, setup, notes) => {
    const server = serve(setup)
    renderInApp(<ShareDialog item={ITEM} onClose={() => {}} />)
    await waitFor(() => expect(server.requestsTo('GET', '/api/settings').length).toBeGreaterThan(0))
    await waitFor(() => expect(server.requestsTo('GET', '/api/share/network-info').length).toBeGreaterThan(0))
    await waitFor(() =>
      expect(screen.queryAllByRole('note').map((note) => note.textContent)).toEqual(notes),
    )
  })

  it('shows the live link of the item again, and forgets one the server no longer knows', async () => {
    const server = serve()
    rememberLink(KEY, { token: TOKEN, share_url: `/watch/${TOKEN}`, expires_at: EXPIRES, image_id: 7, directory_id: 1 })
    const first = renderInApp(<ShareDialog item={ITEM} onClose={() => {}} />)
    await waitFor(() => expect((screen.getByTestId('share-link') as HTMLInputElement).value).toBe(LINK))
    first.unmount()

    server.answer({ [`GET /api/share/${TOKEN}/info`]: () => jsonAnswer(404, { detail: `Share session '${TOKEN}' not found` }) })
    renderInApp(<ShareDialog item={ITEM} onClose={() => {}} />)
    await screen.findByTestId('share-create')
    expect(rememberedLink(KEY)).toBeNull()
  })

  it('says why a link could not be made', async () => {
    serve()
    fakeServer().answer({ 'POST /api/share/create': () => jsonAnswer(404, { detail: 'Image not found' }) })
    renderInApp(<ShareDialog item={ITEM} onClose={() => {}} />)
    fireEvent.click(screen.getByTestId('share-create'))
    await waitFor(() => expect(screen.getAllByTestId('toast').map((toast) => toast.textContent)).toContain('Image not found'))
    expect(screen.getByTestId('share-create')).toBeTruthy()
  })
})
