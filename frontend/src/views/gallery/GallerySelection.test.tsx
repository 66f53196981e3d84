import { act, fireEvent, screen, waitFor, within } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import type { ImageRecord } from '../../api/images'
import { fakeServer, jsonAnswer, type FakeRequest } from '../../testing/fakeServer'
import { imageListAnswer, imagePaths, imageRecord } from '../../testing/images'
import { giveGridAViewport, renderPage } from '../../testing/renderPage'
import { DISCARDED_KEY } from './recentlyDiscarded'

const LIBRARY = 'lib-1'

function record(id: number, directory: number | null = 1): ImageRecord {
  return imageRecord(id, {
    filename: `photo-${directory ?? 'old'}-${id}.png`,
    file_hash: `hash${directory}-${id}`,
    directory_id: directory,
    directory_name: directory === null ? null : `folder ${directory}`,
    library_id: directory === null ? null : LIBRARY,
    ...imagePaths(id, `directory_id=${directory}`),
  })
}

// A library in grid order whose list follows what the test does to `items`.
function serveLibrary(items: ImageRecord[]) {
  fakeServer().answer({ 'GET /api/images': imageListAnswer(items) })
  return items
}

// Twelve items; the directories number their images alike, so ids 1 to 6 come twice.
const twelve = () => [6, 5, 4, 3, 2, 1].flatMap((id) => [record(id, 1), record(id, 2)])

const tiles = () => screen.queryAllByTestId('gallery-tile')
const count = () => screen.queryByTestId('selection-count')?.textContent ?? null
const toastTexts = () => screen.queryAllByTestId('toast').map((toast) => toast.querySelector('.toast-text')!.textContent)
const bodies = (method: string, path: string) => fakeServer().requestsTo(method, path).map((request) => request.body)
const locator = (item: ImageRecord) => ({ image_id: item.id, directory_id: item.directory_id, library_id: LIBRARY })
const checkOf = (tile: HTMLElement) => within(tile).getByTestId('tile-check')

async function openGallery(items: ImageRecord[], path = '/') {
  serveLibrary(items)
  const page = renderPage(path)
  await waitFor(() => expect(tiles().length).toBeGreaterThan(0), { timeout: 15_000 })
  return page
}

async function selectFirst(n: number) {
  fireEvent.click(checkOf(tiles()[0]))
  fireEvent.click(tiles()[n - 1], { shiftKey: true })
  await waitFor(() => expect(count()).toBe(`${n} selected`))
}

let restoreLayout: () => void
beforeEach(() => {
  restoreLayout = giveGridAViewport(1000, 600)
})
afterEach(() => restoreLayout())

describe('the gallery selection', () => {
  it('selects by check mark, Shift+click and plain clicks while selecting; Ctrl+A takes the loaded items; Escape and a new sort clear', async () => {
    const items = Array.from({ length: 60 }, (_, index) => record(60 - index))
    const { router } = await openGallery(items)
    expect(screen.queryByTestId('selection-bar')).toBeNull()
    expect(tiles()[0].dataset.selecting).toBe('false')

    fireEvent.click(checkOf(tiles()[0]))
    expect(count()).toBe('1 selected')
    expect(tiles().every((tile) => tile.dataset.selecting === 'true')).toBe(true)
    fireEvent.click(tiles()[4], { shiftKey: true })
    expect(count()).toBe('5 selected')
    expect(tiles().slice(0, 6).map((tile) => tile.dataset.selected)).toEqual(['true', 'true', 'true', 'true', 'true', 'false'])
    // The grid says which cells are selected.
    expect(screen.getByRole('grid').getAttribute('aria-multiselectable')).toBe('true')
    expect(tiles()[4].parentElement!.getAttribute('aria-selected')).toBe('true')
    // A plain click toggles now instead of opening the item.
    fireEvent.click(tiles()[7])
    expect(count()).toBe('6 selected')
    fireEvent.click(tiles()[7])
    expect(count()).toBe('5 selected')
    expect(screen.queryByTestId('media-lightbox')).toBeNull()

    fireEvent.keyDown(window, { key: 'Escape' })
    await waitFor(() => expect(screen.queryByTestId('selection-bar')).toBeNull())

    // Every item of the loaded page (50 of the 60), not the ones the grid has not fetched.
    fireEvent.keyDown(document.body, { key: 'a', ctrlKey: true })
    expect(count()).toBe('50 selected')
    // Ctrl+A in a text field selects its text, not the items.
    fireEvent.click(screen.getByTestId('selection-clear'))
    fireEvent.keyDown(screen.getByTestId('filter-filename'), { key: 'a', ctrlKey: true })
    expect(screen.queryByTestId('selection-bar')).toBeNull()

    fireEvent.click(checkOf(tiles()[2]))
    expect(count()).toBe('1 selected')
    fireEvent.change(screen.getByTestId('sort-select'), { target: { value: 'oldest' } })
    await waitFor(() => expect(router.state.location.search).toBe('?sort=oldest'))
    await waitFor(() => expect(screen.queryByTestId('selection-bar')).toBeNull())
  })

  it('works by keyboard: Space toggles, Shift+arrow extends, Enter opens, Delete asks', async () => {
    await openGallery(twelve())
    const first = tiles()[0]
    act(() => first.focus())
    const press = (key: string, options: object = {}) => fireEvent.keyDown(document.activeElement!, { key, ...options })
    const focused = () => document.activeElement as HTMLElement

    press(' ')
    expect(count()).toBe('1 selected')
    press('ArrowRight', { shiftKey: true })
    await waitFor(() => expect(focused()).toBe(tiles()[1]))
    expect(count()).toBe('2 selected')
    // Down a row of five with Shift: the range from the first tile to the seventh.
    press('ArrowDown', { shiftKey: true })
    await waitFor(() => expect(focused()).toBe(tiles()[6]))
    expect(count()).toBe('7 selected')
    // Without Shift the keyboard only moves; Space there adds that tile.
    press('ArrowRight')
    await waitFor(() => expect(focused()).toBe(tiles()[7]))
    expect(count()).toBe('7 selected')
    press(' ')
    expect(count()).toBe('8 selected')
    press(' ')
    expect(count()).toBe('7 selected')

    // Enter opens the focused item, even while selecting.
    press('Enter')
    expect((await screen.findByTestId('lightbox-title')).textContent).toBe(tiles()[7].dataset.filename)
    await waitFor(() => expect(screen.getByTestId('media-lightbox').contains(document.activeElement)).toBe(true))
    fireEvent.keyDown(window, { key: 'Escape' })
    await waitFor(() => expect(screen.queryByTestId('media-lightbox')).toBeNull())
    expect(count()).toBe('7 selected')

    // The keyboard is back on the tile that was open.
    await waitFor(() => expect(focused()).toBe(tiles()[7]))
    press('Delete')
    const dialog = await screen.findByTestId('delete-dialog')
    expect(within(dialog).getByRole('heading').textContent).toBe('Delete 7 items from the library?')
  })

  it('favourites four at a time; the hearts follow and the failures come in one toast with the server’s words', async () => {
    const items = twelve()
    await openGallery(items)
    const held: { path: string; release: () => void }[] = []
    fakeServer().answer({
      'PATCH /api/images/*': (request: FakeRequest) =>
        new Promise((resolve) =>
          held.push({
            path: request.path,
            release: () => {
              const body = request.body as { directory_id: number }
              const id = Number(request.path.split('/')[3])
              if (id === 2 && body.directory_id === 1) resolve(jsonAnswer(404, { detail: 'Image not found' }))
              else {
                items.find((item) => item.id === id && item.directory_id === body.directory_id)!.is_favorite = true
                resolve({ image_id: id, is_favorite: true })
              }
            },
          }),
        ),
    })
    await selectFirst(10)
    fireEvent.click(screen.getByTestId('selection-favourite'))
    // Four requests, and the next starts only when one ends.
    let answered = 0
    while (answered < 10) {
      await waitFor(() => expect(held.length).toBeGreaterThan(0))
      const inFlight = fakeServer().requests.filter((request) => request.method === 'PATCH').length - answered
      expect(inFlight).toBeLessThanOrEqual(4)
      held.shift()!.release()
      answered++
    }
    await waitFor(() => expect(toastTexts()).toEqual(['Favourited 9 of 10\nphoto-1-2.png: Image not found']))
    expect(bodies('PATCH', '/api/images/6/favorite')).toEqual([
      { is_favorite: true, directory_id: 1, library_id: LIBRARY },
      { is_favorite: true, directory_id: 2, library_id: LIBRARY },
    ])
    const hearts = tiles().slice(0, 11).map((tile) => tile.dataset.favorite)
    expect(hearts).toEqual(['true', 'true', 'true', 'true', 'true', 'true', 'true', 'true', 'false', 'true', 'false'])
    // The selection stays for the next action.
    expect(count()).toBe('10 selected')
  })

  it('moves the selection into a folder of the primary library and reports each item not moved', async () => {
    const items = twelve()
    await openGallery(items)
    fakeServer().answer({
      'GET /api/directories': ({ query }) => ({
        directories:
          query.get('library_id') === 'primary'
            ? [
                { id: 1, library_id: LIBRARY, name: 'folder 1', path: '/pictures/one', path_exists: true },
                { id: 5, library_id: LIBRARY, name: 'sorted', path: '/pictures/sorted', path_exists: true },
                { id: 6, library_id: LIBRARY, name: 'gone', path: '/pictures/gone', path_exists: false },
              ]
            : [],
      }),
      'POST /api/images/batch/move': () => ({
        errors: [{ error: 'Internal error: Failed to move file: No space left on device', id: 6, directory_id: 2 }],
        moved: 2,
        total_requested: 3,
      }),
    })
    await selectFirst(3)
    const listsBefore = fakeServer().requestsTo('GET', '/api/images').length
    fireEvent.click(screen.getByTestId('selection-move'))
    const dialog = await screen.findByTestId('move-dialog')
    await waitFor(() => expect(within(dialog).getAllByTestId('move-folder')).toHaveLength(3))
    const folders = within(dialog).getAllByRole('radio') as HTMLInputElement[]
    expect(folders.map((folder) => folder.disabled)).toEqual([false, false, true])
    expect((within(dialog).getByTestId('move-confirm') as HTMLButtonElement).disabled).toBe(true)
    fireEvent.click(folders[1])
    fireEvent.click(within(dialog).getByTestId('move-confirm'))

    await waitFor(() => expect(toastTexts()).toEqual(['Moved 2 of 3\nphoto-2-6.png: Internal error: Failed to move file: No space left on device']))
    expect(bodies('POST', '/api/images/batch/move')).toEqual([
      { items: items.slice(0, 3).map(locator), target_directory_id: 5 },
    ])
    expect(screen.queryByTestId('move-dialog')).toBeNull()
    expect(screen.queryByTestId('selection-bar')).toBeNull()
    await waitFor(() => expect(fakeServer().requestsTo('GET', '/api/images').length).toBeGreaterThan(listsBefore))
  })

  it('discards into the dumpster with Undo, and restores from the recently discarded list', async () => {
    const items = twelve()
    await openGallery(items)
    // The server moves discarded items out of the list, and restored ones back.
    const discarded = new Map<string, ImageRecord>()
    const keyOf = (request: FakeRequest) => `${request.path.split('/')[3]}/${(request.body as { directory_id: number }).directory_id}`
    let restoreGone = false
    fakeServer().answer({
      'POST /api/images/*': (request: FakeRequest) => {
        const key = keyOf(request)
        if (request.path.endsWith('/curation-discard')) {
          const at = items.findIndex((item) => `${item.id}/${item.directory_id}` === key)
          discarded.set(key, items.splice(at, 1)[0])
          return { discarded: true, image_id: Number(key.split('/')[0]), moved_files: 1 }
        }
        if (restoreGone) return jsonAnswer(404, { detail: 'Discarded image file not found' })
        items.unshift(discarded.get(key)!)
        discarded.delete(key)
        return { image_id: Number(key.split('/')[0]), restored: true, restored_files: 1 }
      },
    })

    await selectFirst(2)
    fireEvent.click(screen.getByTestId('selection-discard'))
    await waitFor(() => expect(toastTexts()).toEqual(['Discarded 2']))
    expect(bodies('POST', '/api/images/6/curation-discard')).toEqual([
      { directory_id: 1, library_id: LIBRARY },
      { directory_id: 2, library_id: LIBRARY },
    ])
    await waitFor(() => expect(screen.getByTestId('gallery-count').textContent).toBe('10 items'))
    expect(tiles()[0].dataset.filename).toBe('photo-1-5.png')
    expect(screen.queryByTestId('selection-bar')).toBeNull()
    expect(JSON.parse(localStorage.getItem(DISCARDED_KEY)!)).toEqual([
      expect.objectContaining({ id: 6, directory_id: 1, library_id: LIBRARY, filename: 'photo-1-6.png', directory_name: 'folder 1' }),
      expect.objectContaining({ id: 6, directory_id: 2, library_id: LIBRARY, filename: 'photo-2-6.png', directory_name: 'folder 2' }),
    ])

    fireEvent.click(screen.getByTestId('toast-action'))
    await waitFor(() => expect(screen.getByTestId('gallery-count').textContent).toBe('12 items'))
    expect(fakeServer().requests.filter((request) => request.path.endsWith('/curation-restore'))).toHaveLength(2)
    await waitFor(() => expect(toastTexts()).toContain('Restored 2'))
    expect(JSON.parse(localStorage.getItem(DISCARDED_KEY)!)).toEqual([])
    expect(screen.queryByTestId('open-recently-discarded')).toBeNull()

    // Discarded again, then restored one by one from the list; an entry whose file the server no longer has leaves too.
    await selectFirst(2)
    fireEvent.click(screen.getByTestId('selection-discard'))
    fireEvent.click(await screen.findByTestId('open-recently-discarded'))
    const list = await screen.findByTestId('recently-discarded')
    await waitFor(() => expect(within(list).getAllByTestId('discarded-entry')).toHaveLength(2))
    expect(within(list).queryAllByRole('img')).toHaveLength(0)
    fireEvent.click(within(list).getAllByTestId('discarded-restore')[0])
    await waitFor(() => expect(within(list).getAllByTestId('discarded-entry')).toHaveLength(1))
    restoreGone = true
    fireEvent.click(within(list).getByTestId('restore-all'))
    await waitFor(() => expect(within(list).getByTestId('discarded-empty')).toBeTruthy())
    await waitFor(() =>
      expect(toastTexts()).toContainEqual(expect.stringMatching(/^Restored 0 of 1\nphoto-\d-6\.png: Discarded image file not found$/)),
    )
  })

  it('deletes after the confirmation, keeping the files unless asked, and sends a record without a folder by id', async () => {
    const items = [record(3, 1), record(3, 2), record(9, null), record(1, 1)]
    const exact = items.slice(0, 2).map(locator)
    await openGallery(items)
    fakeServer().answer({
      'POST /api/images/batch/delete': () => {
        items.splice(0, 3)
        return { deleted: 3, errors: [], total_requested: 3 }
      },
    })
    await selectFirst(3)
    fireEvent.click(screen.getByTestId('selection-delete'))
    const dialog = await screen.findByTestId('delete-dialog')
    expect(within(dialog).getByRole('heading').textContent).toBe('Delete 3 items from the library?')
    const box = within(dialog).getByTestId('delete-files') as HTMLInputElement
    expect(box.checked).toBe(false)
    expect(box.parentElement!.textContent).toBe('Also delete the files from disk')
    // A destructive question starts on Cancel.
    expect(document.activeElement).toBe(within(dialog).getByTestId('dialog-cancel'))
    fireEvent.click(within(dialog).getByTestId('dialog-confirm'))
    await waitFor(() => expect(toastTexts()).toEqual(['Deleted 3 of 3']))
    expect(bodies('POST', '/api/images/batch/delete')).toEqual([{ items: exact, image_ids: [9], delete_files: false }])
    await waitFor(() => expect(screen.getByTestId('gallery-count').textContent).toBe('1 item'))
    expect(screen.queryByTestId('selection-bar')).toBeNull()
  })

  it.each([
    { button: 'selection-retag', path: '/api/images/batch/retag', extra: { success: true } },
    { button: 'selection-age-detect', path: '/api/images/batch/age-detect', extra: { success: true } },
    { button: 'selection-extract-metadata', path: '/api/images/batch/extract-metadata', extra: {} },
  ])('queues work with $button, saying what was queued, what the queue held already and what failed', async ({ button, path, extra }) => {
    const items = twelve()
    await openGallery(items)
    fakeServer().answer({
      [`POST ${path}`]: () => ({
        errors: [{ directory_id: 1, error: 'Not found: No file path found for image', id: 5 }],
        queued: 1,
        ...extra,
        total_requested: 3,
      }),
    })
    fireEvent.click(checkOf(tiles()[0]))
    fireEvent.click(checkOf(tiles()[1]))
    fireEvent.click(checkOf(tiles()[2]))
    fireEvent.click(screen.getByTestId(button))
    await waitFor(() =>
      expect(toastTexts()).toEqual(['Queued 1\n1 already queued\nphoto-1-5.png: Not found: No file path found for image']),
    )
    expect(bodies('POST', path)).toEqual([{ items: items.slice(0, 3).map(locator) }])
    expect(count()).toBe('3 selected')
  })
})
