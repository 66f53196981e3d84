import { fireEvent, render, screen, waitFor } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import type { ImageRecord } from '../../api/images'
import { fakeServer, jsonAnswer } from '../../testing/fakeServer'
import { imagePaths, imageRecord } from '../../testing/images'
import { FAILURE_REASON_DELAY_MS, Tile } from './Tile'

function record(id: number, hash: string): ImageRecord {
  return imageRecord(id, { file_hash: hash, ...imagePaths(id, `directory_id=1&library_id=lib-1&file_hash=${hash}`) })
}

const tile = () => screen.getByTestId('gallery-tile')
const picture = () => tile().querySelector('img')

// A tile whose thumbnail failed to load, once the server has been asked why.
async function failedTile(item: ImageRecord) {
  const view = render(<Tile item={item} onOpen={() => {}} />)
  fireEvent.error(picture()!)
  expect(picture()).toBeNull()
  expect(screen.getByTestId('tile-broken')).toBeTruthy()
  expect(tile().textContent).toContain(`photo-${item.id}.png`)
  await waitFor(() => expect(fakeServer().requestsTo('GET', `/api/images/${item.id}/thumbnail`)).toHaveLength(1))
  await waitFor(() => expect(tile().title).not.toBe(`photo-${item.id}.png`))
  return view
}

describe('a gallery tile', () => {
  it('shows the name and a broken-picture mark, and asks no more for content the server cannot make', async () => {
    fakeServer().answer({
      'GET /api/images/7/thumbnail': () => jsonAnswer(404, { detail: 'Thumbnail could not be made' }),
    })
    const item = record(7, 'aaaa')
    const first = await failedTile(item)
    expect(tile().title).toBe('photo-7.png\nThumbnail could not be made')
    first.unmount()

    // Scrolled away and back: the same version is not asked for again.
    const again = render(<Tile item={item} onOpen={() => {}} />)
    expect(picture()).toBeNull()
    expect(screen.getByTestId('tile-broken')).toBeTruthy()
    again.unmount()

    // The file changed: its new version gets a new attempt.
    render(<Tile item={record(7, 'bbbb')} onOpen={() => {}} />)
    expect(picture()!.getAttribute('src')).toBe(
      '/api/images/7/thumbnail?directory_id=1&library_id=lib-1&file_hash=bbbb',
    )
  })

  it.each([
    [
      'no answer',
      () => {
        throw new TypeError('Failed to fetch')
      },
    ],
    ['a file gone from disk', () => jsonAnswer(404, { detail: 'Image file not found' })],
  ])('asks again once back on screen after %s', async (_, answer) => {
    fakeServer().answer({ 'GET /api/images/8/thumbnail': answer })
    const item = record(8, 'cccc')
    const first = await failedTile(item)
    first.unmount()
    render(<Tile item={item} onOpen={() => {}} />)
    expect(picture()).not.toBeNull()
  })
})

describe('a tile scrolled past', () => {
  it('asks nothing about a failed thumbnail when it goes before the delay, and asks once it stays', () => {
    fakeServer().answer({ 'GET /api/images/10/thumbnail': () => jsonAnswer(404, { detail: 'Thumbnail not found' }) })
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    try {
      const passing = render(<Tile item={record(10, 'eeee')} onOpen={() => {}} />)
      fireEvent.error(picture()!)
      vi.advanceTimersByTime(FAILURE_REASON_DELAY_MS - 1)
      passing.unmount()
      vi.runAllTimers()
      expect(fakeServer().requestsTo('GET', '/api/images/10/thumbnail')).toHaveLength(0)

      render(<Tile item={record(10, 'eeee')} onOpen={() => {}} />)
      fireEvent.error(picture()!)
      vi.advanceTimersByTime(FAILURE_REASON_DELAY_MS)
      expect(fakeServer().requestsTo('GET', '/api/images/10/thumbnail')).toHaveLength(1)
    } finally {
      vi.useRealTimers()
    }
  })
})

describe('a tile’s offline badge', () => {
  it.each([
    ['drive_offline', true],
    ['available', false],
    ['missing', false],
    ['unknown', false],
  ])('with file_status %s shows %s', (status, shown) => {
    render(<Tile item={{ ...record(9, 'dddd'), file_status: status }} onOpen={() => {}} />)
    expect(screen.queryByTestId('tile-offline')?.textContent ?? null).toBe(shown ? 'Offline' : null)
    expect(tile().dataset.offline).toBe(String(shown))
    expect(tile().title).toBe(shown ? 'photo-9.png\nIts drive is offline' : 'photo-9.png')
    // The thumbnail is the library's own copy: it still shows.
    expect(picture()).not.toBeNull()
  })
})
