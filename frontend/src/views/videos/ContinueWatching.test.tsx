import { fireEvent, screen, waitFor, within } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import type { WatchRecord } from '../../api/watchHistory'
import { fakeServer, jsonAnswer } from '../../testing/fakeServer'
import { giveGridAViewport, renderPage } from '../../testing/renderPage'

const LIBRARY = 'lib-1'

function position(id: number, playback: number, duration: number, lastWatched = '2026-12-15 18:00:00'): WatchRecord {
  return {
    image_id: id,
    library_id: LIBRARY,
    directory_id: 2,
    playback_position: playback,
    duration,
    progress: duration > 0 ? playback / duration : 0,
    completed: false,
    last_watched: lastWatched,
  }
}

// The program's watch history: the unfinished positions, newest first, forgotten by DELETE.
function serveHistory(initial: WatchRecord[]) {
  let kept = [...initial]
  fakeServer().answer({
    'GET /api/watch-history/continue-watching': ({ query }) => {
      const items = kept.slice(0, Number(query.get('limit')))
      return { items, total: items.length }
    },
    'DELETE /api/watch-history/*': ({ path, query }) => {
      const id = Number(path.split('/').at(-1))
      const before = kept.length
      kept = kept.filter((record) => record.image_id !== id)
      if (kept.length === before) return jsonAnswer(404, { detail: `No watch history for image ${id}` })
      return { success: true, image_id: id, library_id: query.get('library_id'), directory_id: Number(query.get('directory_id')) }
    },
    'DELETE /api/watch-history': () => {
      const deleted = kept.length
      kept = []
      return { success: true, deleted }
    },
    'GET /api/images/*': ({ path }) => {
      const id = Number(path.split('/')[3])
      return {
        id,
        filename: `clip-${id}.mp4`,
        original_filename: `clip-${id}.mp4`,
        file_hash: `hash${id}`,
        file_size: 1000,
        file_status: 'present',
        files: [{ path: `/videos/clip-${id}.mp4`, status: 'present' }],
        width: 320,
        height: 240,
        rating: null,
        is_favorite: false,
        view_count: 1,
        directory_id: 2,
        library_id: LIBRARY,
        tags: [],
        url: `/api/images/${id}/file?directory_id=2&library_id=${LIBRARY}`,
        thumbnail_url: `/api/images/${id}/thumbnail?directory_id=2&library_id=${LIBRARY}`,
      }
    },
  })
}

const rowRequests = () => fakeServer().requestsTo('GET', '/api/watch-history/continue-watching')
const tiles = () => screen.queryAllByTestId('watch-tile')

let restoreLayout: () => void
beforeEach(() => {
  restoreLayout = giveGridAViewport(1000, 600)
})
afterEach(() => restoreLayout())

describe('the continue-watching row', () => {
  it('shows each unfinished video with its thumbnail, progress and time left, newest first', async () => {
    serveHistory([position(5, 4, 10), position(9, 150, 100), position(3, 30, 784)])
    renderPage('/videos')
    await waitFor(() => expect(tiles()).toHaveLength(3), { timeout: 15_000 })
    expect(rowRequests()[0].query.toString()).toBe('limit=20')
    expect(tiles().map((tile) => tile.dataset.imageId)).toEqual(['5', '9', '3'])
    const first = within(tiles()[0])
    expect(tiles()[0].querySelector('img')!.getAttribute('src')).toBe(
      `/api/images/5/thumbnail?directory_id=2&library_id=${LIBRARY}`,
    )
    expect(tiles().map((tile) => within(tile).getByTestId('watch-tile-bar').style.width)).toEqual(['40%', '100%', '3.8%'])
    expect(tiles().map((tile) => within(tile).getByTestId('watch-tile-left').textContent)).toEqual([
      '0:06 left',
      '0:00 left',
      '12:34 left',
    ])
    expect(first.getByTestId('watch-tile-when').textContent).not.toBe('')
  })

  it('is not there when no video is unfinished', async () => {
    serveHistory([])
    renderPage('/videos')
    await waitFor(() => expect(rowRequests()).toHaveLength(1), { timeout: 15_000 })
    await screen.findByTestId('watch-history-open')
    expect(screen.queryByTestId('continue-watching')).toBeNull()
  })

  it('forgets a video with ×, and hides once the last one is gone', async () => {
    serveHistory([position(5, 4, 10), position(9, 50, 100)])
    renderPage('/videos')
    await waitFor(() => expect(tiles()).toHaveLength(2), { timeout: 15_000 })
    fireEvent.click(within(tiles()[0]).getByTestId('watch-tile-forget'))
    await waitFor(() => expect(tiles().map((tile) => tile.dataset.imageId)).toEqual(['9']))
    const forgotten = fakeServer().requestsTo('DELETE', '/api/watch-history/5')
    expect(forgotten.map((request) => [request.query.get('library_id'), request.query.get('directory_id')])).toEqual([
      [LIBRARY, '2'],
    ])
    fireEvent.click(within(tiles()[0]).getByTestId('watch-tile-forget'))
    await waitFor(() => expect(screen.queryByTestId('continue-watching')).toBeNull())
  })

  it('opens the video from its own record and resumes it, and asks for the row again when the lightbox closes', async () => {
    serveHistory([position(5, 30, 100)])
    fakeServer().answer({
      'GET /api/watch-history/5': () => position(5, 30, 100),
      'GET /api/images/5/file': () => new Response('x', { status: 206 }),
      'POST /api/settings/audio-gain': () => ({ gain_db: null }),
    })
    renderPage('/videos')
    await waitFor(() => expect(tiles()).toHaveLength(1), { timeout: 15_000 })
    const before = rowRequests().length
    fireEvent.click(within(tiles()[0]).getByTestId('watch-tile-open'))
    const player = (await screen.findByTestId('lightbox-video')) as HTMLVideoElement
    const detail = fakeServer().requestsTo('GET', '/api/images/5')
    expect(detail.map((request) => request.query.toString())).toEqual([`directory_id=2&library_id=${LIBRARY}`])
    Object.defineProperty(player, 'videoWidth', { value: 320 })
    Object.defineProperty(player, 'duration', { value: 100 })
    fireEvent.loadedMetadata(player)
    expect(player.currentTime).toBe(30)
    expect(screen.getByTestId('resume-chip').textContent).toBe('Resumed at 0:30 · Start over')
    fireEvent.click(screen.getByTestId('lightbox-close'))
    await waitFor(() => expect(screen.queryByTestId('media-lightbox')).toBeNull())
    await waitFor(() => expect(rowRequests().length).toBeGreaterThan(before))
    // Its position as it was left is saved on the way out.
    await waitFor(() => expect(fakeServer().requestsTo('POST', '/api/watch-history/5')).toHaveLength(1))
    expect(fakeServer().requestsTo('POST', '/api/watch-history/5')[0].body).toEqual({ playback_position: 30, duration: 100 })
  })
})

describe('the history panel', () => {
  it('lists up to 100 positions, removes one, and clears the history once confirmed', async () => {
    serveHistory([position(5, 4, 10), position(9, 50, 100), position(3, 30, 784)])
    renderPage('/videos')
    await waitFor(() => expect(tiles()).toHaveLength(3), { timeout: 15_000 })
    fireEvent.click(screen.getByTestId('watch-history-open'))
    const panel = await screen.findByTestId('watch-history-panel')
    await waitFor(() => expect(within(panel).getAllByTestId('history-entry')).toHaveLength(3))
    expect(rowRequests().some((request) => request.query.get('limit') === '100')).toBe(true)

    fireEvent.click(within(within(panel).getAllByTestId('history-entry')[1]).getByTestId('history-entry-remove'))
    await waitFor(() => expect(within(panel).getAllByTestId('history-entry')).toHaveLength(2))
    expect(fakeServer().requestsTo('DELETE', '/api/watch-history/9')).toHaveLength(1)

    fireEvent.click(within(panel).getByTestId('watch-history-clear'))
    const confirm = await screen.findByTestId('watch-history-clear-confirm')
    expect(screen.queryByTestId('watch-history-panel')).toBeNull()
    expect(fakeServer().requestsTo('DELETE', '/api/watch-history')).toHaveLength(0)
    fireEvent.click(within(confirm).getByTestId('dialog-confirm'))
    expect((await screen.findByTestId('toast')).textContent).toContain('Cleared 2 positions')
    expect(fakeServer().requestsTo('DELETE', '/api/watch-history')).toHaveLength(1)
    // The panel comes back in the question's place.
    expect(await within(await screen.findByTestId('watch-history-panel')).findByTestId('watch-history-empty')).toBeTruthy()
    await waitFor(() => expect(screen.queryByTestId('continue-watching')).toBeNull())
  })
})

describe('the Watched filter', () => {
  it('sends watched_status only when a choice is made', async () => {
    serveHistory([])
    renderPage('/videos')
    const filter = (await screen.findByTestId('filter-watched', {}, { timeout: 15_000 })) as HTMLSelectElement
    expect([...filter.options].map((option) => option.textContent)).toEqual(['Watched or not', 'Unwatched', 'In progress', 'Watched'])
    const lists = () => fakeServer().requestsTo('GET', '/api/images')
    await waitFor(() => expect(lists().length).toBeGreaterThan(0))
    expect(lists().every((request) => !request.query.has('watched_status'))).toBe(true)
    for (const [value, sent] of [
      ['watched', 'watched'],
      ['in_progress', 'in_progress'],
      ['unwatched', 'unwatched'],
    ]) {
      fireEvent.change(filter, { target: { value } })
      await waitFor(() => expect(lists().at(-1)!.query.get('watched_status')).toBe(sent))
      expect(lists().at(-1)!.query.get('media_type')).toBe('video')
    }
  })

  it('is offered by the video gallery only', async () => {
    renderPage('/')
    await screen.findByTestId('filter-bar', {}, { timeout: 15_000 })
    expect(screen.queryByTestId('filter-watched')).toBeNull()
  })
})
