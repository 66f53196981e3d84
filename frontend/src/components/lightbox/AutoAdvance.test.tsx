import { act, fireEvent, screen } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import type { ImageRecord } from '../../api/images'
import { createQueryClient } from '../../api/queryClient'
import { settingsKeys } from '../../api/settings'
import { fakeServer } from '../../testing/fakeServer'
import { imagePaths, imageRecord } from '../../testing/images'
import { renderInApp } from '../../testing/renderInApp'
import { MediaLightbox } from './MediaLightbox'

const clip: ImageRecord = imageRecord(3, {
  filename: 'clip.mp4',
  file_hash: 'abcd',
  file_path: '/videos/clip.mp4',
  file_size: null,
  width: 640,
  height: 360,
  duration: 4,
  directory_name: 'videos',
  ...imagePaths(3, 'directory_id=1&library_id=lib-1&file_hash=abcd'),
})

function openClip(playback: { auto_advance_enabled: boolean; auto_advance_delay: number }, index = 0, total = 2) {
  fakeServer().answer({ 'GET /api/images/3': () => ({ ...clip, files: [], view_count: 0 }) })
  // The stored settings as the page read them before.
  const client = createQueryClient()
  client.setQueryData(settingsKeys.videoPlayback, {
    ...playback,
    desktop_player_mode: 'react',
    native_video_diagnostics: false,
    native_video_force_copy: false,
  })
  const onNavigate = vi.fn()
  renderInApp(<MediaLightbox item={clip} index={index} total={total} onNavigate={onNavigate} onClose={() => {}} />, {
    client,
  })
  return onNavigate
}

afterEach(() => vi.useRealTimers())

describe('auto-advance in the lightbox', () => {
  it('counts the stored delay down after a video ends, then steps on', async () => {
    const onNavigate = openClip({ auto_advance_enabled: true, auto_advance_delay: 2 })
    const player = await screen.findByTestId('lightbox-video')
    vi.useFakeTimers()
    fireEvent.ended(player)
    expect(screen.getByTestId('lightbox-auto-advance').textContent).toContain('Next in 2 s')
    act(() => vi.advanceTimersByTime(1000))
    expect(screen.getByTestId('lightbox-auto-advance').textContent).toContain('Next in 1 s')
    expect(onNavigate).not.toHaveBeenCalled()
    act(() => vi.advanceTimersByTime(1000))
    expect(onNavigate).toHaveBeenCalledExactlyOnceWith(1)
  })

  it.each([
    ['turned off', { auto_advance_enabled: false, auto_advance_delay: 2 }, 2],
    ['on the last item', { auto_advance_enabled: true, auto_advance_delay: 2 }, 1],
  ])('shows nothing %s', async (_case, playback, total) => {
    openClip(playback, 0, total)
    fireEvent.ended(await screen.findByTestId('lightbox-video'))
    expect(screen.queryByTestId('lightbox-auto-advance')).toBeNull()
  })

  it('stays on the video when cancelled', async () => {
    const onNavigate = openClip({ auto_advance_enabled: true, auto_advance_delay: 1 })
    const player = await screen.findByTestId('lightbox-video')
    vi.useFakeTimers()
    fireEvent.ended(player)
    fireEvent.click(screen.getByTestId('lightbox-auto-advance-cancel'))
    act(() => vi.advanceTimersByTime(3000))
    expect(onNavigate).not.toHaveBeenCalled()
    expect(screen.queryByTestId('lightbox-auto-advance')).toBeNull()
  })
})
