import { onlineManager } from '@tanstack/react-query'
import { act, fireEvent, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import type { ImageRecord } from '../../api/images'
import { VIDEO_INFO_TIMEOUT_MS } from '../../api/transcode'
import { fakeServer, jsonAnswer, type FakeRequest } from '../../testing/fakeServer'
import { imagePaths, imageRecord } from '../../testing/images'
import { renderInApp } from '../../testing/renderInApp'
import { MediaLightbox } from './MediaLightbox'
import { NO_ANSWER, READING_VIDEO } from './VideoInfo'

// hls.js as far as the player drives it: each instance kept for the test to feed events to.
const players = vi.hoisted(() => ({ instances: [] as FakeHlsInstance[] }))
interface FakeHlsInstance {
  config: { startPosition?: number }
  source: string | null
  media: HTMLMediaElement | null
  destroyed: boolean
  emit: (event: string, data: unknown) => void
}
vi.mock('hls.js/light', () => {
  class FakeHls {
    static isSupported = () => true
    static Events = { LEVEL_UPDATED: 'hlsLevelUpdated', ERROR: 'hlsError' }
    handlers: Record<string, (event: string, data: unknown) => void> = {}
    source: string | null = null
    media: HTMLMediaElement | null = null
    destroyed = false
    constructor(readonly config: { startPosition?: number }) {
      players.instances.push(this)
    }
    on(event: string, handler: (event: string, data: unknown) => void) {
      this.handlers[event] = handler
    }
    loadSource(url: string) {
      this.source = url
    }
    attachMedia(media: HTMLMediaElement) {
      this.media = media
    }
    destroy() {
      this.destroyed = true
    }
    recoverMediaError() {}
    emit(event: string, data: unknown) {
      this.handlers[event]?.(event, data)
    }
  }
  return { default: FakeHls }
})

const STREAM_ID = '0f8fad5b-d9cb-469f-a165-70867728950e'
const PLAYLIST = `/api/settings/transcode/stream/${STREAM_ID}/playlist.m3u8`

function video(filename: string, extra: Partial<ImageRecord> = {}): ImageRecord {
  return imageRecord(7, {
    filename,
    file_hash: 'v1',
    file_path: `/videos/${filename}`,
    file_size: 1_800_000,
    width: 320,
    height: 240,
    duration: 6,
    directory_name: 'videos',
    ...imagePaths(7, 'directory_id=1&library_id=lib-1&file_hash=v1'),
    ...extra,
  })
}

function playAnswer(request: FakeRequest, duration = 60) {
  const body = request.body as { start_position: number }
  return {
    success: true,
    stream_id: STREAM_ID,
    stream_url: PLAYLIST,
    duration,
    start_position: body.start_position,
    source_resolution: { width: 320, height: 240 },
    message: 'Transcoding started',
  }
}

// The server of one video item; `file` answers the file's one-byte check.
function serve(item: ImageRecord, answers: Record<string, (request: FakeRequest) => unknown> = {}) {
  fakeServer().answer({
    [`GET /api/images/${item.id}`]: () => ({ ...item, files: [{ path: item.file_path, status: 'present' }], view_count: 0 }),
    'GET /api/images/7/file': () => new Response('x', { status: 206 }),
    'POST /api/settings/transcode/play': (request) => playAnswer(request),
    'POST /api/settings/transcode/stop': () => ({ success: true, message: 'All transcode streams stopped' }),
    'POST /api/settings/audio-gain': () => ({ gain_db: null }),
    ...answers,
  })
}

function open(item: ImageRecord) {
  players.instances = []
  return renderInApp(<MediaLightbox item={item} index={0} total={1} onNavigate={() => {}} onClose={() => {}} />)
}

const plays = () => fakeServer().requestsTo('POST', '/api/settings/transcode/play')
const stops = () => fakeServer().requestsTo('POST', '/api/settings/transcode/stop')

async function failDirect(code: number) {
  const element = (await screen.findByTestId('lightbox-video'))
  Object.defineProperty(element, 'error', { value: { code, message: '' }, configurable: true })
  fireEvent.error(element)
}

async function playing() {
  await screen.findByTestId('transcoded-player')
  await waitFor(() => expect(players.instances.at(-1)?.source).toBe(PLAYLIST))
  return players.instances.at(-1)!
}

describe('the direct-or-HLS choice in the lightbox', () => {
  it('moves a file the browser cannot play to the transcode only when the server gives the file', async () => {
    // media error, the file's answer, whether a play is sent, what shows otherwise
    const cases: [number, Response, boolean, string | null][] = [
      [4, new Response('x', { status: 206 }), true, null],
      [3, new Response('x', { status: 200 }), true, null],
      [4, jsonAnswer(404, { detail: 'Video file gone' }), false, 'Video file gone'],
      [3, jsonAnswer(503, { detail: 'Library is busy' }), false, 'Library is busy'],
    ]
    for (const [code, answer, transcodes, reason] of cases) {
      const item = video('clip.mkv')
      serve(item, { 'GET /api/images/7/file': () => answer.clone() })
      const view = open(item)
      expect((await screen.findByTestId('lightbox-video')).getAttribute('data-playback')).toBe('direct')
      await failDirect(code)
      if (transcodes) {
        await waitFor(() => expect(plays()).toHaveLength(1))
        expect(plays()[0].body).toEqual({ file_path: '/videos/clip.mkv', start_position: 0, quality_preset: null })
        await playing()
      } else {
        expect(await screen.findByTestId('lightbox-error-reason')).toHaveProperty('textContent', reason)
        expect(plays()).toHaveLength(0)
      }
      view.unmount()
      fakeServer().requests.length = 0
    }
  })

  it('transcodes a video whose picture the browser cannot draw, and a container it has nothing for', async () => {
    const mkv = video('hevc.mkv')
    serve(mkv)
    const first = open(mkv)
    const element = (await screen.findByTestId('lightbox-video'))
    Object.defineProperty(element, 'videoWidth', { value: 0 })
    fireEvent.loadedMetadata(element)
    await waitFor(() => expect(plays()).toHaveLength(1))
    first.unmount()

    fakeServer().requests.length = 0
    const avi = video('old.avi')
    serve(avi)
    open(avi)
    await waitFor(() => expect(plays()).toHaveLength(1))
    expect(document.querySelector('[data-playback="direct"]')).toBeNull()
    expect(fakeServer().requestsTo('GET', '/api/images/7/file')).toHaveLength(0)
  })

  it('plays a drawable video directly, turned down by the loudness measure once', async () => {
    const item = video('clip.mp4')
    serve(item, { 'POST /api/settings/audio-gain': () => ({ gain_db: -6 }) })
    open(item)
    const element = (await screen.findByTestId('lightbox-video')) as HTMLVideoElement
    Object.defineProperty(element, 'videoWidth', { value: 320 })
    fireEvent.loadedMetadata(element)
    await waitFor(() => expect(element.volume).toBeCloseTo(0.501, 3))
    expect(fakeServer().requestsTo('POST', '/api/settings/audio-gain').map((request) => request.body)).toEqual([
      { file_path: '/videos/clip.mp4' },
    ])
    expect(plays()).toHaveLength(0)
  })
})

describe('transcoded playback', () => {
  it('shows the preparing state with its seconds, then the badge, the clock of the whole video and the bar', async () => {
    let answer: (value: unknown) => void = () => {}
    const item = video('old.avi')
    serve(item, {
      'POST /api/settings/transcode/play': (request) => new Promise((resolve) => (answer = () => resolve(playAnswer(request)))),
    })
    const view = open(item)
    expect((await screen.findByTestId('transcode-preparing-text')).textContent).toBe('Preparing stream… 0 s')
    await waitFor(() => expect(plays()).toHaveLength(1))
    act(() => answer(null))
    const hls = await playing()
    expect(hls.config.startPosition).toBe(0)
    expect(screen.getByTestId('transcoded-badge').textContent).toBe('Transcoded')
    expect(screen.getByTestId('transcoded-clock').textContent).toBe('0:00 / 1:00')
    act(() => hls.emit('hlsLevelUpdated', { level: 0, details: { fragments: [{ duration: 2 }, { duration: 2 }, { duration: 2 }] } }))
    expect(screen.getByTestId('transcoded-progress').style.width).toBe('10%')

    // Closing the lightbox ends the stream.
    view.unmount()
    await waitFor(() => expect(stops()).toHaveLength(1))
    expect(hls.destroyed).toBe(true)
  })

  it('cancels a stream in preparation with a stop', async () => {
    const item = video('old.avi')
    serve(item, { 'POST /api/settings/transcode/play': () => new Promise(() => {}) })
    open(item)
    fireEvent.click(await screen.findByTestId('transcode-cancel'))
    await waitFor(() => expect(stops()).toHaveLength(1))
    expect(screen.getByTestId('transcode-failed-reason').textContent).toBe('Transcoding was cancelled.')
  })

  it('says why a transcode failed, and Retry starts it again', async () => {
    const item = video('old.avi')
    let refusals = 1
    serve(item, {
      'POST /api/settings/transcode/play': (request) =>
        refusals-- > 0
          ? jsonAnswer(500, { detail: 'Failed to start transcode: FFmpeg exited before HLS became ready (1): bad input' })
          : playAnswer(request),
    })
    open(item)
    expect((await screen.findByTestId('transcode-failed-reason')).textContent).toBe(
      'Could not transcode: Failed to start transcode: FFmpeg exited before HLS became ready (1): bad input',
    )
    fireEvent.click(screen.getByTestId('transcode-retry'))
    await playing()
    expect(plays()).toHaveLength(2)
  })

  it('seeks inside what is transcoded, and starts a new stream beyond it or before its start', async () => {
    const item = video('old.avi')
    serve(item)
    open(item)
    const hls = await playing()
    act(() => hls.emit('hlsLevelUpdated', { level: 0, details: { fragments: [{ duration: 4 }, { duration: 4 }] } }))
    const element = (await screen.findByTestId('lightbox-video')) as HTMLVideoElement
    Object.defineProperty(element, 'currentTime', { value: 0, writable: true, configurable: true })
    const seek = (seconds: number) => {
      const slider = screen.getByTestId('transcoded-seek') as HTMLInputElement
      fireEvent.input(slider, { target: { value: String(seconds) } })
      fireEvent.change(slider, { target: { value: String(seconds) } })
    }
    // A drag moves the clock only.
    fireEvent.input(screen.getByTestId('transcoded-seek'), { target: { value: '40' } })
    expect(screen.getByTestId('transcoded-clock').textContent).toBe('0:40 / 1:00')
    expect(plays()).toHaveLength(1)
    seek(5)
    expect(element.currentTime).toBe(5)
    expect(plays()).toHaveLength(1)

    seek(30)
    await waitFor(() => expect(plays()).toHaveLength(2))
    expect(plays()[1].body).toMatchObject({ start_position: 30 })
    const later = await playing()
    expect(screen.getByTestId('transcoded-clock').textContent).toBe('0:30 / 1:00')
    // The element's time counts from the stream's start.
    Object.defineProperty((await screen.findByTestId('lightbox-video')), 'currentTime', { value: 2.2, configurable: true })
    fireEvent.timeUpdate((await screen.findByTestId('lightbox-video')))
    expect(screen.getByTestId('transcoded-clock').textContent).toBe('0:32 / 1:00')
    act(() => later.emit('hlsLevelUpdated', { level: 0, details: { fragments: [{ duration: 6 }] } }))
    expect(screen.getByTestId('transcoded-progress').style.width).toBe('60%')

    seek(10)
    await waitFor(() => expect(plays()).toHaveLength(3))
    expect(plays()[2].body).toMatchObject({ start_position: 10 })
  })

  it('restarts once at the current position when the stream is gone, then shows the error', async () => {
    const item = video('old.avi')
    serve(item, {
      [`GET /api/settings/transcode/stream/${STREAM_ID}/segment_3.ts`]: () => jsonAnswer(404, { detail: 'Stream not found' }),
    })
    open(item)
    const hls = await playing()
    Object.defineProperty((await screen.findByTestId('lightbox-video')), 'currentTime', { value: 7, configurable: true })
    const lost = {
      type: 'networkError',
      details: 'fragLoadError',
      fatal: false,
      response: { code: 404, text: 'Not Found' },
      frag: { url: `/api/settings/transcode/stream/${STREAM_ID}/segment_3.ts` },
    }
    act(() => hls.emit('hlsError', lost))
    await waitFor(() => expect(plays()).toHaveLength(2))
    expect(plays()[1].body).toMatchObject({ start_position: 7 })
    const again = await playing()
    act(() => again.emit('hlsError', lost))
    expect((await screen.findByTestId('transcode-failed-reason')).textContent).toBe('Could not transcode: Stream not found')
    expect(plays()).toHaveLength(2)
  })

  it('restarts at the current position with the quality chosen', async () => {
    const item = video('old.avi')
    serve(item)
    open(item)
    await playing()
    Object.defineProperty((await screen.findByTestId('lightbox-video')), 'currentTime', { value: 12, configurable: true })
    fireEvent.timeUpdate((await screen.findByTestId('lightbox-video')))
    const menu = screen.getByTestId('transcoded-quality') as HTMLSelectElement
    expect([...menu.options].map((option) => option.textContent)).toEqual(['Auto', '1080p', '720p', '480p', 'Copy streams'])
    fireEvent.change(menu, { target: { value: 'apple_remux' } })
    await waitFor(() => expect(plays()).toHaveLength(2))
    expect(plays()[1].body).toEqual({ file_path: '/videos/old.avi', start_position: 12, quality_preset: 'apple_remux' })
  })
})

describe('the info panel of a video', () => {
  const probe = {
    success: true,
    codec: 'hevc',
    width: 320,
    height: 240,
    duration: 6,
    pix_fmt: 'yuv420p',
    r_frame_rate: '30/1',
    avg_frame_rate: '30/1',
    r_fps: 30,
    avg_fps: 30,
    is_vfr: false,
  }
  const rows = () =>
    Object.fromEntries(
      [...within(screen.getByTestId('info-video')).queryAllByRole('definition')].map((value) => [
        value.parentElement!.getAttribute('data-testid'),
        value.textContent,
      ]),
    )

  it('shows what the probe reads, the bitrate and how the video plays', async () => {
    const item = video('old.avi')
    serve(item, { 'POST /api/settings/video-info': () => ({ ...probe, is_vfr: true, r_fps: 29.97 }) })
    open(item)
    fireEvent.click(screen.getByTestId('lightbox-info'))
    await playing()
    await waitFor(() =>
      expect(rows()).toEqual({
        'info-video-codec': 'hevc',
        'info-video-resolution': '320 × 240',
        'info-video-frame-rate': '29.97 fps (variable frame rate)',
        'info-video-pixel-format': 'yuv420p',
        'info-video-duration': '0:06',
        'info-video-bitrate': '2.4 Mb/s',
        'info-video-mode': 'Transcoded (HLS, Auto)',
      }),
    )
    expect(fakeServer().requestsTo('POST', '/api/settings/video-info').map((request) => request.body)).toEqual([
      { file_path: '/videos/old.avi' },
    ])
    expect(fakeServer().requestsTo('GET', '/api/settings/util/dimensions')).toHaveLength(0)
  })

  it("shows the probe's error, and asks for the size when the record has none", async () => {
    const item = video('clip.mp4', { width: null, height: null })
    serve(item, {
      'POST /api/settings/video-info': () => ({ success: false, error: 'ffprobe error: Invalid data found' }),
      'GET /api/settings/util/dimensions': () => ({ success: true, width: 640, height: 360, fps: 25 }),
    })
    open(item)
    fireEvent.click(screen.getByTestId('lightbox-info'))
    expect((await screen.findByTestId('info-video-error')).textContent).toBe('ffprobe error: Invalid data found')
    await waitFor(() => expect(rows()['info-video-resolution']).toBe('640 × 360'))
    expect(rows()['info-video-mode']).toBe('Direct')
    const asked = fakeServer().requestsTo('GET', '/api/settings/util/dimensions')
    expect(asked.map((request) => request.query.get('file_path'))).toEqual(['/videos/clip.mp4'])
  })
})

describe('the info panel of a video that gets no answer', () => {
  it('ends with words when the program does not answer in time', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true })
    try {
      const item = video('old.avi')
      serve(item, { 'POST /api/settings/video-info': () => new Promise(() => {}) })
      open(item)
      fireEvent.click(screen.getByTestId('lightbox-info'))
      expect((await screen.findByTestId('info-video-reading')).textContent).toBe(READING_VIDEO)
      await waitFor(() => expect(fakeServer().requestsTo('POST', '/api/settings/video-info')).toHaveLength(1))
      act(() => vi.advanceTimersByTime(VIDEO_INFO_TIMEOUT_MS))
      expect((await screen.findByTestId('info-video-error')).textContent).toBe(NO_ANSWER)
      expect(screen.queryByTestId('info-video-reading')).toBeNull()
    } finally {
      vi.useRealTimers()
    }
  })

  it('asks even while the browser believes it is offline', async () => {
    onlineManager.setOnline(false)
    try {
      const item = video('old.avi')
      serve(item, {
        'POST /api/settings/video-info': () => ({
          success: true,
          codec: 'mpeg4',
          width: 320,
          height: 240,
          duration: 6,
          pix_fmt: 'yuv420p',
          r_frame_rate: '30/1',
          avg_frame_rate: '30/1',
          r_fps: 30,
          avg_fps: 30,
          is_vfr: false,
        }),
      })
      open(item)
      fireEvent.click(screen.getByTestId('lightbox-info'))
      expect((await screen.findByTestId('info-video-codec')).textContent).toBe('Codecmpeg4')
      expect(screen.queryByTestId('info-video-reading')).toBeNull()
    } finally {
      onlineManager.setOnline(true)
    }
  })
})

describe('the watch history of the player', () => {
  const saves = () => fakeServer().requestsTo('POST', '/api/watch-history/7')
  const leftAt = (position: number, duration: number, completed = false) => ({
    image_id: 7,
    library_id: 'lib-1',
    directory_id: 1,
    playback_position: position,
    duration,
    progress: position / duration,
    completed,
    last_watched: '2026-12-15 19:00:00',
  })
  // The element as the browser has it once the file's metadata is read.
  function loaded(element: HTMLElement, duration: number) {
    Object.defineProperty(element, 'videoWidth', { value: 320, configurable: true })
    Object.defineProperty(element, 'duration', { value: duration, configurable: true })
    fireEvent.loadedMetadata(element)
  }
  const keepaliveSaves = () =>
    vi
      .mocked(fetch)
      .mock.calls.filter(([url, init]) => String(url).includes('/watch-history/7') && init?.method === 'POST')
      .map(([, init]) => init?.keepalive === true)

  it('resumes a direct video where it was left, and starts over on request', async () => {
    const item = video('clip.mp4')
    serve(item, { 'GET /api/watch-history/7': () => leftAt(754, 1200) })
    open(item)
    const element = (await screen.findByTestId('lightbox-video')) as HTMLVideoElement
    const asked = fakeServer().requestsTo('GET', '/api/watch-history/7')
    expect(asked.map((request) => request.query.toString())).toEqual(['directory_id=1&library_id=lib-1'])
    loaded(element, 1200)
    expect(element.currentTime).toBe(754)
    expect(screen.getByTestId('resume-chip').textContent).toBe('Resumed at 12:34 · Start over')
    fireEvent.click(screen.getByTestId('resume-start-over'))
    expect(element.currentTime).toBe(0)
    expect(screen.queryByTestId('resume-chip')).toBeNull()
  })

  it.each([
    ['completed', leftAt(1100, 1200, true)],
    ['near the end', leftAt(1196, 1200)],
    ['near the start', leftAt(4, 1200)],
  ])('starts a video %s from the beginning', async (_case, record) => {
    const item = video('clip.mp4')
    serve(item, { 'GET /api/watch-history/7': () => record })
    open(item)
    const element = (await screen.findByTestId('lightbox-video')) as HTMLVideoElement
    loaded(element, 1200)
    expect(element.currentTime).toBe(0)
    expect(screen.queryByTestId('resume-chip')).toBeNull()
  })

  it('reports a direct video on pause and when the lightbox closes, the last with keepalive', async () => {
    const item = video('clip.mp4')
    serve(item, {
      'GET /api/watch-history/7': () => leftAt(0, 0),
      'POST /api/watch-history/7': (request) => ({ ...(request.body as object), image_id: 7 }),
    })
    const view = open(item)
    const element = (await screen.findByTestId('lightbox-video')) as HTMLVideoElement
    loaded(element, 10)
    element.currentTime = 4
    fireEvent.pause(element)
    await waitFor(() => expect(saves()).toHaveLength(1))
    expect(saves()[0].body).toEqual({ playback_position: 4, duration: 10 })
    expect(saves()[0].query.toString()).toBe('directory_id=1&library_id=lib-1')
    element.currentTime = 6
    fireEvent.timeUpdate(element)
    view.unmount()
    await waitFor(() => expect(saves()).toHaveLength(2))
    expect(saves()[1].body).toEqual({ playback_position: 6, duration: 10 })
    expect(keepaliveSaves()).toEqual([false, true])
  })

  it('starts a transcode at the saved position and reports the whole video clock with the play answer length', async () => {
    const item = video('old.avi')
    serve(item, {
      'GET /api/watch-history/7': () => leftAt(754, 1200),
      'POST /api/settings/transcode/play': (request) => playAnswer(request, 1200),
      'POST /api/watch-history/7': () => ({}),
    })
    open(item)
    await playing()
    expect(plays()[0].body).toMatchObject({ start_position: 754 })
    expect(screen.getByTestId('resume-chip').textContent).toBe('Resumed at 12:34 · Start over')
    const element = await screen.findByTestId('lightbox-video')
    Object.defineProperty(element, 'currentTime', { value: 2, configurable: true })
    fireEvent.timeUpdate(element)
    fireEvent.pause(element)
    await waitFor(() => expect(saves()).toHaveLength(1))
    expect(saves()[0].body).toEqual({ playback_position: 756, duration: 1200 })

    fireEvent.click(screen.getByTestId('resume-start-over'))
    await waitFor(() => expect(plays()).toHaveLength(2))
    expect(plays()[1].body).toMatchObject({ start_position: 0 })
  })

  it('neither asks nor reports for a file outside the library', async () => {
    const item = video('clip.mp4', { directory_id: null, library_id: null })
    serve(item)
    const view = open(item)
    const element = (await screen.findByTestId('lightbox-video')) as HTMLVideoElement
    loaded(element, 10)
    element.currentTime = 4
    fireEvent.pause(element)
    view.unmount()
    expect(fakeServer().requests.filter((request) => request.path.startsWith('/api/watch-history'))).toEqual([])
  })

  it('logs a failed save without a toast, and sends the position again with the next report', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    let refuse = true
    const item = video('clip.mp4')
    serve(item, {
      'GET /api/watch-history/7': () => leftAt(0, 0),
      'POST /api/watch-history/7': () => (refuse ? jsonAnswer(500, { detail: 'Database error: disk I/O error' }) : {}),
    })
    open(item)
    const element = (await screen.findByTestId('lightbox-video')) as HTMLVideoElement
    loaded(element, 10)
    element.currentTime = 4
    fireEvent.pause(element)
    await waitFor(() => expect(warn).toHaveBeenCalledWith('Could not save the playback position', expect.anything()))
    expect(screen.getByTestId('toast-region-error').textContent).toBe('')
    refuse = false
    fireEvent.pause(element)
    await waitFor(() => expect(saves()).toHaveLength(2))
    expect(saves()[1].body).toEqual({ playback_position: 4, duration: 10 })
    warn.mockRestore()
  })
})
