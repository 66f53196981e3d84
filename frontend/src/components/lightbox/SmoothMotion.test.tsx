import { act, fireEvent, screen, waitFor } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import type { ImageRecord } from '../../api/images'
import { CLIENT_SESSION_ID, startSmoothMotion, stopSmoothMotion } from '../../api/smoothMotion'
import { fakeServer, jsonAnswer, type FakeRequest } from '../../testing/fakeServer'
import { imagePaths, imageRecord } from '../../testing/images'
import { renderInApp } from '../../testing/renderInApp'
import { fakeMediaEngine } from '../../testing/mediaSource'
import { WebVideoLightbox } from '../webVideo/WebVideoLightbox'
import { DirectFileLightbox } from './DirectFileLightbox'
import { DirectFilesProvider } from './DirectFiles'
import { MediaLightbox } from './MediaLightbox'
import { setSessionEngineForTest } from './SmoothMotion'

const players = vi.hoisted(() => ({ instances: [] as FakeHlsInstance[] }))
interface FakeHlsInstance {
  config: { startPosition?: number }
  source: string | null
  destroyed: boolean
}
vi.mock('hls.js/light', () => {
  class FakeHls {
    static isSupported = () => true
    static Events = { LEVEL_UPDATED: 'hlsLevelUpdated', ERROR: 'hlsError' }
    source: string | null = null
    destroyed = false
    constructor(readonly config: { startPosition?: number }) {
      players.instances.push(this)
    }
    on() {}
    loadSource(url: string) {
      this.source = url
    }
    attachMedia() {}
    destroy() {
      this.destroyed = true
    }
  }
  return { default: FakeHls }
})

const PLAYLIST = '/api/settings/svp/stream/ab12cd34/stream.m3u8'
const NOT_NEEDED = 'Source fps (60.00) already near target (60fps)'

const item: ImageRecord = imageRecord(7, {
  filename: 'clip.mp4',
  file_hash: 'v1',
  file_path: '/videos/clip.mp4',
  width: 320,
  height: 240,
  duration: 60,
  directory_name: 'videos',
  ...imagePaths(7, 'directory_id=1&library_id=lib-1&file_hash=v1'),
})

const started = (extra: object = {}) => ({
  success: true,
  stream_id: 'ab12cd34',
  stream_url: PLAYLIST,
  duration: 60,
  source_resolution: { width: 320, height: 240 },
  message: 'SVP stream started',
  ...extra,
})

function serve({ installed = true, enabled = false, play }: { installed?: boolean; enabled?: boolean; play?: (request: FakeRequest) => unknown }) {
  fakeServer().answer({
    'GET /api/images/7': () => ({ ...item, files: [{ path: item.file_path, status: 'present' }], view_count: 0 }),
    'GET /api/images/7/file': () => new Response('x', { status: 206 }),
    'POST /api/settings/audio-gain': () => ({ gain_db: null }),
    'GET /api/settings/svp': () => ({ enabled, target_fps: 60, status: { installed, running: false, ready: false } }),
    'POST /api/settings/svp': (request) => request.body,
    'POST /api/settings/svp/play': play ?? (() => started()),
    'POST /api/settings/svp/stop': () => ({ success: true, message: 'All SVP streams stopped' }),
  })
}

function open() {
  players.instances = []
  return renderInApp(<MediaLightbox item={item} index={0} total={1} onNavigate={() => {}} onClose={() => {}} />)
}

const plays = () => fakeServer().requestsTo('POST', '/api/settings/svp/play')
const stops = () => fakeServer().requestsTo('POST', '/api/settings/svp/stop')
const remembered = () => fakeServer().requestsTo('POST', '/api/settings/svp').map((request) => request.body)
const toasts = () => screen.queryAllByTestId('toast').map((toast) => toast.textContent)

// The direct player at `at` seconds, with smooth motion turned on there.
async function turnOnAt(at: number) {
  const element = await screen.findByTestId('lightbox-video')
  Object.defineProperty(element, 'currentTime', { value: at, writable: true, configurable: true })
  fireEvent.click(await screen.findByTestId('smooth-motion-switch'))
}

async function backToDirect() {
  const element = await screen.findByTestId('lightbox-video')
  expect(element.getAttribute('data-playback')).toBe('direct')
  expect(screen.queryByTestId('smooth-player')).toBeNull()
}

describe('the Smooth motion switch', () => {
  it('is offered only while the SVP add-on is installed', async () => {
    for (const installed of [false, true]) {
      serve({ installed })
      const view = open()
      await screen.findByTestId('lightbox-video')
      if (installed) expect((await screen.findByTestId('smooth-motion-switch')).getAttribute('aria-checked')).toBe('false')
      else expect(screen.queryByTestId('smooth-motion-switch')).toBeNull()
      view.unmount()
    }
  })

  it('plays the answer of a play by its kind: a stream with its badge, not needed, or a failure back to normal playback', async () => {
    // case, the play's answer, the badge shown (null: back to normal playback), its CPU fallback title, the toast
    const cases: [string, () => unknown, string | null, string | null, string | null][] = [
      ['stream', () => started(), 'Smooth · 60 fps', null, null],
      ['CPU fallback', () => started({ nvof_fallback: true, fallback_reason: 'NVOF unavailable: no GPU' }), 'Smooth · 60 fps CPU fallback', 'NVOF unavailable: no GPU', null],
      ['skipped', () => ({ success: true, skipped: true, reason: NOT_NEEDED, duration: 60, message: 'SVP stream not needed' }), null, null, `Smooth motion not needed: ${NOT_NEEDED}`],
      ['failed', () => jsonAnswer(500, { detail: 'vspipe error: boom' }), null, null, 'Smooth motion failed: vspipe error: boom'],
      ['superseded with nothing newer', () => jsonAnswer(503, { detail: 'SVP start was superseded' }), null, null, 'Smooth motion failed: SVP start was superseded'],
      ['not installed', () => jsonAnswer(503, { detail: "Addon 'svp' is not installed" }), null, null, "Smooth motion failed: Addon 'svp' is not installed"],
    ]
    for (const [name, answer, badge, fallbackTitle, toast] of cases) {
      fakeServer().requests.length = 0
      serve({ play: answer })
      const view = open()
      await turnOnAt(12)
      await waitFor(() => expect(plays(), name).toHaveLength(1))
      const body = plays()[0].body as Record<string, unknown>
      expect(body.file_path).toBe('/videos/clip.mp4')
      expect(body.start_position).toBe(12)
      expect(body.client_session_id).toBe(CLIENT_SESSION_ID)
      expect(remembered()).toEqual([{ enabled: true }])
      if (badge !== null) {
        expect((await screen.findByTestId('smooth-badge')).textContent, name).toBe(badge)
        const cpu = screen.queryByTestId('smooth-cpu-fallback')
        expect(cpu?.getAttribute('title') ?? null, name).toBe(fallbackTitle)
        await waitFor(() => expect(players.instances.at(-1)?.source).toBe(PLAYLIST))
        expect(players.instances.at(-1)?.config.startPosition).toBe(0)
      } else {
        await backToDirect()
        await waitFor(() => expect(toasts(), name).toContain(toast))
      }
      view.unmount()
    }
  })

  it('shows the seconds while it starts, and Cancel sends a stop with the next transition and plays on normally', async () => {
    serve({ play: () => new Promise(() => {}) })
    open()
    await turnOnAt(3)
    expect((await screen.findByTestId('smooth-starting-text')).textContent).toBe('Starting smooth motion… 0 s')
    await waitFor(() => expect(plays()).toHaveLength(1))
    fireEvent.click(screen.getByTestId('smooth-cancel'))
    await backToDirect()
    await waitFor(() => expect(stops()).toHaveLength(1))
    const play = plays()[0].body as { client_transition_id: number; client_session_id: string }
    const stop = stops()[0].body as { client_transition_id: number; client_session_id: string }
    expect(stop).toEqual({ client_session_id: play.client_session_id, client_transition_id: play.client_transition_id + 1 })
    expect(remembered()).toEqual([{ enabled: true }, { enabled: false }])
  })

  it("keeps the whole video's clock, plays again past the stream, and off stops and plays on normally where it is", async () => {
    serve({})
    const view = open()
    await turnOnAt(12)
    await screen.findByTestId('smooth-badge')
    const smooth = screen.getByTestId('smooth-video')
    Object.defineProperty(smooth, 'currentTime', { value: 3, writable: true, configurable: true })
    fireEvent.timeUpdate(smooth)
    expect(screen.getByTestId('smooth-clock').textContent).toBe('0:15 / 1:00')

    // A drag moves the clock only; letting go before the stream's start plays again there.
    fireEvent.input(screen.getByTestId('smooth-seek'), { target: { value: '40' } })
    expect(screen.getByTestId('smooth-clock').textContent).toBe('0:40 / 1:00')
    expect(plays()).toHaveLength(1)
    fireEvent.change(screen.getByTestId('smooth-seek'), { target: { value: '5' } })
    await waitFor(() => expect(plays()).toHaveLength(2))
    expect((plays()[1].body as { start_position: number }).start_position).toBe(5)
    await screen.findByTestId('smooth-badge')

    Object.defineProperty(screen.getByTestId('smooth-video'), 'currentTime', { value: 2, writable: true, configurable: true })
    fireEvent.click(screen.getByTestId('smooth-motion-switch'))
    await waitFor(() => expect(stops()).toHaveLength(1))
    await backToDirect()
    // Normal playback takes up at 0:07, with no note of a resume.
    const element = screen.getByTestId('lightbox-video')
    Object.defineProperty(element, 'videoWidth', { value: 320 })
    fireEvent.loadedMetadata(element)
    expect((element as HTMLVideoElement).currentTime).toBe(7)
    expect(screen.queryByTestId('resume-chip')).toBeNull()
    expect(remembered()).toEqual([{ enabled: true }, { enabled: false }])
    const transitions = [...plays(), ...stops()].map((request) => (request.body as { client_transition_id: number }).client_transition_id)
    expect(transitions).toEqual([transitions[0], transitions[0] + 1, transitions[0] + 2])
    view.unmount()
  })

  it('starts at once when remembered on, and leaving sends a stop that outlives the page', async () => {
    serve({ enabled: true })
    const view = open()
    await screen.findByTestId('smooth-badge')
    expect((plays()[0].body as { start_position: number }).start_position).toBe(0)
    expect(screen.queryByTestId('lightbox-video')).toBeNull()
    view.unmount()
    await waitFor(() => expect(stops()).toHaveLength(1))
    const stop = vi.mocked(fetch).mock.calls.find(([url]) => String(url).endsWith('/api/settings/svp/stop'))
    expect(stop?.[1]?.keepalive).toBe(true)
    expect(remembered()).toEqual([])
  })

  it('falls back at once and silently to the stream when no session can be opened', async () => {
    vi.stubGlobal('MediaSource', class {})
    serve({})
    fakeServer().answer({
      'POST /api/settings/svp/sessions': () => jsonAnswer(503, { detail: 'No trusted SVP Manager graph is available' }),
    })
    open()
    await turnOnAt(4)
    expect((await screen.findByTestId('smooth-badge')).textContent).toBe('Smooth · 60 fps')
    const opened = fakeServer().requestsTo('POST', '/api/settings/svp/sessions')
    expect(opened.map((request) => request.body)).toEqual([
      { file_path: '/videos/clip.mp4', start_position: 4, protocol_version: 1, generation: 1, max_buffer_duration: 10 },
    ])
    expect((plays()[0].body as { start_position: number }).start_position).toBe(4)
    expect(toasts()).toEqual([])
  })
})

describe('the order of plays and stops', () => {
  it('raises the transition for every play and stop, and ignores a superseded play only while a newer one was sent', async () => {
    let answer: (response: Response) => void = () => {}
    fakeServer().answer({
      'POST /api/settings/svp/play': () => new Promise((resolve) => (answer = resolve)),
      'POST /api/settings/svp/stop': () => ({ success: true, message: 'All SVP streams stopped' }),
    })
    const pending = startSmoothMotion('/videos/clip.mp4', 0)
    await waitFor(() => expect(plays()).toHaveLength(1))
    await stopSmoothMotion()
    act(() => answer(jsonAnswer(503, { detail: 'SVP start was superseded' })))
    await expect(pending).resolves.toEqual({ kind: 'superseded' })
    const [play, stop] = [plays()[0].body, stops()[0].body] as { client_transition_id: number }[]
    expect(stop.client_transition_id).toBe(play.client_transition_id + 1)
    expect(CLIENT_SESSION_ID).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
  })
})

describe('smooth motion through a processing session', () => {
  const SESSION = '/api/settings/svp/sessions/s1'
  // A session that announces its metadata and init segment, then whatever the test adds.
  function serveSession(more: ({ event_sequence: number } & Record<string, unknown>)[] = []) {
    const events = [
      { event_sequence: 0, session_id: 's1', generation: 1, type: 'metadata', metadata: { mime_type: 'video/mp4', source_duration: 60 } },
      { event_sequence: 1, session_id: 's1', generation: 1, type: 'init_ready', init_segment: { generation: 1, filename: '1-init-a.mp4' } },
      ...more,
    ]
    fakeServer().answer({
      'POST /api/settings/svp/sessions': () => ({ protocol_version: 1, session_id: 's1', generation: 1, state: 'running' }),
      [`GET ${SESSION}/events`]: (request) => {
        const after = Number(request.query.get('after'))
        const batch = events.filter((event) => event.event_sequence > after)
        return { protocol_version: 1, events: batch, next_cursor: batch.at(-1)?.event_sequence ?? after }
      },
      [`GET ${SESSION}/segments/*`]: () => new Response('bytes'),
      [`DELETE ${SESSION}/segments/init`]: () => ({ state: 'running' }),
      [`POST ${SESSION}/*`]: () => ({ state: 'running' }),
      [`DELETE ${SESSION}`]: () => ({ state: 'stopped' }),
    })
  }

  it('plays through the session with its badge; off ends the session and plays on normally', async () => {
    vi.stubGlobal('MediaSource', class {})
    setSessionEngineForTest(fakeMediaEngine().media, 5)
    serve({})
    serveSession()
    open()
    await turnOnAt(6)
    expect((await screen.findByTestId('smooth-badge')).textContent).toBe('Smooth · SVP Manager graph')
    await waitFor(() => expect(fakeServer().requestsTo('DELETE', `${SESSION}/segments/init`)).toHaveLength(1))
    expect(plays()).toHaveLength(0)
    // Pause and play name the generation; a seek starts the next one.
    const element = screen.getByTestId('smooth-video')
    fireEvent.pause(element)
    fireEvent.play(element)
    await waitFor(() => expect(fakeServer().requestsTo('POST', `${SESSION}/resume`)).toHaveLength(1))
    expect(fakeServer().requestsTo('POST', `${SESSION}/pause`)[0].body).toEqual({ protocol_version: 1, generation: 1 })
    fireEvent.change(screen.getByTestId('smooth-seek'), { target: { value: '30' } })
    await waitFor(() => expect(fakeServer().requestsTo('POST', `${SESSION}/seek`)).toHaveLength(1))
    expect(fakeServer().requestsTo('POST', `${SESSION}/seek`)[0].body).toEqual({
      protocol_version: 1,
      expected_generation: 1,
      generation: 2,
      position: 30,
    })
    fireEvent.click(screen.getByTestId('smooth-motion-switch'))
    await backToDirect()
    expect(fakeServer().requestsTo('DELETE', SESSION)[0].query.toString()).toBe('expected_generation=2&protocol_version=1')
    expect(stops()).toHaveLength(0)
    setSessionEngineForTest(undefined)
  })

  it('falls back to the stream at the current position on a terminal error', async () => {
    vi.stubGlobal('MediaSource', class {})
    setSessionEngineForTest(fakeMediaEngine().media, 5)
    serve({})
    serveSession([{ event_sequence: 2, session_id: 's1', generation: 1, type: 'terminal_error', error_code: 'fmp4_pipeline_failed', message: 'boom', last_safe_position: 6 }])
    open()
    await turnOnAt(6)
    await waitFor(() => expect(plays()).toHaveLength(1))
    expect((plays()[0].body as { start_position: number }).start_position).toBe(6)
    expect((await screen.findByTestId('smooth-badge')).textContent).toBe('Smooth · 60 fps')
    expect(fakeServer().requestsTo('DELETE', SESSION)).toHaveLength(1)
    expect(toasts()).toEqual([])
    setSessionEngineForTest(undefined)
  })
})

describe('smooth motion outside the library', () => {
  it('starts at once for a finished web video, and a failure says so and where the file is', async () => {
    const file = '/data/web_downloads/5d0c/T-w.mp4'
    for (const failing of [false, true]) {
      fakeServer().requests.length = 0
      serve({ play: failing ? () => jsonAnswer(500, { detail: 'vspipe error: boom' }) : undefined })
      const view = renderInApp(<WebVideoLightbox record={{ file_path: file, filename: 'T-w.mp4' }} onClose={() => {}} />)
      await waitFor(() => expect(plays()).toHaveLength(1))
      expect(plays()[0].body).toMatchObject({ file_path: file, start_position: 0 })
      if (failing) {
        expect((await screen.findByTestId('web-video-smooth-failure')).textContent).toBe('Smooth motion failed: vspipe error: boom')
        expect(screen.getByTestId('web-video-location').textContent).toBe(`Downloaded to ${file}`)
      } else {
        expect((await screen.findByTestId('smooth-badge')).textContent).toBe('Smooth · 60 fps')
      }
      // No watch history for a file in no library.
      expect(fakeServer().requests.filter((request) => request.path.startsWith('/api/watch-history'))).toEqual([])
      view.unmount()
    }
  })

  it('starts at once for a direct file opened with --svp', async () => {
    serve({ installed: false })
    const record = {
      id: -5,
      filename: 'a.mkv',
      file_path: '/elsewhere/a.mkv',
      url: '/api/direct-files/tok',
      direct_file_token: 'tok',
      direct_file: true,
      svp: true,
      muted: false,
    }
    const shell = {
      takeStartupMediaFile: async () => record,
      listen: () => () => {},
      releaseDirectMediaFile: async () => null,
      reportDirectFileStage: async () => null,
    }
    renderInApp(
      <DirectFilesProvider shell={shell as never}>
        <DirectFileLightbox />
      </DirectFilesProvider>,
      { shell: shell as never },
    )
    await waitFor(() => expect(plays()).toHaveLength(1))
    expect(plays()[0].body).toMatchObject({ file_path: '/elsewhere/a.mkv', start_position: 0 })
    expect(await screen.findByTestId('smooth-badge')).toBeTruthy()
  })
})
