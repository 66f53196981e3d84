import { act, fireEvent, screen, waitFor } from '@testing-library/react'
import { MemoryRouter } from 'react-router'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { ImageRecord } from '../api/images'
import { DirectFileLightbox } from '../components/lightbox/DirectFileLightbox'
import { DirectFilesProvider } from '../components/lightbox/DirectFiles'
import { MediaLightbox } from '../components/lightbox/MediaLightbox'
import type { ShellApi } from '../shell/context'
import { installFakeBridge, type BridgeCall, type CommandBodies } from '../testing/fakeBridge'
import { fakeServer } from '../testing/fakeServer'
import { NATIVE_TEST_PICTURE, NATIVE_TEST_VIDEO, snapshot } from '../testing/nativeVideo'
import { renderInApp } from '../testing/renderInApp'
import { NativeVideoProvider } from './NativeVideo'
import type { AreaRect } from './nativePath'
import type { NativeVideoCapabilities } from './records'

const VIDEO = NATIVE_TEST_VIDEO
const PICTURE = NATIVE_TEST_PICTURE

// The window with the native path open (the tests' switch), the native player chosen.
const OPEN: NativeVideoCapabilities = {
  desktop_shell: true,
  native_renderer_available: true,
  safe_mode: false,
  desktop_player_mode: 'native',
}

const G = 41
// Where the window's player falls back to when its renderer fails.
const FALLBACK_AT = 30.5

// The area's rectangle as the browser would lay it out; the tests move it.
let layout: AreaRect = { left: 56, top: 92, width: 1264, height: 711 }

class FakeResizeObserver {
  static all: FakeResizeObserver[] = []
  constructor(private readonly callback: () => void) {
    FakeResizeObserver.all.push(this)
  }
  observe() {}
  disconnect() {
    FakeResizeObserver.all = FakeResizeObserver.all.filter((entry) => entry !== this)
  }
  static fire() {
    for (const observer of FakeResizeObserver.all) observer.callback()
  }
}

function serve(autoAdvance = false) {
  fakeServer().answer({
    'GET /api/settings/video-playback': () => ({
      auto_advance_delay: 5,
      auto_advance_enabled: autoAdvance,
      desktop_player_mode: 'native',
      native_video_diagnostics: false,
      native_video_force_copy: false,
    }),
    'GET /api/images/7': () => ({ ...VIDEO, files: [{ path: VIDEO.file_path, status: 'present' }], view_count: 0 }),
    'GET /api/images/8': () => ({ ...PICTURE, files: [{ path: PICTURE.file_path, status: 'present' }], view_count: 0 }),
    'GET /api/images/7/file': () => new Response('x', { status: 206 }),
    'POST /api/settings/audio-gain': () => ({ gain_db: null }),
    'GET /api/watch-history/7': () => null,
    'POST /api/watch-history/7': ({ body }) => ({ success: true, ...(body as object) }),
    'POST /api/settings/video-info': () => ({ success: false, error: 'not probed here' }),
    'GET /api/directories': () => ({ directories: [] }),
  })
}

function bridge(extra: CommandBodies = {}) {
  let generation = G
  return installFakeBridge({
    ...extra,
    native_video_capabilities: () => OPEN,
    native_video_set_desktop_player_mode: () => OPEN,
    native_video_open: () => snapshot(generation, 'preparing_native', 0),
    native_video_set_viewport: () => null,
    native_video_set_paused: () => null,
    native_video_release_viewport: (args) => args.generation === generation,
    native_video_renderer_failed: (args) => (args.generation === generation ? snapshot(G, 'web_fallback', FALLBACK_AT) : null),
    native_video_show_image: (args) => snapshot(++generation, 'react_image', 0, args.itemId as number),
  })
}

interface Shown {
  item: ImageRecord | null
}

async function nativelyPlaying(options: { autoAdvance?: boolean; hidden?: boolean } = {}) {
  serve(options.autoAdvance)
  const fake = bridge()
  const shell: ShellApi = await import('../shell')
  shell.installEventDispatcher()
  const onNavigate = vi.fn()
  const onClose = vi.fn()
  function Page({ item }: Shown) {
    return (
      <MemoryRouter>
        <NativeVideoProvider shell={shell} ready>
          {item && <MediaLightbox item={item} index={1} total={3} onNavigate={onNavigate} onClose={onClose} />}
        </NativeVideoProvider>
      </MemoryRouter>
    )
  }
  const view = renderInApp(<Page item={null} />)
  await waitFor(() => expect(fake.named('native_video_set_desktop_player_mode')).toHaveLength(1))
  await waitFor(() => expect(fake.named('native_video_capabilities')).toHaveLength(1))
  if (options.hidden) window.__quillmarsh_hidden = true
  view.rerender(<Page item={VIDEO} />)
  await screen.findByTestId('native-video-area')
  if (options.hidden) await waitFor(() => expect(fake.named('native_video_release_viewport')).toHaveLength(1))
  else await waitFor(() => expect(fake.named('native_video_set_viewport')).toHaveLength(1))
  const emit = (event: string, payload: unknown) => act(() => window.__QUILLMARSH_SHELL__!.dispatch(event, payload))
  const show = (item: ImageRecord | null) => view.rerender(<Page item={item} />)
  const viewports = () => fake.named('native_video_set_viewport').map((call) => call.args.request)
  // The commands after the first placement, by name and arguments.
  const since = (from: number) => fake.calls.slice(from).map(({ cmd, args }: BridgeCall) => ({ cmd, args }))
  return { fake, emit, show, onNavigate, onClose, viewports, since }
}

const request = (rect: AreaRect, visible = true) => ({
  x: Math.round(rect.left),
  y: Math.round(rect.top),
  width: Math.round(rect.width),
  height: Math.round(rect.height),
  visible,
})

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.stubGlobal('ResizeObserver', FakeResizeObserver)
  layout = { left: 56, top: 92, width: 1264, height: 711 }
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
    const rect = this.dataset.testid === 'native-video-area' ? layout : { left: 0, top: 0, width: 0, height: 0 }
    return { ...rect, x: rect.left, y: rect.top, right: rect.left + rect.width, bottom: rect.top + rect.height } as DOMRect
  })
})

afterEach(() => {
  window.__quillmarsh_hidden = false
  vi.unstubAllGlobals()
  delete window.webkit
  delete window.__QUILLMARSH_SHELL__
})

describe('the video area of a video the window draws', () => {
  it('is a black placeholder with a spinner until the first frame, without the page player', async () => {
    const { emit } = await nativelyPlaying()
    const area = screen.getByTestId('native-video-area')
    expect(area.dataset.generation).toBe(String(G))
    expect(screen.getByTestId('native-video-spinner')).toBeTruthy()
    expect(screen.queryByTestId('lightbox-video')).toBeNull()
    expect(screen.queryByTestId('resume-pending')).toBeNull()
    // A snapshot of an older selection changes nothing.
    emit('native-video-snapshot', snapshot(G - 1, 'native_video', 0))
    expect(screen.getByTestId('native-video-spinner')).toBeTruthy()
    emit('native-video-snapshot', snapshot(G, 'native_video', 0.1))
    expect(screen.queryByTestId('native-video-spinner')).toBeNull()
    expect(screen.getByTestId('native-video-area').dataset.presentation).toBe('native_video')
    expect(screen.queryByTestId('lightbox-video')).toBeNull()
  })

  it.each<[string, AreaRect]>([
    ['whole pixels', { left: 200, top: 150, width: 640, height: 360 }],
    ['fractions', { left: 56.5, top: 124.4, width: 1263.49, height: 710.5 }],
    ['narrowed by the info panel', { left: 56, top: 92, width: 904, height: 508.5 }],
  ])('sends its rectangle rounded, and again whenever it moves: %s', async (_name, moved) => {
    const { viewports, fake } = await nativelyPlaying()
    expect(viewports()).toEqual([request(layout)])
    // The observer fires with the same layout: nothing new.
    act(() => FakeResizeObserver.fire())
    expect(viewports()).toHaveLength(1)
    layout = moved
    act(() => FakeResizeObserver.fire())
    expect(viewports()).toEqual([request({ left: 56, top: 92, width: 1264, height: 711 }), request(moved)])
    // The window resized.
    layout = { ...moved, width: moved.width - 100 }
    act(() => void window.dispatchEvent(new Event('resize')))
    expect(viewports().at(-1)).toEqual(request(layout))
    // The info panel opens: the render that shows it measures again.
    layout = { ...moved, width: moved.width - 360 }
    fireEvent.click(screen.getByTestId('lightbox-info'))
    await screen.findByTestId('info-panel')
    expect(viewports().at(-1)).toEqual(request(layout))
    expect(viewports()).toHaveLength(4)
    expect(fake.named('native_video_set_paused')).toEqual([])
  })

  it('hiding to the tray pauses the player and releases its window; coming back places it again', async () => {
    const { viewports, since, fake } = await nativelyPlaying()
    const from = fake.calls.length
    act(() => {
      window.__quillmarsh_hidden = true
    })
    expect(since(from)).toEqual([
      { cmd: 'native_video_set_paused', args: { paused: true } },
      { cmd: 'native_video_release_viewport', args: { generation: G } },
    ])
    // Resizes while hidden place nothing.
    act(() => void window.dispatchEvent(new Event('resize')))
    expect(viewports()).toHaveLength(1)
    act(() => {
      window.__quillmarsh_hidden = false
    })
    expect(viewports()).toEqual([request(layout), request(layout)])
    expect(fake.named('native_video_release_viewport')).toHaveLength(1)
  })
})

describe('a video opened while the window is hidden to the tray', () => {
  it('pauses the player at once and places it only when the window is back', async () => {
    const { fake, viewports } = await nativelyPlaying({ hidden: true })
    const opened = fake.calls.findIndex((call) => call.cmd === 'native_video_open')
    expect(fake.calls.slice(opened + 1).map(({ cmd, args }) => ({ cmd, args }))).toEqual([
      { cmd: 'native_video_set_paused', args: { paused: true } },
      { cmd: 'native_video_release_viewport', args: { generation: G } },
    ])
    act(() => {
      window.__quillmarsh_hidden = false
    })
    expect(viewports()).toEqual([request(layout)])
  })
})

describe('the player events of the window in the lightbox', () => {
  interface EventRow {
    name: string
    // The events for a generation, in order.
    events: (generation: number) => Record<string, unknown>[]
    autoAdvance?: boolean
    // Waits for the page's action of one event of the current selection, and checks there was only that one.
    acted: (page: Awaited<ReturnType<typeof nativelyPlaying>>) => Promise<void>
  }

  const playbackState = (generation: number, position: number, paused: boolean) => ({
    type: 'playback_state',
    generation,
    position,
    duration: 1200,
    paused,
    volume: 1,
    muted: false,
    speed: 1,
    selected_audio_track: null,
    selected_subtitle_track: null,
    subtitle_delay: 0,
    interpolation_engine: 'off',
    interpolation_preset: null,
    interpolation_target_fps: 60,
  })

  const ROWS: EventRow[] = [
    {
      name: 'close_requested closes the lightbox',
      events: (generation) => [{ type: 'close_requested', generation }],
      acted: async ({ onClose }) => {
        await waitFor(() => expect(onClose).toHaveBeenCalled())
        expect(onClose).toHaveBeenCalledTimes(1)
      },
    },
    {
      name: 'navigate_previous steps back',
      events: (generation) => [{ type: 'navigate_previous', generation }],
      acted: async ({ onNavigate }) => {
        await waitFor(() => expect(onNavigate).toHaveBeenCalled())
        expect(onNavigate.mock.calls).toEqual([[0]])
      },
    },
    {
      name: 'navigate_next steps on',
      events: (generation) => [{ type: 'navigate_next', generation }],
      acted: async ({ onNavigate }) => {
        await waitFor(() => expect(onNavigate).toHaveBeenCalled())
        expect(onNavigate.mock.calls).toEqual([[2]])
      },
    },
    {
      name: 'playback_ended runs the auto-advance, with the player moved aside for its countdown',
      events: (generation) => [{ type: 'playback_ended', generation, position: 1200 }],
      autoAdvance: true,
      acted: async ({ fake }) => {
        expect(await screen.findAllByTestId('lightbox-auto-advance')).toHaveLength(1)
        await waitFor(() => expect(fake.named('native_video_release_viewport')).toHaveLength(1))
      },
    },
    {
      name: 'playback_state feeds the watch history and the info panel',
      // Playing, then paused: the pause is reported at once, as the page player's is.
      events: (generation) => [
        playbackState(generation, generation === G ? 64.9 : 500, false),
        playbackState(generation, generation === G ? 65.4 : 500.5, true),
      ],
      acted: async () => {
        await waitFor(() => expect(fakeServer().requestsTo('POST', '/api/watch-history/7')).toHaveLength(1))
        expect(fakeServer().requestsTo('POST', '/api/watch-history/7')[0].body).toEqual({
          playback_position: 65.4,
          duration: 1200,
        })
        fireEvent.click(screen.getByTestId('lightbox-info'))
        expect((await screen.findByTestId('info-video-position')).textContent).toContain('1:05 / 20:00')
        expect(screen.getByTestId('info-video-mode').textContent).toContain('Native player')
      },
    },
    {
      name: 'fatal_error tells the window and plays in the page player from the fallback position',
      events: (generation) => [{ type: 'fatal_error', generation, message: 'decoder lost' }],
      acted: async ({ fake }) => {
        const element = (await screen.findByTestId('lightbox-video')) as HTMLVideoElement
        expect(fake.named('native_video_renderer_failed').map((call) => call.args)).toEqual([{ generation: G }])
        expect(screen.queryByTestId('native-video-area')).toBeNull()
        Object.defineProperty(element, 'videoWidth', { value: 320, configurable: true })
        Object.defineProperty(element, 'duration', { value: 1200, configurable: true })
        fireEvent.loadedMetadata(element)
        expect(element.currentTime).toBe(FALLBACK_AT)
        expect(screen.getAllByTestId('toast').map((toast) => toast.textContent)).toContain('Native player: decoder lost')
        // The window's player is let go of as the page's takes over.
        expect(fake.named('native_video_set_paused').map((call) => call.args)).toEqual([{ paused: true }])
        expect(fake.named('native_video_release_viewport').map((call) => call.args)).toEqual([{ generation: G }])
      },
    },
  ]

  it.each(ROWS)('$name; the same event of another selection does nothing', async (row) => {
    const page = await nativelyPlaying({ autoAdvance: row.autoAdvance })
    // Events of an older and of a newer selection come first; the action seen after the current one's is its alone.
    for (const event of [...row.events(G - 1), ...row.events(G + 1)]) page.emit('native-video-event', event)
    expect(screen.getByTestId('native-video-area')).toBeTruthy()
    for (const event of row.events(G)) page.emit('native-video-event', event)
    await row.acted(page)
  })
})

describe('leaving a video the window draws', () => {
  const LEAVE = [
    { cmd: 'native_video_set_paused', args: { paused: true } },
    { cmd: 'native_video_release_viewport', args: { generation: G } },
  ]

  it('stepping to a picture pauses the player, releases its window, then shows the picture', async () => {
    const { show, since, fake } = await nativelyPlaying()
    const from = fake.calls.length
    show(PICTURE)
    await screen.findByTestId('lightbox-image')
    await waitFor(() => expect(fake.named('native_video_show_image')).toHaveLength(1))
    expect(since(from)).toEqual([...LEAVE, { cmd: 'native_video_show_image', args: { itemId: 8 } }])
  })

  it('closing the lightbox pauses the player and releases its window, once', async () => {
    const { show, since, fake } = await nativelyPlaying()
    const from = fake.calls.length
    show(null)
    await waitFor(() => expect(screen.queryByTestId('media-lightbox')).toBeNull())
    expect(since(from)).toEqual(LEAVE)
  })

  it('sends nothing for a selection the window has moved on from', async () => {
    const { show, emit, since, fake } = await nativelyPlaying()
    emit('native-video-snapshot', snapshot(G + 1, 'react_image', 0, 9))
    const from = fake.calls.length
    show(null)
    await waitFor(() => expect(screen.queryByTestId('media-lightbox')).toBeNull())
    expect(since(from)).toEqual([])
  })

  it('gives the keyboard back to the lightbox when the window has it again', async () => {
    const { onClose } = await nativelyPlaying()
    const dialog = screen.getByTestId('media-lightbox')
    ;(document.activeElement as HTMLElement | null)?.blur()
    expect(document.activeElement).toBe(document.body)
    act(() => void window.dispatchEvent(new FocusEvent('focus')))
    expect(document.activeElement).toBe(dialog)
    fireEvent.keyDown(dialog, { key: 'Escape' })
    expect(onClose).toHaveBeenCalledTimes(1)
  })
})

describe('a direct file the window draws', () => {
  it('shows in the area, closes on the player close request, and leaves the player paused and hidden', async () => {
    serve()
    const fake = bridge({
      take_startup_media_file: () => null,
      release_direct_media_file: () => null,
      report_direct_file_stage: () => null,
    })
    const shell: ShellApi = await import('../shell')
    shell.installEventDispatcher()
    renderInApp(
      <MemoryRouter>
        <NativeVideoProvider shell={shell} ready>
          <DirectFilesProvider shell={shell}>
            <DirectFileLightbox />
          </DirectFilesProvider>
        </NativeVideoProvider>
      </MemoryRouter>,
    )
    await waitFor(() => expect(fake.named('native_video_set_desktop_player_mode')).toHaveLength(1))
    await waitFor(() => expect(fake.named('native_video_capabilities')).toHaveLength(1))
    const emit = (event: string, payload: unknown) => act(() => window.__QUILLMARSH_SHELL__!.dispatch(event, payload))
    emit('direct-file-open-requested', {
      id: -1869040321,
      filename: 'clip.mp4',
      original_filename: 'clip.mp4',
      file_path: '/home/me/clip.mp4',
      url: '/api/direct-files/tok-1',
      direct_file_token: 'tok-1',
      direct_file: true,
      svp: false,
      muted: false,
    })
    const lightbox = await screen.findByTestId('direct-file-lightbox')
    await screen.findByTestId('native-video-area')
    expect(lightbox.querySelector('video')).toBeNull()
    await waitFor(() => expect(fake.named('native_video_set_viewport').map((call) => call.args)).toEqual([{ request: request(layout) }]))
    emit('native-video-event', { type: 'close_requested', generation: G - 1 })
    expect(screen.getByTestId('direct-file-lightbox')).toBe(lightbox)
    emit('native-video-event', { type: 'close_requested', generation: G })
    await waitFor(() => expect(screen.queryByTestId('direct-file-lightbox')).toBeNull())
    expect(fake.calls.filter((call) => call.cmd.startsWith('native_video_set_p') || call.cmd.includes('viewport'))).toEqual([
      { cmd: 'native_video_set_viewport', args: { request: request(layout) } },
      { cmd: 'native_video_set_paused', args: { paused: true } },
      { cmd: 'native_video_release_viewport', args: { generation: G } },
    ])
    expect(fake.named('release_direct_media_file').map((call) => call.args)).toEqual([{ token: 'tok-1' }])
  })
})
