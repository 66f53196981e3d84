import { act, screen } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import { renderPage } from './testing/renderPage'

describe('the layout', () => {
  it('keeps the one music element while the routed view changes', async () => {
    const { router } = renderPage('/music')
    await screen.findByTestId('main-nav')
    const audio = screen.getByTestId('music-audio')
    for (const path of ['/settings', '/videos', '/music']) {
      await act(() => router.navigate(path))
      expect(screen.getByTestId('music-audio')).toBe(audio)
    }
    expect(document.querySelectorAll('audio')).toHaveLength(1)
    // Nothing plays yet, so no bar takes room from the view.
    expect(screen.queryByTestId('player-bar')).toBeNull()
  })
})
