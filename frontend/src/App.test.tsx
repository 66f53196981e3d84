import { act, fireEvent, render, screen, waitFor } from '@testing-library/react'
import { createMemoryRouter } from 'react-router'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { BROWSER_TARGET } from './api/base'
import { apiTarget, configureApi } from './api/client'
import { App } from './App'
import { routes } from './routes'
import type { ShellApi } from './shell/context'
import { browserBackend, shellBackend } from './startup/backend'
import { UNPLAYABLE_VIDEO } from './components/lightbox/MediaLightbox'
import { fakeServer, FakeEventSource, jsonAnswer } from './testing/fakeServer'

interface Call {
  cmd: string
  args: Record<string, unknown>
}

const VALID_RECORD = {
  id: -77,
  filename: 'clip.mp4',
  original_filename: 'clip.mp4',
  file_path: '/home/me/clip.mp4',
  url: '/api/direct-files/tok-1',
  direct_file_token: 'tok-1',
  direct_file: true,
  svp: false,
  muted: true,
}

// The desktop shell's script message handler, answering from a table of command bodies.
function fakeShell(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: Call[] = []
  window.webkit = {
    messageHandlers: {
      quillmarsh: {
        postMessage: async (message: string) => {
          const call = JSON.parse(message) as Call
          calls.push(call)
          const body = answers[call.cmd]
          if (!body) return JSON.stringify({ ok: false, error: `Command ${call.cmd} is not available yet` })
          try {
            return JSON.stringify({ ok: true, value: body(call.args) ?? null })
          } catch (error) {
            return JSON.stringify({ ok: false, error: (error as Error).message })
          }
        },
      },
    },
  }
  const named = (cmd: string) => calls.filter((call) => call.cmd === cmd)
  return { calls, named }
}

const shellEnv = { inShell: true, phoneShell: false, devServer: false }

async function renderInShell(answers: Record<string, (args: Record<string, unknown>) => unknown>, path = '/') {
  const fake = fakeShell(answers)
  const shell: ShellApi = await import('./shell')
  shell.installEventDispatcher()
  const router = createMemoryRouter(routes, { initialEntries: [path] })
  render(<App env={shellEnv} shell={shell} backend={shellBackend(shell, shellEnv)} router={router} />)
  const emit = (event: string, payload: unknown) =>
    act(() => window.__QUILLMARSH_SHELL__!.dispatch(event, payload))
  return { ...fake, emit }
}

beforeEach(() => {
  vi.spyOn(console, 'info').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

afterEach(() => {
  delete window.webkit
  delete window.__QUILLMARSH_SHELL__
  configureApi(BROWSER_TARGET)
  vi.unstubAllGlobals()
})

describe('the page in the desktop window', () => {
  it('waits on the loading screen, then uses the port the program reports', async () => {
    let healthy = false
    const { named } = await renderInShell({
      backend_health_check: () => healthy,
      backend_get_port: () => 9100,
      get_app_version: () => '2.1.0',
      take_startup_media_file: () => null,
      'plugin:window|is_maximized': () => false,
    })
    expect(screen.getByTestId('loading-screen').textContent).toContain('Starting backend...')
    expect(await screen.findByTestId('title-bar')).toBeTruthy()
    expect((await screen.findByTestId('title-bar-version')).textContent).toBe('v2.1.0')
    await waitFor(() => expect(screen.getByTestId('startup-log').textContent).toContain('attempt 1'))
    healthy = true
    expect((await screen.findByTestId('view-heading', {}, { timeout: 5_000 })).textContent).toBe('Images')
    expect(screen.queryByTestId('loading-screen')).toBeNull()
    expect(apiTarget()).toEqual({ base: 'http://127.0.0.1:9100/api', mediaOrigin: 'http://127.0.0.1:9100' })
    expect(named('backend_health_check').length).toBeGreaterThanOrEqual(2)
    expect(named('take_startup_media_file')).toHaveLength(1)
  })

  it('stays on the loading screen while the reported port is out of range', async () => {
    await renderInShell({ backend_health_check: () => true, backend_get_port: () => 80 })
    await waitFor(() =>
      expect(screen.getByTestId('startup-log').textContent).toContain(
        'The local pairing service reported an invalid port',
      ),
    )
    expect(screen.getByTestId('loading-screen')).toBeTruthy()
  })

  it('drives the window from the title bar', async () => {
    let maximized = false
    const { calls, named } = await renderInShell({
      backend_health_check: () => true,
      backend_get_port: () => 9100,
      get_app_version: () => '2.1.0',
      quit_app: () => null,
      'plugin:window|is_maximized': () => maximized,
      'plugin:window|maximize': () => {
        maximized = true
      },
      'plugin:window|unmaximize': () => {
        maximized = false
      },
      'plugin:window|minimize': () => null,
      'plugin:window|close': () => null,
      'plugin:window|start_dragging': () => null,
      'plugin:window|start_resize_dragging': () => null,
    })
    await screen.findByTestId('view-heading', {}, { timeout: 5_000 })
    const commandsAfter = (action: () => void) => {
      const before = calls.length
      action()
      return () => calls.slice(before).map((call) => call.cmd)
    }

    const minimize = commandsAfter(() => fireEvent.click(screen.getByTestId('title-bar-minimize')))
    await waitFor(() => expect(minimize()).toEqual(['plugin:window|minimize']))
    expect(screen.getByTestId('title-bar-minimize').title).toBe('Minimize to tray')

    const close = commandsAfter(() => fireEvent.click(screen.getByTestId('title-bar-close')))
    await waitFor(() => expect(close()).toEqual(['plugin:window|close']))

    const quit = commandsAfter(() => fireEvent.click(screen.getByTestId('title-bar-quit')))
    await waitFor(() => expect(quit()).toEqual(['quit_app']))

    const drag = commandsAfter(() => fireEvent.mouseDown(screen.getByTestId('title-bar-drag-region'), { button: 0, detail: 1 }))
    await waitFor(() => expect(drag()).toEqual(['plugin:window|start_dragging']))
    const secondary = commandsAfter(() =>
      fireEvent.mouseDown(screen.getByTestId('title-bar-drag-region'), { button: 2, detail: 1 }),
    )

    for (const direction of ['North', 'SouthEast', 'West']) {
      fireEvent.mouseDown(screen.getByTestId(`resize-handle-${direction}`), { button: 1 })
      fireEvent.mouseDown(screen.getByTestId(`resize-handle-${direction}`), { button: 0 })
    }
    await waitFor(() =>
      expect(named('plugin:window|start_resize_dragging').map((call) => call.args)).toEqual([
        { value: 'North' },
        { value: 'SouthEast' },
        { value: 'West' },
      ]),
    )
    expect(secondary()).not.toContain('plugin:window|start_dragging')
    expect(document.querySelectorAll('[data-testid^="resize-handle-"]')).toHaveLength(8)

    const maximize = commandsAfter(() => fireEvent.click(screen.getByTestId('title-bar-maximize')))
    await waitFor(() => expect(maximize()).toEqual(['plugin:window|is_maximized', 'plugin:window|maximize']))
    await waitFor(() => expect(screen.getByTestId('title-bar-maximize').title).toBe('Restore'))
    expect(document.querySelectorAll('[data-testid^="resize-handle-"]')).toHaveLength(0)

    const doubleClick = commandsAfter(() =>
      fireEvent.mouseDown(screen.getByTestId('title-bar-drag-region'), { button: 0, detail: 2 }),
    )
    await waitFor(() => expect(doubleClick()).toEqual(['plugin:window|is_maximized', 'plugin:window|unmaximize']))
    await waitFor(() => expect(screen.getByTestId('title-bar-maximize').title).toBe('Maximize'))
  })

  it('asks whether the window is maximized once, 80 ms after a burst of resize events', async () => {
    let maximized = false
    const { named, emit } = await renderInShell({
      backend_health_check: () => true,
      backend_get_port: () => 9100,
      'plugin:window|is_maximized': () => maximized,
    })
    await screen.findByTestId('view-heading', {}, { timeout: 5_000 })
    await waitFor(() => expect(named('plugin:window|is_maximized')).toHaveLength(1))
    maximized = true
    for (let i = 0; i < 5; i++) await emit('window-resized', { width: 1000 + i, height: 700 })
    expect(named('plugin:window|is_maximized')).toHaveLength(1)
    await waitFor(() => expect(screen.getByTestId('title-bar-maximize').title).toBe('Restore'))
    expect(named('plugin:window|is_maximized')).toHaveLength(2)
  })

  it('opens a direct file the program sends, reports its stages and releases it when left', async () => {
    const { named, emit } = await renderInShell({
      backend_health_check: () => true,
      backend_get_port: () => 9100,
      release_direct_media_file: () => null,
      report_direct_file_stage: () => null,
    })
    await screen.findByTestId('view-heading', {}, { timeout: 5_000 })
    await emit('direct-file-open-requested', VALID_RECORD)
    const lightbox = await screen.findByTestId('direct-file-lightbox')
    const video = lightbox.querySelector('video')!
    expect(video.getAttribute('src')).toBe('http://127.0.0.1:9100/api/direct-files/tok-1')
    fireEvent(video, new Event('loadedmetadata'))
    await waitFor(() => expect(named('report_direct_file_stage')).toHaveLength(1))
    expect(String(named('report_direct_file_stage')[0].args.stage)).toMatch(/^loadedmetadata ready=\d+ network=\d+ /)

    await emit('direct-file-open-requested', { ...VALID_RECORD, direct_file_token: 'tok-2', url: '/api/direct-files/tok-2' })
    await waitFor(() => expect(named('release_direct_media_file').map((call) => call.args)).toEqual([{ token: 'tok-1' }]))
    fireEvent.click(screen.getByTestId('direct-file-close'))
    expect(screen.queryByTestId('direct-file-lightbox')).toBeNull()
    await waitFor(() =>
      expect(named('release_direct_media_file').map((call) => call.args)).toEqual([{ token: 'tok-1' }, { token: 'tok-2' }]),
    )
  })

  it('plays a direct file only directly, and shows why it does not play', async () => {
    fakeServer().answer({ 'GET /api/direct-files/tok-1': () => new Response('x', { status: 206 }) })
    const { emit } = await renderInShell({
      backend_health_check: () => true,
      backend_get_port: () => 9100,
      release_direct_media_file: () => null,
      report_direct_file_stage: () => null,
    })
    await screen.findByTestId('view-heading', {}, { timeout: 5_000 })
    await emit('direct-file-open-requested', VALID_RECORD)
    const video = (await screen.findByTestId('direct-file-lightbox')).querySelector('video')!
    Object.defineProperty(video, 'error', { value: { code: 4, message: 'DEMUXER_ERROR_NO_SUPPORTED_STREAMS' } })
    fireEvent.error(video)
    expect((await screen.findByTestId('direct-file-error')).textContent).toBe(
      `${UNPLAYABLE_VIDEO} (DEMUXER_ERROR_NO_SUPPORTED_STREAMS)`,
    )
    expect(fakeServer().requestsTo('POST', '/api/settings/transcode/play')).toHaveLength(0)
  })

  it('refuses a record without a token', async () => {
    const { emit } = await renderInShell({ backend_health_check: () => true, backend_get_port: () => 9100 })
    await screen.findByTestId('view-heading', {}, { timeout: 5_000 })
    const { direct_file_token: _, ...withoutToken } = VALID_RECORD
    await emit('direct-file-open-requested', withoutToken)
    expect((await screen.findByTestId('toast')).textContent).toBe('Invalid direct media file request')
    expect(screen.queryByTestId('direct-file-lightbox')).toBeNull()
  })

  it('opens a picked file with Ctrl+O and the title bar button, and reports a failed pick', async () => {
    let pick: () => unknown = () => VALID_RECORD
    const { named } = await renderInShell({
      backend_health_check: () => true,
      backend_get_port: () => 9100,
      pick_direct_media_file: () => pick(),
    })
    await screen.findByTestId('view-heading', {}, { timeout: 5_000 })
    fireEvent.keyDown(window, { key: 'o', ctrlKey: true })
    expect((await screen.findByTestId('direct-file-name')).textContent).toBe('clip.mp4')
    fireEvent.click(screen.getByTestId('direct-file-close'))

    pick = () => {
      throw new Error('No dialog available')
    }
    fireEvent.click(screen.getByTestId('title-bar-open-file'))
    expect((await screen.findByTestId('toast')).textContent).toBe('Could not open media: No dialog available')
    expect(named('pick_direct_media_file')).toHaveLength(2)
    expect(screen.getByTestId('title-bar-open-file').title).toBe('Open video file (Ctrl+O)')
  })
})

describe('the page in a browser', () => {
  it('has no title bar and leaves the loading screen once /health answers', async () => {
    let healthy = false
    const fetchMock = vi.fn(async (url: string) =>
      healthy && url === '/health' ? new Response('{"status":"ok"}') : new Response('', { status: 503 }),
    )
    vi.stubGlobal('fetch', fetchMock)
    const router = createMemoryRouter(routes, { initialEntries: ['/settings/network'] })
    render(<App env={{ inShell: false, phoneShell: false, devServer: false }} shell={null} backend={browserBackend()} router={router} />)
    expect(screen.getByTestId('loading-screen')).toBeTruthy()
    await waitFor(() => expect(fetchMock).toHaveBeenCalled())
    healthy = true
    expect((await screen.findByTestId('settings-section-heading')).textContent).toBe('Network')
    expect(screen.queryByTestId('title-bar')).toBeNull()
    expect(apiTarget()).toEqual(BROWSER_TARGET)
  })

  it('tells about a folder the program started watching on its own, on any view', async () => {
    const router = createMemoryRouter(routes, { initialEntries: ['/music'] })
    render(<App env={{ inShell: false, phoneShell: false, devServer: false }} shell={null} backend={browserBackend()} router={router} />)
    await screen.findByTestId('view-heading', {}, { timeout: 15_000 })
    const added = { directory_id: 7, id: 7, library_id: 'lib', name: 'Holiday', path: '/srv/photos/Holiday' }
    act(() => FakeEventSource.emit('directory_added', added))
    expect((await screen.findByTestId('toast')).textContent).toBe('Now watching Holiday')
  })
  it('opens a share link on its own: no navigation, no library or cast stream, nothing needing an account', async () => {
    const token = '0b7f6f55-5c1e-4a43-9a43-0d6c2e1b9f10'
    fakeServer().answer({ [`GET /api/share/${token}/info`]: () => jsonAnswer(404, { detail: 'gone' }) })
    const router = createMemoryRouter(routes, { initialEntries: [`/watch/${token}`] })
    render(<App env={{ inShell: false, phoneShell: false, devServer: false }} shell={null} backend={browserBackend()} router={router} />)
    await screen.findByTestId('watch-gone', {}, { timeout: 15_000 })
    expect(screen.queryByTestId('main-nav')).toBeNull()
    expect(FakeEventSource.instances).toEqual([])
    expect(fakeServer().requests.map((request) => request.path)).toEqual(['/health', `/api/share/${token}/info`])
  })
})
