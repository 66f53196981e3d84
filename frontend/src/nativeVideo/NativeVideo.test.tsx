import { act, fireEvent, screen, waitFor } from '@testing-library/react'
import { MemoryRouter } from 'react-router'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { DesktopPlayerMode } from '../api/settings'
import type { ImageRecord } from '../api/images'
import { DirectFileLightbox } from '../components/lightbox/DirectFileLightbox'
import { DirectFilesProvider } from '../components/lightbox/DirectFiles'
import { MediaLightbox } from '../components/lightbox/MediaLightbox'
import type { ShellApi } from '../shell/context'
import { installFakeBridge, type CommandBodies } from '../testing/fakeBridge'
import { fakeServer } from '../testing/fakeServer'
import { NATIVE_TEST_PICTURE, NATIVE_TEST_VIDEO, snapshot } from '../testing/nativeVideo'
import { renderInApp } from '../testing/renderInApp'
import VideoSection from '../views/settings/video/VideoSection'
import { NativeVideoProvider } from './NativeVideo'
import type { NativeVideoCapabilities, NativeVideoSnapshot } from './records'
import { BROWSER_NOTE, NATIVE_PLAYER_NOTE, SAFE_MODE_NOTE } from './session'

const VIDEO = NATIVE_TEST_VIDEO
const PICTURE = NATIVE_TEST_PICTURE

// The program's record at start: the renderer unavailable, safe mode on, the page player.
const STARTING: NativeVideoCapabilities = {
  desktop_shell: true,
  native_renderer_available: false,
  safe_mode: true,
  desktop_player_mode: 'react',
}
const OPENED: NativeVideoCapabilities = { ...STARTING, native_renderer_available: true, safe_mode: false }

// Where the video was left: 754 s of 1200.
const RESUME = 754

function serve(stored: DesktopPlayerMode) {
  fakeServer().answer({
    'GET /api/settings/video-playback': () => ({
      auto_advance_delay: 5,
      auto_advance_enabled: false,
      desktop_player_mode: stored,
      native_video_diagnostics: false,
      native_video_force_copy: false,
    }),
    'POST /api/settings/video-playback': ({ body }) => ({
      auto_advance_delay: 5,
      auto_advance_enabled: false,
      native_video_diagnostics: false,
      native_video_force_copy: false,
      ...(body as object),
    }),
    'GET /api/images/7': () => ({ ...VIDEO, files: [{ path: VIDEO.file_path, status: 'present' }], view_count: 0 }),
    'GET /api/images/8': () => ({ ...PICTURE, files: [{ path: PICTURE.file_path, status: 'present' }], view_count: 0 }),
    'GET /api/images/7/file': () => new Response('x', { status: 206 }),
    'POST /api/settings/audio-gain': () => ({ gain_db: null }),
    'GET /api/watch-history/7': () => ({
      image_id: 7,
      library_id: 'lib-1',
      directory_id: 1,
      playback_position: RESUME,
      duration: 1200,
      progress: RESUME / 1200,
      completed: false,
      last_watched: '2026-12-15 19:00:00',
    }),
  })
}

// The window's commands: its record (the mode as last set), and the open's answer or failure.
function windowCommands(record: NativeVideoCapabilities, open: NativeVideoSnapshot | Error | undefined): CommandBodies {
  let mode: DesktopPlayerMode = 'react'
  let generation = 40
  return {
    native_video_capabilities: () => ({ ...record, desktop_player_mode: mode }),
    native_video_set_desktop_player_mode: (args) => {
      mode = args.mode as DesktopPlayerMode
      return { ...record, desktop_player_mode: mode }
    },
    native_video_open: () => {
      if (open instanceof Error) throw open
      return open
    },
    native_video_show_image: (args) => snapshot(++generation, 'react_image', 0, args.itemId as number),
  }
}

function Page({ shell, item }: { shell: ShellApi | null; item: ImageRecord | null }) {
  return (
    <MemoryRouter>
      <NativeVideoProvider shell={shell} ready>
        <VideoSection />
        {item && <MediaLightbox item={item} index={0} total={2} onNavigate={() => {}} onClose={() => {}} />}
      </NativeVideoProvider>
    </MemoryRouter>
  )
}

// The element as the browser has it once the file's metadata is read.
function loaded(element: HTMLElement, duration: number) {
  Object.defineProperty(element, 'videoWidth', { value: 320, configurable: true })
  Object.defineProperty(element, 'duration', { value: duration, configurable: true })
  fireEvent.loadedMetadata(element)
}

const note = () => screen.queryByTestId('video-player-note')?.textContent ?? null

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

afterEach(() => {
  delete window.webkit
  delete window.__QUILLMARSH_SHELL__
})

interface Row {
  name: string
  shell: boolean
  record: NativeVideoCapabilities
  stored: DesktopPlayerMode
  // The open's answer or failure; undefined when it must not be sent.
  open?: NativeVideoSnapshot | Error
  // Where the page's player starts (absent: the window draws the video), and the note under the choice.
  start?: number
  note: string | null
  toast?: string
}

const ROWS: Row[] = [
  { name: 'a browser, native stored', shell: false, record: STARTING, stored: 'native', start: RESUME, note: BROWSER_NOTE },
  { name: 'the window, the page player stored', shell: true, record: STARTING, stored: 'react', start: RESUME, note: null },
  {
    name: 'the window, native stored, safe mode: the web fallback at its position',
    shell: true,
    record: STARTING,
    stored: 'native',
    open: snapshot(41, 'web_fallback', 760.5),
    start: 760.5,
    note: SAFE_MODE_NOTE,
  },
  {
    name: 'the window, native with interpolation stored, a web fallback from the beginning',
    shell: true,
    record: STARTING,
    stored: 'native_svp',
    open: snapshot(41, 'web_fallback', 0),
    start: 0,
    note: SAFE_MODE_NOTE,
  },
  {
    name: 'the window with the native path open, preparing natively: the window draws it',
    shell: true,
    record: OPENED,
    stored: 'native',
    open: snapshot(41, 'preparing_native', RESUME),
    note: NATIVE_PLAYER_NOTE,
  },
  {
    name: 'the window with the native path open, a failed open',
    shell: true,
    record: OPENED,
    stored: 'native',
    open: new Error('native video path is unavailable: No such file or directory'),
    start: RESUME,
    note: NATIVE_PLAYER_NOTE,
    toast: 'Native player: native video path is unavailable: No such file or directory',
  },
]

describe('the player a lightbox video plays in, where it starts, and the note under the choice', () => {
  it.each(ROWS)('$name', async (row) => {
    serve(row.stored)
    // In a browser the window's bridge is there all the same, to show that nothing touches it.
    const bridge = installFakeBridge(windowCommands(row.record, row.open))
    const shell: ShellApi | null = row.shell ? await import('../shell') : null
    const view = renderInApp(<Page shell={shell} item={null} />)
    if (row.shell) {
      await waitFor(() => expect(bridge.named('native_video_set_desktop_player_mode')).toHaveLength(1))
      expect(bridge.named('native_video_set_desktop_player_mode')[0].args).toEqual({ mode: row.stored })
      expect(bridge.named('native_video_capabilities')).toHaveLength(1)
    }
    await waitFor(() => expect(note()).toBe(row.note))
    expect(((await screen.findByTestId('video-player-mode')) as HTMLSelectElement).value).toBe(row.stored)

    view.rerender(<Page shell={shell} item={VIDEO} />)
    if (row.start === undefined) {
      await screen.findByTestId('native-video-area')
      expect(screen.queryByTestId('lightbox-video')).toBeNull()
    } else {
      const element = (await screen.findByTestId('lightbox-video')) as HTMLVideoElement
      expect(element.dataset.playback).toBe('direct')
      loaded(element, 1200)
      expect(element.currentTime).toBe(row.start)
      expect(screen.queryByTestId('resume-chip') !== null).toBe(row.start > 0)
    }
    expect(bridge.named('native_video_open').map((call) => call.args)).toEqual(
      row.open === undefined ? [] : [{ itemId: 7, path: '/videos/clip.mp4', resumePosition: RESUME }],
    )
    if (row.toast) expect((await screen.findByTestId('toast')).textContent).toBe(row.toast)

    // On to a picture: the window is told when it had the video.
    view.rerender(<Page shell={shell} item={PICTURE} />)
    await screen.findByTestId('lightbox-image')
    if (row.open !== undefined)
      await waitFor(() => expect(bridge.named('native_video_show_image').map((call) => call.args)).toEqual([{ itemId: 8 }]))
    else expect(bridge.named('native_video_show_image')).toEqual([])
    if (!row.shell) expect(bridge.calls).toEqual([])
  })
})

describe('the player choice in Settings › Video', () => {
  it('stores a change, sends it to the window and shows the note of the record the window answers', async () => {
    serve('react')
    const bridge = installFakeBridge(windowCommands(STARTING, undefined))
    const shell: ShellApi = await import('../shell')
    renderInApp(<Page shell={shell} item={null} />)
    await waitFor(() => expect(bridge.named('native_video_set_desktop_player_mode')).toHaveLength(1))
    expect(note()).toBeNull()
    fireEvent.change(await screen.findByTestId('video-player-mode'), { target: { value: 'native' } })
    await waitFor(() => expect(note()).toBe(SAFE_MODE_NOTE))
    expect(fakeServer().requestsTo('POST', '/api/settings/video-playback').map((request) => request.body)).toEqual([
      { desktop_player_mode: 'native' },
    ])
    expect(bridge.named('native_video_set_desktop_player_mode').map((call) => call.args)).toEqual([
      { mode: 'react' },
      { mode: 'native' },
    ])
    expect(screen.queryByText(/The choice is stored/)).toBeNull()
  })

  it('shows a failed send with the native player prefix', async () => {
    serve('react')
    const commands = windowCommands(STARTING, undefined)
    const bridge = installFakeBridge({
      ...commands,
      native_video_set_desktop_player_mode: (args) => {
        if (args.mode !== 'react') throw new Error('native video capabilities poisoned')
        return commands.native_video_set_desktop_player_mode(args)
      },
    })
    renderInApp(<Page shell={await import('../shell')} item={null} />)
    await waitFor(() => expect(bridge.named('native_video_set_desktop_player_mode')).toHaveLength(1))
    fireEvent.change(await screen.findByTestId('video-player-mode'), { target: { value: 'native_svp' } })
    expect((await screen.findByTestId('toast')).textContent).toBe('Native player: native video capabilities poisoned')
    expect(note()).toBeNull()
  })
})

describe('the window events in the lightbox', () => {
  async function playing() {
    serve('native')
    const bridge = installFakeBridge(windowCommands(STARTING, snapshot(41, 'web_fallback', RESUME)))
    const shell: ShellApi = await import('../shell')
    shell.installEventDispatcher()
    const view = renderInApp(<Page shell={shell} item={null} />)
    await waitFor(() => expect(note()).toBe(SAFE_MODE_NOTE))
    view.rerender(<Page shell={shell} item={VIDEO} />)
    const first = (await screen.findByTestId('lightbox-video')) as HTMLVideoElement
    loaded(first, 1200)
    expect(first.currentTime).toBe(RESUME)
    const emit = (event: string, payload: unknown) => act(() => window.__QUILLMARSH_SHELL__!.dispatch(event, payload))
    return { bridge, first, emit }
  }

  it('a web fallback of the current selection puts the page player at its position', async () => {
    const { first, emit } = await playing()
    emit('native-video-snapshot', snapshot(41, 'web_fallback', 900))
    await waitFor(() => expect(screen.getByTestId('lightbox-video')).not.toBe(first))
    const second = screen.getByTestId('lightbox-video') as HTMLVideoElement
    loaded(second, 1200)
    expect(second.currentTime).toBe(900)
    // No resume note: this is no resume.
    expect(screen.queryByTestId('resume-chip')).toBeNull()
  })

  it('after the player process exited, the page player takes over from the snapshot sent before it', async () => {
    const { first, emit } = await playing()
    emit('native-video-snapshot', snapshot(40, 'web_fallback', 100))
    emit('native-video-runtime-exited', false)
    expect(screen.getByTestId('lightbox-video')).toBe(first)
    emit('native-video-snapshot', snapshot(41, 'web_fallback', 1000.25))
    emit('native-video-runtime-exited', false)
    await waitFor(() => expect(screen.getByTestId('lightbox-video')).not.toBe(first))
    const second = screen.getByTestId('lightbox-video') as HTMLVideoElement
    loaded(second, 1200)
    expect(second.currentTime).toBe(1000.25)
  })

  it('a runtime error is a toast', async () => {
    const { emit } = await playing()
    emit('native-video-runtime-error', 'DMA-BUF frame references an unknown surface')
    expect((await screen.findByTestId('toast')).textContent).toBe('Native player: DMA-BUF frame references an unknown surface')
  })
})

describe('a direct file with the window player chosen', () => {
  const RECORD = {
    id: -1869040321,
    filename: 'clip.mp4',
    original_filename: 'clip.mp4',
    file_path: '/home/me/clip.mp4',
    url: '/api/direct-files/tok-1',
    direct_file_token: 'tok-1',
    direct_file: true,
    svp: false,
    muted: true,
  }

  it('opens the video in the window with its negative id from the beginning, and tells it of a picture next', async () => {
    serve('native')
    const bridge = installFakeBridge({
      ...windowCommands(STARTING, snapshot(41, 'web_fallback', 0, RECORD.id)),
      take_startup_media_file: () => null,
      release_direct_media_file: () => null,
      report_direct_file_stage: () => null,
    })
    const shell: ShellApi = await import('../shell')
    shell.installEventDispatcher()
    renderInApp(
      <MemoryRouter>
        <NativeVideoProvider shell={shell} ready>
          <VideoSection />
          <DirectFilesProvider shell={shell}>
            <DirectFileLightbox />
          </DirectFilesProvider>
        </NativeVideoProvider>
      </MemoryRouter>,
    )
    await waitFor(() => expect(note()).toBe(SAFE_MODE_NOTE))
    const emit = (event: string, payload: unknown) => act(() => window.__QUILLMARSH_SHELL__!.dispatch(event, payload))
    emit('direct-file-open-requested', RECORD)
    const lightbox = await screen.findByTestId('direct-file-lightbox')
    // The page's player shows once the window has answered.
    const element = await waitFor(() => {
      const video = lightbox.querySelector('video')
      expect(video).not.toBeNull()
      return video!
    })
    expect(element.getAttribute('src')).toContain('/api/direct-files/tok-1')
    expect(bridge.named('native_video_open').map((call) => call.args)).toEqual([
      { itemId: -1869040321, path: '/home/me/clip.mp4', resumePosition: 0 },
    ])
    emit('direct-file-open-requested', {
      ...RECORD,
      id: -5,
      filename: 'still.png',
      original_filename: 'still.png',
      file_path: '/home/me/still.png',
      url: '/api/direct-files/tok-2',
      direct_file_token: 'tok-2',
    })
    await waitFor(() => expect(bridge.named('native_video_show_image').map((call) => call.args)).toEqual([{ itemId: -5 }]))
  })
})
