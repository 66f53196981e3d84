import { act, fireEvent, screen, waitFor, within } from '@testing-library/react'
import { MemoryRouter } from 'react-router'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { DesktopPlayerMode } from '../../api/settings'
import type { ImageRecord } from '../../api/images'
import { NativeVideoProvider } from '../../nativeVideo/NativeVideo'
import { DirectFileLightbox } from './DirectFileLightbox'
import { DirectFilesProvider } from './DirectFiles'
import type { ShellApi } from '../../shell/context'
import { installFakeBridge } from '../../testing/fakeBridge'
import { fakeServer } from '../../testing/fakeServer'
import { NATIVE_TEST_PICTURE, NATIVE_TEST_VIDEO } from '../../testing/nativeVideo'
import { renderInApp } from '../../testing/renderInApp'
import VideoSection, { SVP_MANAGER_NOTE } from '../../views/settings/video/VideoSection'
import { MediaLightbox } from './MediaLightbox'

// The page's host id, with the random source held at zeros.
const HOST = `quillmarsh-svp-host-${'0'.repeat(32)}`

function serve(stored: DesktopPlayerMode) {
  fakeServer().answer({
    'GET /api/settings/video-playback': () => ({
      auto_advance_delay: 5,
      auto_advance_enabled: false,
      desktop_player_mode: stored,
      native_video_diagnostics: false,
      native_video_force_copy: false,
    }),
    'GET /api/images/7': () => ({ ...NATIVE_TEST_VIDEO, files: [{ path: NATIVE_TEST_VIDEO.file_path, status: 'present' }], view_count: 0 }),
    'GET /api/images/8': () => ({ ...NATIVE_TEST_PICTURE, files: [{ path: NATIVE_TEST_PICTURE.file_path, status: 'present' }], view_count: 0 }),
    'GET /api/images/7/file': () => new Response('x', { status: 206 }),
    'POST /api/settings/audio-gain': () => ({ gain_db: null }),
    'POST /api/settings/video-info': () => ({
      success: true,
      codec: 'h264',
      width: 640,
      height: 360,
      pix_fmt: 'yuv420p',
      duration: 1200,
      r_fps: 25,
      avg_fps: 25,
      is_vfr: false,
    }),
    'GET /api/watch-history/7': () => null,
  })
}

function windowCommands() {
  let epoch = 0
  return installFakeBridge({
    native_video_capabilities: () => ({ desktop_shell: true, native_renderer_available: true, safe_mode: false, desktop_player_mode: 'react' }),
    native_video_set_desktop_player_mode: (args) => ({
      desktop_shell: true,
      native_renderer_available: true,
      safe_mode: false,
      desktop_player_mode: args.mode,
    }),
    native_video_open: () => {
      throw new Error('the window player must not be asked')
    },
    native_video_show_image: () => null,
    acquire_svp_video_host_epoch: () => ++epoch,
    update_svp_manager_playback: () => null,
  })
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

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(crypto, 'getRandomValues').mockImplementation(<T extends ArrayBufferView>(array: T) => array)
})

afterEach(() => {
  delete window.webkit
  delete window.__QUILLMARSH_SHELL__
  vi.restoreAllMocks()
})

describe('the lightbox video as SVP Manager’s video host', () => {
  it.each([
    // [what, in the window, stored, is a host]
    ['the window with the player with frame interpolation', true, 'native_svp', true],
    ['the window with the page player', true, 'react', false],
    ['a browser with the player with frame interpolation stored', false, 'native_svp', false],
  ] as const)('%s', async (_what, inWindow, stored, hosts) => {
    serve(stored)
    const bridge = windowCommands()
    const shell = await import('../../shell')
    shell.installEventDispatcher(window)
    const view = renderInApp(<Page shell={inWindow ? shell : null} item={null} />, { shell: inWindow ? shell : null })
    await screen.findByTestId('video-player-mode')
    expect(screen.queryByTestId('video-player-svp-note')?.textContent ?? null).toBe(stored === 'native_svp' ? SVP_MANAGER_NOTE : null)

    view.rerender(<Page shell={inWindow ? shell : null} item={NATIVE_TEST_VIDEO} />)
    const element = (await screen.findByTestId('lightbox-video')) as HTMLVideoElement
    expect(bridge.named('native_video_open')).toEqual([])
    if (!hosts) {
      expect(element.dataset.svpHostId).toBeUndefined()
      expect(screen.queryByTestId('svp-host-controls')).toBeNull()
      expect(bridge.named('acquire_svp_video_host_epoch')).toEqual([])
      return
    }
    await waitFor(() => expect(element.dataset.svpHostId).toBe(HOST))
    Object.defineProperty(element, 'videoWidth', { value: 640, configurable: true })
    Object.defineProperty(element, 'videoHeight', { value: 360, configurable: true })
    Object.defineProperty(element, 'duration', { value: 1200, configurable: true })
    fireEvent.loadedMetadata(element)
    await waitFor(() => expect(bridge.named('update_svp_manager_playback')).toHaveLength(1))
    expect(bridge.named('update_svp_manager_playback')[0].args.update).toEqual({
      hostId: HOST,
      hostEpoch: 1,
      hostRevision: 1,
      enabled: true,
      path: '/videos/clip.mp4',
      mediaKey: 'library:lib-1:1:7',
      fps: 25,
      duration: 1200,
      width: 640,
      height: 360,
      paused: true,
    })

    // SVP Manager's graph shows as a badge; the menu offers the resolutions.
    act(() =>
      window.__QUILLMARSH_SHELL__!.dispatch('svp-manager-filter-changed', {
        hostId: HOST,
        hostEpoch: 1,
        hostRevision: 1,
        enabled: true,
        scriptPath: '/m.vpy',
        graphRevision: 3,
        mediaKey: 'library:lib-1:1:7',
      }),
    )
    expect((await screen.findByTestId('svp-manager-badge')).textContent).toBe('SVP Manager · graph 3')
    fireEvent.click(screen.getByTestId('svp-resolution-button'))
    const menu = await screen.findByTestId('svp-resolution-menu')
    expect(within(menu).getAllByRole('menuitemradio').map((entry) => entry.textContent)).toEqual([
      'Original',
      '1440p (2560 × 1440)',
      '1080p (1920 × 1080)',
      '1080p enhanced (1920 × 1080)',
      '720p (1280 × 720)',
      '480p (854 × 480)',
    ])

    // On to a picture: the host leaves.
    view.rerender(<Page shell={shell} item={NATIVE_TEST_PICTURE} />)
    await screen.findByTestId('lightbox-image')
    await waitFor(() =>
      expect(bridge.named('update_svp_manager_playback').at(-1)?.args.update).toEqual({
        hostId: HOST,
        hostEpoch: 1,
        hostRevision: 2,
        enabled: false,
      }),
    )
  })
})

describe('a direct file as SVP Manager’s video host', () => {
  it('plays in the page with a lease, keyed by its token', async () => {
    serve('native_svp')
    const bridge = windowCommands()
    const shell = await import('../../shell')
    shell.installEventDispatcher(window)
    renderInApp(
      <MemoryRouter>
        <NativeVideoProvider shell={shell} ready>
          <VideoSection />
          <DirectFilesProvider shell={shell}>
            <DirectFileLightbox />
          </DirectFilesProvider>
        </NativeVideoProvider>
      </MemoryRouter>,
      { shell },
    )
    await screen.findByTestId('video-player-svp-note')
    act(() =>
      window.__QUILLMARSH_SHELL__!.dispatch('direct-file-open-requested', {
        id: -1869040321,
        filename: 'clip.mp4',
        original_filename: 'clip.mp4',
        file_path: '/home/me/clip.mp4',
        url: '/api/direct-files/tok-1',
        direct_file_token: 'tok-1',
        direct_file: true,
        svp: false,
        muted: true,
      }),
    )
    const lightbox = await screen.findByTestId('direct-file-lightbox')
    const element = await waitFor(() => {
      const video = lightbox.querySelector('video')
      expect(video?.dataset.svpHostId).toBe(HOST)
      return video!
    })
    fireEvent.loadedMetadata(element)
    await waitFor(() => expect(bridge.named('update_svp_manager_playback')).toHaveLength(1))
    expect(bridge.named('update_svp_manager_playback')[0].args.update).toMatchObject({
      path: '/home/me/clip.mp4',
      mediaKey: 'tok-1',
      enabled: true,
    })
    expect(bridge.named('native_video_open')).toEqual([])
  })
})
