import { fireEvent, screen, waitFor } from '@testing-library/react'
import { MemoryRouter } from 'react-router'
import { describe, expect, it, vi } from 'vitest'
import type { WebDownloadStatus } from '../../api/webVideo'
import { fakeServer, jsonAnswer, type FakeRequest } from '../../testing/fakeServer'
import { renderInApp } from '../../testing/renderInApp'
import { WebVideoDialog } from './WebVideoDialog'

const ADDRESS = 'https://video.example/w'
const FILE = '/data/web_downloads/5d0c/T-w.mp4'

function serve(installed: boolean, answers: Record<string, (request: FakeRequest) => unknown> = {}) {
  fakeServer().answer({
    'GET /api/settings/svp': () => ({ enabled: false, target_fps: 60, status: { installed, running: false, ready: false } }),
    'GET /api/settings/svp/web/drm-check': () => ({ drm: false, live: false, title: 'T' }),
    'POST /api/settings/svp/web/play': () => ({ download_id: '5d0c', status: 'downloading' }),
    ...answers,
  })
}

function open(shell: object | null = null) {
  const onReady = vi.fn()
  const view = renderInApp(
    <MemoryRouter>
      <WebVideoDialog onClose={() => {}} onReady={onReady} />
    </MemoryRouter>,
    { shell },
  )
  return { onReady, view }
}

function enter(address = ADDRESS) {
  fireEvent.change(screen.getByTestId('web-video-url'), { target: { value: address } })
}

// Status answers in turn, the last one repeated.
function statuses(...answers: Partial<WebDownloadStatus>[]) {
  let index = 0
  return () => {
    const answer = answers[Math.min(index, answers.length - 1)]
    index += 1
    return { download_id: '5d0c', status: 'downloading', progress: 0, filename: null, error: null, ...answer }
  }
}

describe('the Web video dialog', () => {
  it('says what a check found, and makes Download and play the default only after a good one', async () => {
    // the check's answer, the text shown, whether Download and play is then the default, and whether it can be used
    const cases: [() => unknown, string, boolean, boolean][] = [
      [() => ({ drm: true, live: false, title: null }), 'This video is protected by DRM and cannot be played', false, false],
      [
        () => ({ drm: true, live: false, title: null, error: 'ERROR: [generic] DRM protected' }),
        'This video is protected by DRM and cannot be played (ERROR: [generic] DRM protected)',
        false,
        false,
      ],
      [() => ({ drm: false, live: true, title: 'Now' }), 'Live broadcasts cannot be downloaded', false, false],
      [() => ({ drm: false, live: false, title: 'T' }), 'T', true, true],
      [() => jsonAnswer(400, { detail: 'URL must be an http or https address' }), 'URL must be an http or https address', false, true],
    ]
    for (const [answer, text, isDefault, usable] of cases) {
      fakeServer().requests.length = 0
      serve(true, { 'GET /api/settings/svp/web/drm-check': answer })
      const { view } = open()
      expect((screen.getByTestId('web-video-quality') as HTMLSelectElement).value).toBe('720p')
      expect([...screen.getByTestId('web-video-quality').querySelectorAll('option')].map((option) => option.textContent)).toEqual([
        '360p',
        '480p',
        '720p',
        '1080p',
        '1440p',
        '4k',
      ])
      expect(screen.getByTestId('web-video-check').className).toContain('button-primary')
      enter()
      fireEvent.click(screen.getByTestId('web-video-check'))
      const shown = await screen.findByTestId(text.startsWith('URL') ? 'web-video-refused' : 'web-video-verdict')
      expect(shown.textContent).toBe(text)
      expect(fakeServer().requestsTo('GET', '/api/settings/svp/web/drm-check')[0].query.get('url')).toBe(ADDRESS)
      const download = screen.getByTestId('web-video-download') as HTMLButtonElement
      expect(download.getAttribute('data-default')).toBe(String(isDefault))
      expect(download.className.includes('button-primary')).toBe(isDefault)
      expect(download.disabled).toBe(!usable)
      view.unmount()
    }
  })

  it('downloads with the quality chosen, shows the progress each second, and hands the finished file to the player', async () => {
    serve(true, {
      'GET /api/settings/svp/web/status/5d0c': statuses({ progress: 45.3 }, { status: 'ready', progress: 100, filename: FILE }),
    })
    const { onReady } = open()
    enter()
    fireEvent.change(screen.getByTestId('web-video-quality'), { target: { value: '4k' } })
    fireEvent.click(screen.getByTestId('web-video-check'))
    await screen.findByTestId('web-video-verdict')
    // Enter now downloads.
    fireEvent.submit(screen.getByTestId('web-video-url').closest('form')!)
    await waitFor(() => expect(fakeServer().requestsTo('POST', '/api/settings/svp/web/play')).toHaveLength(1))
    expect(fakeServer().requestsTo('POST', '/api/settings/svp/web/play')[0].body).toEqual({ url: ADDRESS, quality: '4k' })
    expect((await screen.findByTestId('web-video-progress-text')).textContent).toBe('Downloading… 0 %')
    await waitFor(() => expect(screen.getByTestId('web-video-progress-text').textContent).toBe('Downloading… 45 %'))
    await waitFor(() => expect(onReady).toHaveBeenCalledWith({ file_path: FILE, filename: 'T-w.mp4' }))
    expect(fakeServer().requestsTo('GET', '/api/settings/svp/web/status/5d0c')).toHaveLength(2)
  })

  it('says why a download failed and offers Retry, which starts another', async () => {
    serve(true, {
      'GET /api/settings/svp/web/status/5d0c': statuses({ status: 'failed', progress: 12, error: 'yt-dlp exited with status: 1' }),
    })
    open()
    enter()
    fireEvent.click(screen.getByTestId('web-video-download'))
    expect((await screen.findByTestId('web-video-failed-text')).textContent).toBe('Download failed: yt-dlp exited with status: 1')
    fireEvent.click(screen.getByTestId('web-video-retry'))
    await waitFor(() => expect(fakeServer().requestsTo('POST', '/api/settings/svp/web/play')).toHaveLength(2))
  })

  it("shows the server's refusal of a download", async () => {
    serve(true, {
      'POST /api/settings/svp/web/play': () =>
        jsonAnswer(503, { detail: 'Too many web video downloads are running; try again when one has ended' }),
    })
    open()
    enter()
    fireEvent.click(screen.getByTestId('web-video-download'))
    expect((await screen.findByTestId('web-video-refused')).textContent).toBe(
      'Too many web video downloads are running; try again when one has ended',
    )
  })

  it('without the SVP add-on says so, and a finished download says where the file went', async () => {
    // in the desktop window or not
    for (const desktop of [false, true]) {
      fakeServer().requests.length = 0
      serve(false, { 'GET /api/settings/svp/web/status/5d0c': statuses({ status: 'ready', progress: 100, filename: FILE }) })
      const showInFolder = vi.fn(async () => undefined)
      const { onReady, view } = open(desktop ? { showInFolder } : null)
      const note = await screen.findByTestId('web-video-needs-svp')
      expect(note.textContent).toBe('Playing web videos here needs the SVP add-on: Settings › Add-ons')
      expect(note.querySelector('a')?.getAttribute('href')).toBe('/settings/addons')
      enter()
      fireEvent.click(screen.getByTestId('web-video-download'))
      expect((await screen.findByTestId('web-video-downloaded-text')).textContent).toBe(`Downloaded to ${FILE}`)
      expect(onReady).not.toHaveBeenCalled()
      if (desktop) {
        fireEvent.click(screen.getByTestId('web-video-show-in-folder'))
        expect(showInFolder).toHaveBeenCalledWith(FILE)
      } else {
        expect(screen.queryByTestId('web-video-show-in-folder')).toBeNull()
      }
      view.unmount()
    }
  })
})
