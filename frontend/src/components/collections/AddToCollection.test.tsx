import { fireEvent, screen, waitFor, within } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import type { ImageRecord } from '../../api/images'
import { fakeServer, jsonAnswer } from '../../testing/fakeServer'
import { imageListAnswer, imageRecord } from '../../testing/images'
import { giveGridAViewport, renderPage } from '../../testing/renderPage'
import { serveCollections } from '../../views/collections/collectionsFake'
import { MIXED_SELECTION_HINT } from './AddToCollection'

const LIBRARY = 'lib-1'

function record(id: number, filename: string, directory_id: number | null = 1): ImageRecord {
  return imageRecord(id, { filename, directory_id, library_id: LIBRARY })
}

function serveGallery(items: ImageRecord[]) {
  fakeServer().answer({ 'GET /api/images': imageListAnswer(items) })
}

let added: unknown[] = []
function acceptAdds(answer: (body: unknown) => Response | object = () => ({ added: 3, success: true })) {
  added = []
  fakeServer().answer({
    'POST /api/collections/*': ({ body }) => {
      added.push(body)
      return answer(body)
    },
  })
}

let restoreLayout: () => void
beforeEach(() => {
  restoreLayout = giveGridAViewport(1000, 600)
})
afterEach(() => restoreLayout())

describe('adding to a collection', () => {
  it('selects a range with Ctrl and Shift and adds it by locators, a record of no directory by its id', async () => {
    serveGallery([record(5, 'a.png'), record(4, 'b.jpg', 2), record(3, 'c.png', null), record(2, 'd.mp4')])
    serveCollections([
      { name: 'Trip', media_type: 'image' },
      { name: 'Clips', media_type: 'video' },
      { name: 'Old', media_type: null },
    ])
    acceptAdds()
    renderPage('/')
    const tiles = await screen.findAllByTestId('gallery-tile')
    fireEvent.click(tiles[0], { ctrlKey: true })
    fireEvent.click(tiles[2], { shiftKey: true })
    expect(screen.getByTestId('selection-count').textContent).toBe('3 selected')
    expect(screen.queryByTestId('media-lightbox')).toBeNull()
    expect(tiles[1].dataset.selected).toBe('true')

    fireEvent.click(screen.getByTestId('selection-add-to-collection'))
    const picker = await screen.findByTestId('add-to-collection')
    await waitFor(() => expect(within(picker).getAllByTestId('picker-collection')).toHaveLength(2))
    expect(within(picker).getAllByTestId('picker-collection').map((choice) => choice.textContent)).toEqual([
      expect.stringContaining('Trip'),
      expect.stringContaining('Old'),
    ])
    fireEvent.click(within(picker).getByText('Trip'))
    expect(await screen.findByText('Added 3 to Trip')).toBeTruthy()
    expect(fakeServer().requestsTo('POST', '/api/collections/1/items')[0].body).toEqual({
      items: [
        { image_id: 5, directory_id: 1, library_id: LIBRARY },
        { image_id: 4, directory_id: 2, library_id: LIBRARY },
      ],
      image_ids: [3],
    })
    // The added selection is cleared.
    await waitFor(() => expect(screen.queryByTestId('selection-bar')).toBeNull())
  })

  it('offers only untyped collections and no new one for a mixed selection, and Escape clears it', async () => {
    serveGallery([record(5, 'a.png'), record(2, 'd.mp4')])
    serveCollections([
      { name: 'Trip', media_type: 'image' },
      { name: 'Old', media_type: null },
    ])
    renderPage('/')
    const tiles = await screen.findAllByTestId('gallery-tile')
    fireEvent.click(tiles[0], { metaKey: true })
    fireEvent.click(tiles[1], { ctrlKey: true })
    fireEvent.click(screen.getByTestId('selection-add-to-collection'))
    const picker = await screen.findByTestId('add-to-collection')
    await waitFor(() => expect(within(picker).getAllByTestId('picker-collection').map((choice) => choice.textContent)).toEqual([expect.stringContaining('Old')]))
    expect((within(picker).getByTestId('picker-new') as HTMLButtonElement).disabled).toBe(true)
    expect(within(picker).getByTestId('picker-mixed-hint').textContent).toBe(MIXED_SELECTION_HINT)
    // Escape closes the picker only; the next one clears the selection.
    fireEvent.keyDown(within(picker).getByTestId('dialog-cancel'), { key: 'Escape' })
    await waitFor(() => expect(screen.queryByTestId('add-to-collection')).toBeNull())
    expect(screen.getByTestId('selection-count').textContent).toBe('2 selected')

    fireEvent.keyDown(window, { key: 'Escape' })
    await waitFor(() => expect(screen.queryByTestId('selection-bar')).toBeNull())
  })

  it('makes a new collection of the selection’s type and adds to it, and says when nothing was new', async () => {
    serveGallery([record(2, 'd.mp4'), record(1, 'e.mkv')])
    const state = serveCollections()
    acceptAdds(() => ({ added: 0, success: true }))
    renderPage('/')
    const tiles = await screen.findAllByTestId('gallery-tile')
    fireEvent.click(tiles[0], { ctrlKey: true })
    fireEvent.click(tiles[1], { ctrlKey: true })
    fireEvent.click(screen.getByTestId('selection-add-to-collection'))
    fireEvent.click(await screen.findByTestId('picker-new'))
    fireEvent.change(screen.getByTestId('collection-name'), { target: { value: 'Walk' } })
    fireEvent.click(screen.getByTestId('collection-dialog-submit'))
    expect(await screen.findByText('Already in Walk')).toBeTruthy()
    expect(state.collections[0]).toMatchObject({ name: 'Walk', media_type: 'video' })
    expect(added).toHaveLength(1)
  })

  it('adds the lightbox’s item and shows the server’s refusal', async () => {
    serveGallery([record(5, 'a.png')])
    serveCollections([{ name: 'Old', media_type: null }])
    acceptAdds(() => jsonAnswer(400, { detail: 'Collection item requires a library_id' }))
    fakeServer().answer({ 'GET /api/images/*': () => jsonAnswer(404, { detail: 'Not Found' }) })
    renderPage('/')
    fireEvent.click(await screen.findByTestId('gallery-tile'))
    fireEvent.click(await screen.findByTestId('lightbox-add-to-collection'))
    const picker = await screen.findByTestId('add-to-collection')
    fireEvent.click(await within(picker).findByText('Old'))
    expect(await screen.findByText('Collection item requires a library_id')).toBeTruthy()
    expect(added).toEqual([{ items: [{ image_id: 5, directory_id: 1, library_id: LIBRARY }], image_ids: [] }])
    // The picker's Escape closes the picker, not the lightbox.
    fireEvent.keyDown(screen.getByTestId('add-to-collection'), { key: 'Escape' })
    await waitFor(() => expect(screen.queryByTestId('add-to-collection')).toBeNull())
    expect(screen.getByTestId('media-lightbox')).toBeTruthy()
  })
})
