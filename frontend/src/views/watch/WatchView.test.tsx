import { act, fireEvent, screen, waitFor } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { SHARE_GONE, SHARE_STOPPED } from '../../api/share'
import { FakeEventSource, fakeServer, jsonAnswer } from '../../testing/fakeServer'
import { renderPage } from '../../testing/renderPage'
import { CANNOT_PLAY, TAP_TO_START } from './WatchView'

const TOKEN = '0b7f6f55-5c1e-4a43-9a43-0d6c2e1b9f10'
const GONE = () => jsonAnswer(404, { detail: `Share session '${TOKEN}' not found` })

function info(filename: string) {
  return {
    token: TOKEN,
    image_id: 7,
    directory_id: 1,
    created_at: '2026-12-19T10:00:00Z',
    expires_at: '2026-12-20T10:00:00Z',
    playback_state: { is_playing: false, current_time: 0, updated_at: '2026-12-19T10:00:00Z' },
    image: { id: 7, filename, original_filename: filename, duration: 12.3456, width: 640, height: 360, file_size: 1000, url: '/x', thumbnail_url: '/y' },
  }
}

// The player as the browser runs it: play and pause change `paused`; a refused autoplay rejects.
let paused = true
let refuseAutoplay = false
const play = vi.fn(async function (this: HTMLMediaElement) {
  if (refuseAutoplay) throw new DOMException('play() failed because the user did not interact', 'NotAllowedError')
  paused = false
  this.dispatchEvent(new Event('play'))
})
const pause = vi.fn(function (this: HTMLMediaElement) {
  paused = true
  this.dispatchEvent(new Event('pause'))
})

beforeEach(() => {
  paused = true
  refuseAutoplay = false
  play.mockClear()
  pause.mockClear()
  vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(play)
  vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(pause)
  vi.spyOn(HTMLMediaElement.prototype, 'paused', 'get').mockImplementation(() => paused)
})
afterEach(() => vi.restoreAllMocks())

function shareStream(): FakeEventSource & { onerror?: () => void } {
  const stream = FakeEventSource.instances.find((source) => source.url === `/api/share/${TOKEN}/events` && !source.closed)
  if (!stream) throw new Error('No share stream is open')
  return stream
}

function sharer(type: 'connected' | 'playback_sync', is_playing: boolean, current_time: number) {
  act(() => FakeEventSource.emit(type, { current_time, is_playing }))
}

async function openVideo(filename = 'clip.mp4') {
  const server = fakeServer()
  server.answer({ [`GET /api/share/${TOKEN}/info`]: () => info(filename) })
  renderPage(`/watch/${TOKEN}`)
  const video = (await screen.findByTestId('watch-video', {}, { timeout: 15_000 })) as HTMLVideoElement
  await waitFor(() => shareStream())
  return { server, video }
}

describe('the watch page', () => {
  it('plays the shared file outside the app frame, asking nothing that needs an account', async () => {
    const { server, video } = await openVideo()
    expect(screen.getByTestId('watch-title').textContent).toBe('clip.mp4')
    expect(video.getAttribute('src')).toBe(`/api/share/${TOKEN}/hls/media`)
    expect(screen.getByTestId('watch-playlist').getAttribute('href')).toBe(`/api/share/${TOKEN}/hls/playlist.m3u8`)
    expect(screen.queryByTestId('main-nav')).toBeNull()
    expect(FakeEventSource.instances.map((source) => source.url)).toEqual([`/api/share/${TOKEN}/events`])
    expect(server.requests.every((request) => request.path.startsWith(`/api/share/${TOKEN}/`))).toBe(true)
  })

  it('follows the sharer: play and position at the start, then pauses, plays and jumps of more than 2 s', async () => {
    const { video } = await openVideo()
    sharer('connected', true, 30)
    await waitFor(() => expect(play).toHaveBeenCalledTimes(1))
    expect(video.currentTime).toBeCloseTo(30, 0)

    sharer('playback_sync', false, 31)
    expect(pause).toHaveBeenCalledTimes(1)
    // Within 2 s: no jump.
    expect(video.currentTime).toBeCloseTo(30, 0)

    sharer('playback_sync', true, 31.5)
    await waitFor(() => expect(play).toHaveBeenCalledTimes(2))
    expect(video.currentTime).toBeCloseTo(30, 0)

    sharer('playback_sync', true, 80)
    expect(video.currentTime).toBeCloseTo(80, 0)
  })

  it('lets the recipient watch freely, and jumps to the sharer when following again', async () => {
    const { video } = await openVideo()
    sharer('connected', false, 10)
    await waitFor(() => expect(video.currentTime).toBe(10))
    const follow = screen.getByTestId('watch-follow') as HTMLInputElement
    expect(follow.checked).toBe(true)
    fireEvent.click(follow)
    expect(follow.checked).toBe(false)
    sharer('playback_sync', true, 50)
    expect(play).not.toHaveBeenCalled()
    expect(video.currentTime).toBe(10)
    sharer('playback_sync', false, 51)
    fireEvent.click(follow)
    expect(video.currentTime).toBe(51)
  })

  it('asks for a tap when the browser refuses to start by itself', async () => {
    refuseAutoplay = true
    await openVideo()
    sharer('connected', true, 5)
    expect((await screen.findByTestId('watch-tap')).textContent).toBe(TAP_TO_START)
    refuseAutoplay = false
    fireEvent.click(screen.getByTestId('watch-tap'))
    await waitFor(() => expect(screen.queryByTestId('watch-tap')).toBeNull())
    expect(paused).toBe(false)
  })

  it('says the sharer stopped when the stream ends and the link is gone', async () => {
    const { server } = await openVideo()
    sharer('connected', true, 5)
    const stream = shareStream()
    server.answer({ [`GET /api/share/${TOKEN}/info`]: GONE })
    act(() => stream.onerror?.())
    expect((await screen.findByTestId('watch-gone')).textContent).toBe(SHARE_STOPPED)
    expect(stream.closed).toBe(true)
  })

  it('keeps following when the stream broke but the link lives', async () => {
    const { server } = await openVideo()
    const stream = shareStream()
    const asked = server.requestsTo('GET', `/api/share/${TOKEN}/info`).length
    act(() => stream.onerror?.())
    await waitFor(() => expect(server.requestsTo('GET', `/api/share/${TOKEN}/info`).length).toBe(asked + 1))
    expect(screen.getByTestId('watch-video')).toBeTruthy()
    expect(stream.closed).toBe(false)
  })

  it('offers the player link and a download when the browser cannot play the file', async () => {
    const { video } = await openVideo('movie.mkv')
    fireEvent.error(video)
    const note = await screen.findByTestId('watch-unplayable')
    expect(note.textContent).toContain(CANNOT_PLAY)
    expect(screen.getByTestId('watch-download').getAttribute('href')).toBe(`/api/share/${TOKEN}/hls/media`)
    expect(screen.getByTestId('watch-playlist')).toBeTruthy()
  })

  it('shows a shared picture', async () => {
    fakeServer().answer({ [`GET /api/share/${TOKEN}/info`]: () => info('photo.png') })
    renderPage(`/watch/${TOKEN}`)
    const image = await screen.findByTestId('watch-image', {}, { timeout: 15_000 })
    expect(image.getAttribute('src')).toBe(`/api/share/${TOKEN}/hls/media`)
    expect(screen.queryByTestId('watch-follow')).toBeNull()
  })

  it('says an unknown, expired or revoked link is gone', async () => {
    fakeServer().answer({ [`GET /api/share/${TOKEN}/info`]: GONE })
    renderPage(`/watch/${TOKEN}`)
    expect((await screen.findByTestId('watch-gone', {}, { timeout: 15_000 })).textContent).toBe(SHARE_GONE)
    expect(FakeEventSource.instances).toEqual([])
  })
})
