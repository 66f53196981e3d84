import { fireEvent, screen, waitFor } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { fakeServer } from '../../testing/fakeServer'
import { renderPage } from '../../testing/renderPage'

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

const FILE = '/data/web_downloads/5d0c/T-w.mp4'

describe('web videos in /videos', () => {
  it('downloads from the header\'s "Web video…" and plays the file with smooth motion, stopped on close', async () => {
    fakeServer().answer({
      'GET /api/settings/svp': () => ({ enabled: false, target_fps: 60, status: { installed: true, running: false, ready: false } }),
      'POST /api/settings/svp/web/play': () => ({ download_id: '5d0c', status: 'downloading' }),
      'GET /api/settings/svp/web/status/5d0c': () => ({ download_id: '5d0c', status: 'ready', progress: 100, filename: FILE, error: null }),
      'POST /api/settings/svp/play': () => ({
        success: true,
        stream_id: 'ab12cd34',
        stream_url: '/api/settings/svp/stream/ab12cd34/stream.m3u8',
        duration: 30,
        source_resolution: { width: 320, height: 240 },
        message: 'SVP stream started',
      }),
      'POST /api/settings/svp/stop': () => ({ success: true, message: 'All SVP streams stopped' }),
    })
    renderPage('/videos')
    fireEvent.click(await screen.findByTestId('web-video-open'))
    expect(screen.getByTestId('web-video-open').textContent).toBe('Web video…')
    fireEvent.change(await screen.findByTestId('web-video-url'), { target: { value: 'https://video.example/w' } })
    fireEvent.click(screen.getByTestId('web-video-download'))
    expect((await screen.findByTestId('web-video-name')).textContent).toBe('T-w.mp4')
    expect(screen.queryByTestId('web-video-dialog')).toBeNull()
    expect((await screen.findByTestId('smooth-badge')).textContent).toBe('Smooth · 60 fps')
    expect(fakeServer().requestsTo('POST', '/api/settings/svp/play')[0].body).toMatchObject({ file_path: FILE, start_position: 0 })
    fireEvent.click(screen.getByTestId('web-video-lightbox-close'))
    await waitFor(() => expect(fakeServer().requestsTo('POST', '/api/settings/svp/stop')).toHaveLength(1))
  })
})
