import { act, fireEvent, screen, waitFor } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { ADDON_NOT_RUNNING, ADDON_STOPPED, CASTING_ENDED, CastStatusProvider, NO_RECEIVERS, type CastStatusEvent } from '../../api/cast'
import { FakeEventSource, fakeServer, jsonAnswer } from '../../testing/fakeServer'
import { renderInApp } from '../../testing/renderInApp'
import { CastChip } from './CastChip'
import { CastPanel } from './CastPanel'

const ITEM = { id: 7, directory_id: 1, file_path: '/videos/movie.mp4' }
const DEVICES = [
  { id: 'chromecast-x', name: 'Living room', type: 'chromecast', model: 'Chromecast Ultra', ip: '192.168.1.40', port: 8009 },
  { id: 'dlna-uuid:abc', name: 'Bedroom TV', type: 'dlna', model: null, ip: '192.168.1.41', port: 1400 },
]
const DEVICE = { device_type: 'chromecast', host: '192.168.1.40', id: 'chromecast-x', name: 'Living room' }
const MEDIA = { duration: 120, image_id: 7, media_url: 'http://h/api/cast-media/m/file/media.mp4', position: 0, svp_stream_id: null, transcode_stream_id: null }

function deferred<T>() {
  let resolve!: (value: T) => void
  const promise = new Promise<T>((done) => (resolve = done))
  return { promise, resolve }
}

// Sends one status event on the page's status stream.
function status(fields: Partial<CastStatusEvent>) {
  const stream = FakeEventSource.instances.find((source) => source.url.endsWith('/cast/status') && !source.closed)
  if (!stream) throw new Error('No status stream is open')
  const event = { status: 'casting', active_device: DEVICE, current_media: MEDIA, addon_running: true, ...fields }
  act(() => stream.onmessage?.(new MessageEvent('message', { data: JSON.stringify(event) })))
}

function renderPanel(pauseLocal = vi.fn(), onClose = vi.fn()) {
  renderInApp(
    <CastStatusProvider>
      <CastPanel item={ITEM} pauseLocal={pauseLocal} onClose={onClose} />
      <CastChip />
    </CastStatusProvider>,
  )
  return { pauseLocal, onClose }
}

const toasts = () => screen.queryAllByTestId('toast').map((toast) => toast.textContent)

describe('the cast picker', () => {
  it.each([
    ['the add-on not running', { addon_status: 'not_running', devices: [] }, 'cast-addon-missing', ADDON_NOT_RUNNING],
    ['no receivers', { devices: [] }, 'cast-no-receivers', NO_RECEIVERS],
    ['two receivers', { devices: DEVICES }, 'cast-devices', 'Living roomChromecast · Chromecast UltraBedroom TVDLNA'],
  ])('%s', async (_case, answer, testId, text) => {
    fakeServer().answer({ 'GET /api/cast/devices': () => answer })
    renderPanel()
    expect((await screen.findByTestId(testId)).textContent).toBe(text)
    if (testId === 'cast-addon-missing') {
      expect(screen.getByTestId('cast-addons-link').getAttribute('href')).toBe('/settings/addons')
      expect(screen.queryByTestId('cast-refresh')).toBeNull()
    }
  })

  it('searches again with a spinner while the scan runs', async () => {
    const scan = deferred<unknown>()
    const server = fakeServer()
    server.answer({ 'GET /api/cast/devices': () => ({ devices: [] }), 'POST /api/cast/devices/refresh': () => scan.promise })
    renderPanel()
    await screen.findByTestId('cast-no-receivers')
    fireEvent.click(screen.getByTestId('cast-refresh'))
    await screen.findByTestId('cast-refreshing')
    scan.resolve({ devices: DEVICES })
    await screen.findByTestId('cast-device-chromecast-x')
    expect(screen.queryByTestId('cast-refreshing')).toBeNull()
    expect(server.requestsTo('POST', '/api/cast/devices/refresh').map((request) => request.body)).toEqual([{}])
  })

  it('says why a play was refused and offers the receivers again', async () => {
    fakeServer().answer({
      'GET /api/cast/devices': () => ({ devices: DEVICES }),
      'POST /api/cast/play': () => jsonAnswer(404, { detail: 'Device not found: dlna-x' }),
    })
    renderPanel()
    fireEvent.click(await screen.findByTestId('cast-device-dlna-uuid:abc'))
    await waitFor(() => expect(toasts()).toContain('Device not found: dlna-x'))
    expect(await screen.findByTestId('cast-devices')).toBeTruthy()
  })
})

describe('the cast remote', () => {
  it('starts the cast, pausing the local video, then drives the receiver until stopped', async () => {
    const play = deferred<unknown>()
    const server = fakeServer()
    server.answer({
      'GET /api/cast/devices': () => ({ devices: DEVICES }),
      'POST /api/cast/play': () => play.promise,
      'POST /api/cast/control': () => ({ success: true }),
      'POST /api/cast/stop': () => ({ status: 'idle', success: true }),
    })
    const { pauseLocal, onClose } = renderPanel()
    fireEvent.click(await screen.findByTestId('cast-device-chromecast-x'))
    expect((await screen.findByTestId('cast-starting')).textContent).toBe('Starting on Living room…')
    expect(pauseLocal).toHaveBeenCalled()
    expect(server.requestsTo('POST', '/api/cast/play').map((request) => request.body)).toEqual([
      { device_id: 'chromecast-x', file_path: '/videos/movie.mp4', directory_id: 1, image_id: 7 },
    ])
    play.resolve({ success: true, status: 'casting', media_url: MEDIA.media_url, file_path: ITEM.file_path, duration: 0 })
    expect((await screen.findByTestId('cast-remote-title')).textContent).toBe('Playing on Living room')

    status({ live: { status: 'playing', position: 12 } })
    await waitFor(() => expect((screen.getByTestId('cast-seek') as HTMLInputElement).value).toBe('12'))
    expect((screen.getByTestId('cast-seek') as HTMLInputElement).max).toBe('120')
    expect(screen.getByTestId('cast-chip-text').textContent).toBe('Casting to Living room')

    const controls = () => server.requestsTo('POST', '/api/cast/control').map((request) => request.body)
    fireEvent.click(screen.getByTestId('cast-toggle'))
    await waitFor(() => expect(controls()).toEqual([{ action: 'pause', value: null }]))
    await waitFor(() => expect(screen.getByTestId('cast-toggle').textContent).toBe('Play'))
    status({ status: 'paused', live: { status: 'paused', position: 12 } })
    fireEvent.click(screen.getByTestId('cast-toggle'))
    await waitFor(() => expect(controls().at(-1)).toEqual({ action: 'resume', value: null }))

    fireEvent.change(screen.getByTestId('cast-seek'), { target: { value: '60' } })
    await waitFor(() => expect(controls().at(-1)).toEqual({ action: 'seek', value: 60 }))
    fireEvent.change(screen.getByTestId('cast-volume'), { target: { value: '0.5' } })
    await waitFor(() => expect(controls().at(-1)).toEqual({ action: 'volume', value: 0.5 }))

    fireEvent.click(screen.getByTestId('cast-stop'))
    await waitFor(() => expect(onClose).toHaveBeenCalled())
    expect(server.requestsTo('POST', '/api/cast/stop')).toHaveLength(1)
  })

  it.each([
    ['the session going idle closes it', { status: 'idle', active_device: null, current_media: null }, true, CASTING_ENDED],
    ['the add-on stopping says so', { addon_running: false }, false, ADDON_STOPPED],
  ])('%s', async (_case, next, closes, text) => {
    fakeServer().answer({
      'GET /api/cast/devices': () => ({ devices: DEVICES }),
      'POST /api/cast/play': () => ({ success: true, status: 'casting', media_url: MEDIA.media_url, file_path: ITEM.file_path, duration: 0 }),
    })
    const { onClose } = renderPanel()
    // An idle event from before the play does not end the remote.
    status({ status: 'idle', active_device: null, current_media: null })
    fireEvent.click(await screen.findByTestId('cast-device-chromecast-x'))
    await screen.findByTestId('cast-remote')
    status({ live: { status: 'playing', position: 3 } })
    expect(onClose).not.toHaveBeenCalled()
    status(next)
    if (closes) {
      await waitFor(() => expect(onClose).toHaveBeenCalled())
      expect(toasts()).toContain(text)
      expect(screen.queryByTestId('cast-chip')).toBeNull()
    } else {
      expect((await screen.findByTestId('cast-addon-stopped')).textContent).toBe(text)
    }
  })

  it('the chip stops a running cast', async () => {
    const server = fakeServer()
    server.answer({ 'POST /api/cast/stop': () => ({ status: 'idle', success: true }) })
    renderInApp(
      <CastStatusProvider>
        <CastChip />
      </CastStatusProvider>,
    )
    expect(screen.queryByTestId('cast-chip')).toBeNull()
    status({})
    fireEvent.click(await screen.findByTestId('cast-chip-stop'))
    await waitFor(() => expect(server.requestsTo('POST', '/api/cast/stop')).toHaveLength(1))
  })
})
