import { fireEvent, screen, waitFor } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { rememberLink } from '../../api/share'
import { MediaLightbox } from '../lightbox/MediaLightbox'
import { fakeServer } from '../../testing/fakeServer'
import { imageRecord } from '../../testing/images'
import { renderInApp } from '../../testing/renderInApp'

const TOKEN = '0b7f6f55-5c1e-4a43-9a43-0d6c2e1b9f10'

function serveLibraries() {
  const server = fakeServer()
  server.answer({
    'GET /api/libraries': () => ({
      libraries: [
        { uuid: 'lib-1', name: 'Main', is_primary: true, mounted: true },
        { uuid: 'lib-2', name: 'Other', is_primary: false, mounted: true },
      ],
    }),
    [`POST /api/share/${TOKEN}/sync`]: () => ({ success: true }),
  })
  return server
}

describe('sharing and casting from the lightbox', () => {
  it.each([
    ['a video of the main library', imageRecord(7, { filename: 'clip.mp4' }), true, true],
    ['a picture of the main library', imageRecord(8), true, false],
    ['a video of another library', imageRecord(9, { filename: 'clip.mp4', library_id: 'lib-2' }), false, true],
  ])('%s shows its buttons', async (_case, item, share, cast) => {
    const server = serveLibraries()
    renderInApp(<MediaLightbox item={item} index={0} total={1} onNavigate={() => {}} onClose={() => {}} />)
    await waitFor(() => expect(server.requestsTo('GET', '/api/libraries')).toHaveLength(1))
    if (share) await screen.findByTestId('lightbox-share')
    await waitFor(() => expect(screen.queryByTestId('lightbox-share') !== null).toBe(share))
    expect(screen.queryByTestId('lightbox-cast') !== null).toBe(cast)
  })

  it('opens the share dialog from its button', async () => {
    serveLibraries()
    renderInApp(<MediaLightbox item={imageRecord(8)} index={0} total={1} onNavigate={() => {}} onClose={() => {}} />)
    fireEvent.click(await screen.findByTestId('lightbox-share'))
    expect(await screen.findByTestId('share-dialog')).toBeTruthy()
  })

  it("reports the player's play, pause and jumps into the item's live link, and a stop at the close", async () => {
    const server = serveLibraries()
    let paused = true
    vi.spyOn(HTMLMediaElement.prototype, 'paused', 'get').mockImplementation(() => paused)
    rememberLink('lib-1/1/7', { token: TOKEN, share_url: `/watch/${TOKEN}`, expires_at: '2030-01-01T00:00:00Z', image_id: 7, directory_id: 1 })
    const item = imageRecord(7, { filename: 'clip.mp4' })
    const view = renderInApp(<MediaLightbox item={item} index={0} total={1} onNavigate={() => {}} onClose={() => {}} />)
    const syncs = () => server.requestsTo('POST', `/api/share/${TOKEN}/sync`).map((request) => request.body)
    await waitFor(() => expect(syncs()).toEqual([{ is_playing: false, current_time: 0 }]))
    const video = screen.getByTestId('lightbox-video') as HTMLVideoElement
    paused = false
    fireEvent.play(video)
    await waitFor(() => expect(syncs()).toHaveLength(2))
    video.currentTime = 42
    fireEvent.seeked(video)
    await waitFor(() => expect(syncs()).toHaveLength(3))
    paused = true
    fireEvent.pause(video)
    await waitFor(() => expect(syncs()).toHaveLength(4))
    paused = false
    fireEvent.play(video)
    await waitFor(() => expect(syncs()).toHaveLength(5))
    view.unmount()
    await waitFor(() => expect(syncs()).toHaveLength(6))
    expect(syncs()).toEqual([
      { is_playing: false, current_time: 0 },
      { is_playing: true, current_time: 0 },
      { is_playing: true, current_time: 42 },
      { is_playing: false, current_time: 42 },
      { is_playing: true, current_time: 42 },
      { is_playing: false, current_time: 42 },
    ])
    vi.restoreAllMocks()
  })
})
