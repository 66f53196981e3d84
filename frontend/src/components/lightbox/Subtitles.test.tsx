import { act, fireEvent, screen, waitFor, within } from '@testing-library/react'
import { MemoryRouter } from 'react-router'
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest'
import type { ImageRecord } from '../../api/images'
import { FakeEventSource, fakeServer, jsonAnswer, type FakeRequest } from '../../testing/fakeServer'
import { imagePaths, imageRecord } from '../../testing/images'
import { renderInApp } from '../../testing/renderInApp'
import { MediaLightbox } from './MediaLightbox'

vi.mock('hls.js/light', () => {
  class FakeHls {
    static isSupported = () => true
    static Events = { LEVEL_UPDATED: 'hlsLevelUpdated', ERROR: 'hlsError' }
    on() {}
    loadSource() {}
    attachMedia() {}
    destroy() {}
  }
  return { default: FakeHls }
})

// The browser's text tracks, as far as the player uses them: each element's tracks kept for the test to read.
interface FakeCue {
  startTime: number
  endTime: number
  text: string
}
interface FakeTrack {
  kind: string
  label: string
  language: string
  mode: TextTrackMode
  cues: FakeCue[]
  addCue: (cue: FakeCue) => void
}
const tracksOf = new WeakMap<HTMLMediaElement, FakeTrack[]>()
const original = {
  addTextTrack: Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'addTextTrack'),
  textTracks: Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'textTracks'),
}
beforeAll(() => {
  Object.defineProperty(globalThis, 'VTTCue', {
    configurable: true,
    value: class {
      constructor(
        readonly startTime: number,
        readonly endTime: number,
        readonly text: string,
      ) {}
    },
  })
  Object.defineProperty(HTMLMediaElement.prototype, 'addTextTrack', {
    configurable: true,
    value(this: HTMLMediaElement, kind: string, label: string, language: string) {
      const track: FakeTrack = { kind, label, language, mode: 'hidden', cues: [], addCue: (cue) => track.cues.push(cue) }
      tracksOf.set(this, [...(tracksOf.get(this) ?? []), track])
      return track
    },
  })
  Object.defineProperty(HTMLMediaElement.prototype, 'textTracks', {
    configurable: true,
    get(this: HTMLMediaElement) {
      return tracksOf.get(this) ?? []
    },
  })
})
afterAll(() => {
  for (const [name, descriptor] of Object.entries(original))
    if (descriptor) Object.defineProperty(HTMLMediaElement.prototype, name, descriptor)
    else Reflect.deleteProperty(HTMLMediaElement.prototype, name)
  Reflect.deleteProperty(globalThis, 'VTTCue')
})

const ID = '3b241101-e2bb-4255-8caf-4136c566a962'
const VTT = `/api/settings/whisper/vtt/${ID}/subtitles.vtt`
const EVENTS = `/api/settings/whisper/events/${ID}`
const FIRST = 'WEBVTT\n\n00:00:12.000 --> 00:00:14.000\nFirst cue\n\n'

function video(filename: string, extra: Partial<ImageRecord> = {}): ImageRecord {
  return imageRecord(7, {
    filename,
    file_hash: 'v1',
    file_path: `/videos/${filename}`,
    width: 320,
    height: 240,
    duration: 60,
    ...imagePaths(7, 'directory_id=1&library_id=lib-1&file_hash=v1'),
    ...extra,
  })
}

function whisperSection(installed: boolean, running: boolean, extra: Record<string, unknown> = {}) {
  return { language: 'ja', task: 'translate', auto_generate: false, status: { installed, running, faster_whisper_installed: installed }, ...extra }
}

const generateAnswer = (extra: Record<string, unknown> = {}) => ({
  cached: false,
  completed: false,
  cue_format: 'vtt',
  cue_path: '/tmp/x.vtt',
  events_url: EVENTS,
  source_type: 'whisper',
  stream_id: ID,
  vtt_url: VTT,
  ...extra,
})

function serve(item: ImageRecord, answers: Record<string, (request: FakeRequest) => unknown> = {}) {
  fakeServer().answer({
    [`GET /api/images/${item.id}`]: () => ({ ...item, files: [{ path: item.file_path, status: 'present' }], view_count: 0 }),
    'GET /api/images/7/file': () => new Response('x', { status: 206 }),
    'POST /api/settings/audio-gain': () => ({ gain_db: null }),
    'GET /api/settings/whisper': () => whisperSection(true, true),
    'POST /api/settings/whisper/generate': () => generateAnswer(),
    'POST /api/settings/whisper/stop': () => ({ message: 'All streams stopped', success: true }),
    [`GET ${VTT}`]: () => new Response(FIRST, { status: 200, headers: { 'Content-Type': 'text/vtt; charset=utf-8' } }),
    'POST /api/settings/transcode/play': (request) => ({
      success: true,
      stream_id: '0f8fad5b-d9cb-469f-a165-70867728950e',
      stream_url: '/api/settings/transcode/stream/0f8fad5b-d9cb-469f-a165-70867728950e/playlist.m3u8',
      duration: 60,
      start_position: (request.body as { start_position: number }).start_position,
      source_resolution: { width: 320, height: 240 },
      message: 'Transcoding started',
    }),
    'POST /api/settings/transcode/stop': () => ({ success: true }),
    ...answers,
  })
}

function open(item: ImageRecord) {
  return renderInApp(
    <MemoryRouter>
      <MediaLightbox item={item} index={0} total={1} onNavigate={() => {}} onClose={() => {}} />
    </MemoryRouter>,
  )
}

const requests = (method: string, path: string) => fakeServer().requestsTo(method, path)

// One message of the generation's stream as the add-on writes it: no envelope.
function send(message: Record<string, unknown>) {
  const source = FakeEventSource.instances.find((each) => each.url === EVENTS && !each.closed)
  if (!source) throw new Error('No open subtitle stream')
  act(() => source.onmessage?.(new MessageEvent('message', { data: JSON.stringify(message) })))
}

async function menu() {
  fireEvent.click(await screen.findByTestId('subtitles-button'))
  return screen.findByTestId('subtitles-menu')
}

async function generateFromMenu(language?: string, task?: string) {
  const shown = await menu()
  fireEvent.click(await within(shown).findByTestId('subtitles-generate'))
  if (language !== undefined) fireEvent.change(screen.getByTestId('subtitles-language'), { target: { value: language } })
  if (task !== undefined) fireEvent.change(screen.getByTestId('subtitles-task'), { target: { value: task } })
  fireEvent.click(screen.getByTestId('subtitles-submit'))
  await waitFor(() => expect(requests('POST', '/api/settings/whisper/generate')).toHaveLength(1))
  return requests('POST', '/api/settings/whisper/generate')[0].body
}

const trackOf = () => {
  const element = screen.getByTestId('lightbox-video') as HTMLVideoElement
  return (tracksOf.get(element) ?? [])[0]
}

const cueTexts = (track: FakeTrack | undefined) => (track?.cues ?? []).map((cue) => [cue.startTime, cue.endTime, cue.text])

describe('the Subtitles menu in the lightbox', () => {
  it('shows the add-on’s state, a direct file’s refusal, and a running generation', async () => {
    // what GET /settings/whisper answers, whether the item is in a watched folder, the note, the items offered
    const cases: [unknown, boolean, string | null, string[]][] = [
      [whisperSection(false, false), true, 'Whisper add-on not installed', ['subtitles-install', 'subtitles-addons-link']],
      [whisperSection(true, false), true, 'Whisper add-on is not running', ['subtitles-start', 'subtitles-addons-link']],
      [whisperSection(true, true), false, 'Subtitles can be made only for videos in a watched folder', []],
      [whisperSection(true, true), true, null, ['subtitles-off', 'subtitles-generate']],
    ]
    for (const [section, inLibrary, note, items] of cases) {
      const item = video('clip.mp4', inLibrary ? {} : { directory_id: null })
      serve(item, { 'GET /api/settings/whisper': () => section })
      const view = open(item)
      const shown = await menu()
      if (note === null) await within(shown).findByTestId('subtitles-off')
      else expect((await within(shown).findByTestId('subtitles-note')).textContent).toBe(note)
      for (const testId of items) expect(within(shown).getByTestId(testId)).toBeTruthy()
      expect(shown.querySelectorAll('[role^="menuitem"]').length).toBe(items.filter((each) => each !== 'subtitles-addons-link').length)
      view.unmount()
    }
    expect(requests('POST', '/api/settings/whisper/generate')).toHaveLength(0)
  })

  it('installs with the elapsed time shown, and shows a refusal’s detail', async () => {
    let refuse: (answer: Response) => void = () => {}
    const item = video('clip.mp4')
    serve(item, {
      'GET /api/settings/whisper': () => whisperSection(false, false),
      'POST /api/settings/whisper/install': () => new Promise<Response>((resolve) => (refuse = resolve)),
    })
    open(item)
    const shown = await menu()
    fireEvent.click(await within(shown).findByTestId('subtitles-install'))
    expect((await screen.findByTestId('subtitles-installing')).textContent).toBe('Installing… 0:00')
    await waitFor(() => expect(requests('POST', '/api/settings/whisper/install')).toHaveLength(1))
    act(() => refuse(jsonAnswer(403, { error: 'This endpoint is only accessible from localhost' })))
    expect((await screen.findByTestId('subtitles-refusal')).textContent).toBe('This endpoint is only accessible from localhost')
    expect(screen.getByTestId('subtitles-install')).toBeTruthy()
  })

  it('starts a stopped add-on through the add-ons route', async () => {
    let running = false
    const item = video('clip.mp4')
    serve(item, {
      'GET /api/settings/whisper': () => whisperSection(true, running),
      'POST /api/addons/whisper-subtitles/start': () => {
        running = true
        return { addon_id: 'whisper-subtitles', status: 'running' }
      },
    })
    open(item)
    const shown = await menu()
    fireEvent.click(await within(shown).findByTestId('subtitles-start'))
    await within(shown).findByTestId('subtitles-generate')
    expect(requests('POST', '/api/addons/whisper-subtitles/start')).toHaveLength(1)
  })
})

describe('a generation in the lightbox', () => {
  it('subscribes first, merges the file’s and the streamed cues, shows progress, then ready; Off and back', async () => {
    const item = video('clip.mp4')
    serve(item)
    const view = open(item)
    const body = await generateFromMenu()
    expect(body).toEqual({ file_path: '/videos/clip.mp4', image_id: 7, start_position: 0, language: 'ja', task: 'translate' })
    await waitFor(() => expect(FakeEventSource.instances.some((source) => source.url === EVENTS)).toBe(true))
    // The file is read only once the stream is open: nothing written between the two is missed.
    expect(requests('GET', VTT)).toHaveLength(0)
    act(() => FakeEventSource.open())
    await waitFor(() => expect(cueTexts(trackOf())).toEqual([[12, 14, 'First cue']]))
    const track = trackOf()
    expect([track.kind, track.label, track.language, track.mode]).toEqual(['subtitles', 'Whisper · ja → English', 'ja', 'showing'])

    send({ type: 'cue', stream_id: ID, start: 12, end: 14, text: 'First cue' })
    send({ type: 'subtitle_cue', start: 20, end: 21, text: 'Third cue' })
    send({ type: 'cue', start: 14, end: 16, text: 'Second cue' })
    expect(cueTexts(track)).toEqual([
      [12, 14, 'First cue'],
      [20, 21, 'Third cue'],
      [14, 16, 'Second cue'],
    ])
    send({ type: 'progress', chunk: 0, progress: 34.2, processed_time: 30, total_time: 60 })
    expect(screen.getByTestId('subtitles-status').textContent).toBe('Subtitles 34%')
    expect((await menu()).textContent).toContain('Stop generating')
    fireEvent.click(screen.getByTestId('subtitles-button'))

    send({ type: 'completed', cached: false, cue_path: '/tmp/x.vtt' })
    expect((await screen.findByTestId('subtitles-status')).textContent).toBe('Subtitles ready')
    await waitFor(() => expect(requests('GET', VTT)).toHaveLength(2))
    expect(FakeEventSource.instances.filter((source) => source.url === EVENTS).every((source) => source.closed)).toBe(true)
    expect(cueTexts(track)).toHaveLength(3)

    fireEvent.click(within(await menu()).getByTestId('subtitles-off'))
    expect(track.mode).toBe('disabled')
    const entry = within(await menu()).getByTestId('subtitles-track')
    expect([entry.textContent, entry.getAttribute('aria-checked')]).toEqual(['Whisper · ja → English', 'false'])
    // Another generation may follow the finished one.
    expect(within(screen.getByTestId('subtitles-menu')).getByTestId('subtitles-generate')).toBeTruthy()
    fireEvent.click(entry)
    expect(track.mode).toBe('showing')

    // A finished track stays with the add-on: leaving sends no stop.
    view.unmount()
    expect(requests('POST', '/api/settings/whisper/stop')).toHaveLength(0)
  })

  it('stops only its own unfinished generation when left, and ends on the add-on’s error or stop', async () => {
    // the last message before leaving (none: still running), the figure then, stops sent on leaving
    const cases: [Record<string, unknown> | null, string | null, number][] = [
      [null, 'Subtitles 50%', 1],
      [{ type: 'error', error: 'ffmpeg failed' }, null, 0],
      [{ type: 'stopped' }, null, 0],
    ]
    for (const [last, figure, stops] of cases) {
      fakeServer().requests.length = 0
      FakeEventSource.instances = []
      const item = video('clip.mp4')
      serve(item)
      const view = open(item)
      await generateFromMenu('', 'transcribe')
      expect(requests('POST', '/api/settings/whisper/generate')[0].body).toMatchObject({ language: null, task: 'transcribe' })
      await waitFor(() => expect(FakeEventSource.instances.some((source) => source.url === EVENTS)).toBe(true))
      send({ type: 'progress', progress: 50 })
      if (last) send(last)
      if (last?.type === 'error') expect((await screen.findByText('Subtitles failed: ffmpeg failed')).textContent).toBe('Subtitles failed: ffmpeg failed')
      expect(screen.queryByTestId('subtitles-status')?.textContent ?? null).toBe(figure)
      view.unmount()
      expect(requests('POST', '/api/settings/whisper/stop')).toHaveLength(stops)
      expect(FakeEventSource.instances.every((source) => source.closed)).toBe(true)
    }
  })

  it('places the cues on a transcode that began part-way, and starts from the whole video’s position', async () => {
    const item = video('old.avi')
    serve(item, {
      'POST /api/settings/transcode/play': (request) => ({
        success: true,
        stream_id: '0f8fad5b-d9cb-469f-a165-70867728950e',
        stream_url: '/api/settings/transcode/stream/0f8fad5b-d9cb-469f-a165-70867728950e/playlist.m3u8',
        duration: 60,
        start_position: 10,
        source_resolution: { width: 320, height: 240 },
        message: (request.body as { start_position: number }).start_position === 0 ? 'Transcoding started' : '',
      }),
    })
    open(item)
    await screen.findByTestId('transcoded-player')
    const element = screen.getByTestId('lightbox-video') as HTMLVideoElement
    element.currentTime = 2.5
    const body = await generateFromMenu()
    expect(body).toMatchObject({ start_position: 12.5 })
    await waitFor(() => expect(FakeEventSource.instances.some((source) => source.url === EVENTS)).toBe(true))
    act(() => FakeEventSource.open())
    await waitFor(() => expect(cueTexts(trackOf())).toEqual([[2, 4, 'First cue']]))
    // A cue from before the stream began is not laid on it.
    send({ type: 'cue', start: 3, end: 5, text: 'Before' })
    send({ type: 'cue', start: 9, end: 11, text: 'Across' })
    expect(cueTexts(trackOf())).toEqual([
      [2, 4, 'First cue'],
      [0, 1, 'Across'],
    ])
  })

  it('generates from the beginning as a library video opens with auto_generate, and reads a cached track at once', async () => {
    const item = video('clip.mp4')
    serve(item, {
      'GET /api/settings/whisper': () => whisperSection(true, true, { auto_generate: true, language: 'en', task: 'transcribe' }),
      'POST /api/settings/whisper/generate': () => generateAnswer({ cached: true, completed: true }),
    })
    const view = open(item)
    await waitFor(() => expect(requests('POST', '/api/settings/whisper/generate')).toHaveLength(1))
    expect(requests('POST', '/api/settings/whisper/generate')[0].body).toEqual({
      file_path: '/videos/clip.mp4',
      image_id: 7,
      start_position: 0,
      language: 'en',
      task: 'transcribe',
    })
    expect((await screen.findByTestId('subtitles-status')).textContent).toBe('Subtitles ready (cached)')
    await waitFor(() => expect(cueTexts(trackOf())).toEqual([[12, 14, 'First cue']]))
    expect([trackOf().label, trackOf().mode]).toEqual(['Whisper · en', 'showing'])
    view.unmount()
    expect(requests('POST', '/api/settings/whisper/stop')).toHaveLength(0)
    expect(requests('POST', '/api/settings/whisper/generate')).toHaveLength(1)
  })
})
