import { fireEvent, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import type { CollectionMember } from '../../api/collections'
import { fakeServer, jsonAnswer } from '../../testing/fakeServer'
import { renderPage } from '../../testing/renderPage'
import { exactMember, serveCollections } from './collectionsFake'

const tileIds = () => screen.getAllByTestId('collection-tile').map((tile) => tile.dataset.id)

function drag(from: HTMLElement, to: HTMLElement) {
  fireEvent.dragStart(from, { dataTransfer: { setData: () => {}, effectAllowed: '' } })
  fireEvent.dragOver(to.closest('li')!)
  fireEvent.drop(to.closest('li')!)
  fireEvent.dragEnd(from)
}

describe('one collection', () => {
  it('learns its type from the first answer, pages in the address and shows missing items', async () => {
    const state = serveCollections([{ name: 'Walk', description: 'By the river', media_type: 'video' }])
    const missing: CollectionMember = { id: 99, collection_legacy_member: true }
    state.members.set(1, [
      ...Array.from({ length: 50 }, (_, index) => exactMember(index + 1, 1, `${index + 1}.mp4`)),
      exactMember(51, 2, 'last.mp4'),
      missing,
    ])
    const { router } = renderPage('/collections/1?page=2')
    expect(await screen.findByText('By the river')).toBeTruthy()
    await waitFor(() => expect(screen.getByTestId('collection-page').textContent).toBe('Page 2 of 2'))
    const asked = fakeServer().requestsTo('GET', '/api/collections/1').map((request) => request.query.get('media_type'))
    expect(asked).toEqual([null, 'video'])
    expect(fakeServer().requestsTo('GET', '/api/collections/1')[0].query.get('per_page')).toBe('50')
    expect(screen.getByTestId('collection-item-count').textContent).toBe('52 items')
    expect(screen.getByTestId('collection-media-type').textContent).toContain('Videos')
    const tiles = screen.getAllByTestId('collection-tile')
    expect(within(tiles[0]).getByTestId('collection-tile-video').textContent).toContain('1:05')
    expect(tiles[1].textContent).toContain('Missing item')

    fireEvent.click(screen.getByTestId('collection-previous'))
    await waitFor(() => expect(router.state.location.search).toBe(''))
    await waitFor(() => expect(screen.getByTestId('collection-page').textContent).toBe('Page 1 of 2'))
    expect(screen.getAllByTestId('collection-tile')).toHaveLength(50)
  })

  it('asks a legacy collection opened from its card without a media type', async () => {
    const state = serveCollections([{ name: 'Old', media_type: null }])
    state.members.set(1, [exactMember(1, 1)])
    const { router } = renderPage('/collections')
    fireEvent.click(await screen.findByText('Old'))
    await waitFor(() => expect(router.state.location.pathname).toBe('/collections/1'))
    await screen.findAllByTestId('collection-tile')
    expect(fakeServer().requestsTo('GET', '/api/collections/1').map((request) => request.query.get('media_type'))).toEqual([null])
  })

  it('moves a dragged tile at once and sends the page by locators', async () => {
    const state = serveCollections([{ name: 'Walk' }])
    state.members.set(1, [exactMember(1, 1), exactMember(1, 2), exactMember(3, 1)])
    renderPage('/collections/1')
    await waitFor(() => expect(fakeServer().requestsTo('GET', '/api/collections/1')).toHaveLength(2))
    await screen.findAllByTestId('collection-tile')
    const tiles = screen.getAllByTestId('collection-tile')
    drag(tiles[2], tiles[0])
    await waitFor(() => expect(tileIds()).toEqual(['3', '1', '1']))
    await waitFor(() =>
      expect(fakeServer().requestsTo('PATCH', '/api/collections/1/items/reorder')[0]?.body).toEqual({
        items: [
          { image_id: 3, directory_id: 1, library_id: 'lib-u' },
          { image_id: 1, directory_id: 1, library_id: 'lib-u' },
          { image_id: 1, directory_id: 2, library_id: 'lib-u' },
        ],
      }),
    )
    // The order the server now holds is the one shown after the refresh.
    await waitFor(() => expect(fakeServer().requestsTo('GET', '/api/collections/1').length).toBeGreaterThan(1))
    expect(tileIds()).toEqual(['3', '1', '1'])
    expect(state.members.get(1)!.map((member) => member.id)).toEqual([3, 1, 1])
  })

  it('puts the order back and shows the server’s reason when a reorder fails', async () => {
    const state = serveCollections([{ name: 'Walk', media_type: null }])
    state.members.set(1, [exactMember(1, 1), { id: 7, collection_legacy_member: true }, exactMember(3, 1)])
    let answer: (value: Response) => void = () => {}
    fakeServer().answer({
      'PATCH /api/collections/1/items/reorder': () => new Promise<Response>((resolve) => (answer = resolve)),
    })
    renderPage('/collections/1')
    await screen.findAllByTestId('collection-tile')
    // The keyboard's alternative to the drag.
    fireEvent.keyDown(screen.getAllByTestId('collection-tile')[0], { key: 'ArrowRight', altKey: true })
    // The new order shows while the server has not answered.
    await waitFor(() => expect(tileIds()).toEqual(['7', '1', '3']))
    await waitFor(() => expect(fakeServer().requestsTo('PATCH', '/api/collections/1/items/reorder')).toHaveLength(1))
    expect(fakeServer().requestsTo('PATCH', '/api/collections/1/items/reorder')[0].body).toEqual({ image_ids: [7, 1, 3] })
    answer(jsonAnswer(500, { detail: 'Database error: disk I/O error' }))
    expect(await screen.findByText('Database error: disk I/O error')).toBeTruthy()
    await waitFor(() => expect(tileIds()).toEqual(['1', '7', '3']))
  })

  it('removes the tiles selected with Ctrl and Shift, and Escape clears a selection', async () => {
    const state = serveCollections([{ name: 'Walk', media_type: null }])
    state.members.set(1, [exactMember(1, 1), exactMember(2, 1), { id: 7, collection_legacy_member: true }, exactMember(4, 2)])
    fakeServer().answer({
      'DELETE /api/collections/1/items': ({ body }) => {
        const { items = [], image_ids = [] } = body as { items?: { image_id: number }[]; image_ids?: number[] }
        const gone = new Set([...items.map((item) => item.image_id), ...image_ids])
        state.members.set(1, state.members.get(1)!.filter((member) => !gone.has(member.id)))
        return { success: true }
      },
    })
    renderPage('/collections/1')
    await screen.findAllByTestId('collection-tile')
    let tiles = screen.getAllByTestId('collection-tile')
    fireEvent.click(tiles[0], { ctrlKey: true })
    fireEvent.keyDown(window, { key: 'Escape' })
    expect(screen.queryByTestId('collection-selection')).toBeNull()

    fireEvent.click(tiles[1], { ctrlKey: true })
    fireEvent.click(tiles[2], { shiftKey: true })
    expect(screen.getByTestId('collection-selection').textContent).toContain('2 selected')
    fireEvent.click(screen.getByTestId('collection-remove'))
    await waitFor(() => expect(screen.getByTestId('collection-item-count').textContent).toBe('2 items'))
    expect(fakeServer().requestsTo('DELETE', '/api/collections/1/items')[0].body).toEqual({
      items: [{ image_id: 2, directory_id: 1, library_id: 'lib-u' }],
      image_ids: [7],
    })
    tiles = screen.getAllByTestId('collection-tile')
    expect(tileIds()).toEqual(['1', '4'])
  })

  it('goes to the last page when the page asked for is past the end, and says when a collection is unknown', async () => {
    const state = serveCollections([{ name: 'Walk' }])
    state.members.set(1, [exactMember(1, 1)])
    const { router } = renderPage('/collections/1?page=3')
    await waitFor(() => expect(router.state.location.search).toBe(''))
    await waitFor(() => expect(screen.getByTestId('collection-page').textContent).toBe('Page 1 of 1'))
    await router.navigate('/collections/9')
    expect((await screen.findByTestId('collection-error')).textContent).toBe('Collection not found')
  })

  it('opens the lightbox over the page’s items', async () => {
    const state = serveCollections([{ name: 'Walk' }])
    state.members.set(1, [exactMember(1, 1), exactMember(2, 1)])
    fakeServer().answer({ 'GET /api/images/*': () => jsonAnswer(404, { detail: 'Not Found' }) })
    renderPage('/collections/1')
    fireEvent.click((await screen.findAllByTestId('collection-tile'))[1])
    expect((await screen.findByTestId('lightbox-title')).textContent).toContain('2.png')
  })
})
