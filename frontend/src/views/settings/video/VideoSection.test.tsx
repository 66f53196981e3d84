import { fireEvent, screen, waitFor } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import { fakeServer } from '../../../testing/fakeServer'
import { renderPage } from '../../../testing/renderPage'

describe('Settings > Video', () => {
  it('sends each change alone and shows the section the server answered', async () => {
    const stored = {
      auto_advance_delay: 5,
      auto_advance_enabled: false,
      desktop_player_mode: 'react',
      native_video_diagnostics: false,
      native_video_force_copy: false,
    }
    fakeServer().answer({
      'GET /api/settings/video-playback': () => stored,
      'POST /api/settings/video-playback': ({ body }) => {
        const change = { ...(body as Record<string, unknown>) }
        if (typeof change.auto_advance_delay === 'number')
          change.auto_advance_delay = Math.min(30, Math.max(1, change.auto_advance_delay))
        return Object.assign(stored, change)
      },
    })
    renderPage('/settings/video')
    const delay = (await screen.findByTestId('video-auto-advance-delay')) as HTMLInputElement
    expect(delay.value).toBe('5')
    fireEvent.change(delay, { target: { value: '45' } })
    fireEvent.blur(delay)
    await waitFor(() => expect(delay.value).toBe('30'))

    fireEvent.change(screen.getByTestId('video-player-mode'), { target: { value: 'native_svp' } })
    await waitFor(() => expect(fakeServer().requestsTo('POST', '/api/settings/video-playback')).toHaveLength(2))
    fireEvent.click(await screen.findByTestId('video-native_video_force_copy'))
    await waitFor(() => expect(fakeServer().requestsTo('POST', '/api/settings/video-playback')).toHaveLength(3))
    expect(fakeServer().requestsTo('POST', '/api/settings/video-playback').map((request) => request.body)).toEqual([
      { auto_advance_delay: 45 },
      { desktop_player_mode: 'native_svp' },
      { native_video_force_copy: true },
    ])
    await waitFor(() => expect(screen.getByTestId('video-native_video_force_copy')).toHaveProperty('checked', true))
    expect(screen.getAllByText('(takes effect at next start)')).toHaveLength(2)
  })
})
