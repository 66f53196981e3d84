import { act, cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { ImageRecord } from '../../api/images'
import { FakeEventSource, fakeServer, jsonAnswer, type FakeRequest } from '../../testing/fakeServer'
import { imageListAnswer, imagePaths, imageRecord } from '../../testing/images'
import { giveGridAViewport, renderPage } from '../../testing/renderPage'
import { SKIP_TO_GRID } from '../../components/GridSkip'
import { TIFF_NOTE } from '../../components/lightbox/MediaLightbox'

const LIBRARY = 'lib-1'

function record(id: number, filename = `photo-${id}.png`): ImageRecord {
  return imageRecord(id, {
    filename,
    file_size: 1000 + id,
    duration: filename.endsWith('.mp4') ? 3 : null,
    library_id: LIBRARY,
    ...imagePaths(id, `directory_id=1&library_id=${LIBRARY}&file_hash=hash${id}`),
  })
}

// A library of `count` items, newest (highest id) first, answering favourites and the media type.
// Called as each list request arrives, to see what the page showed before it asked.
let onListRequest: (() => void) | null = null

function serveLibrary(count: number, videos: number[] = []) {
  const items = Array.from({ length: count }, (_, index) => {
    const id = count - index
    return record(id, videos.includes(id) ? `clip-${id}.mp4` : `photo-${id}.png`)
  })
  const matching = (query: URLSearchParams) =>
    items.filter(
      (item) =>
        (query.get('favorites_only') !== 'true' || item.is_favorite) &&
        (query.get('media_type') !== 'video' || item.filename.endsWith('.mp4')),
    )
  fakeServer().answer({
    'GET /api/images': imageListAnswer((query) => {
      onListRequest?.()
      return matching(query)
    }),
    'GET /api/images/*': ({ path }) => {
      const item = items.find((each) => each.id === Number(path.split('/')[3]))
      if (!item) return jsonAnswer(404, { detail: 'Image not found' })
      // As the program's detail record: no length, folder name or import time.
      const { duration: _duration, directory_name: _folder, created_at: _created, ...detail } = item
      return { ...detail, files: [], view_count: 0 }
    },
    'POST /api/images/*': ({ path }) => {
      const item = items.find((each) => each.id === Number(path.split('/')[3]))!
      item.is_favorite = !item.is_favorite
      return { is_favorite: item.is_favorite }
    },
    'PATCH /api/images/*': ({ path, query }) => {
      const item = items.find((each) => each.id === Number(path.split('/')[3]))!
      item.rating = query.get('rating')
      return { rating: item.rating }
    },
  })
  return items
}

const listRequests = () => fakeServer().requestsTo('GET', '/api/images')
const lastList = () => listRequests().at(-1)!
const tiles = () => screen.queryAllByTestId('gallery-tile')
const keys = (request: FakeRequest) => [...request.query.keys()]

let restoreLayout: () => void
beforeEach(() => {
  restoreLayout = giveGridAViewport(1000, 600)
})
afterEach(() => {
  restoreLayout()
  onListRequest = null
})

async function openGallery(path = '/') {
  const page = renderPage(path)
  await waitFor(() => expect(tiles().length).toBeGreaterThan(0), { timeout: 15_000 })
  return page
}

describe('the gallery', () => {
  it('asks for the newest items with only sort, page and per_page, and shows only the tiles on screen', async () => {
    serveLibrary(300)
    await openGallery()
    const first = listRequests()[0]
    expect(keys(first)).toEqual(['sort', 'page', 'per_page'])
    expect(first.query.get('sort')).toBe('newest')
    expect(first.query.get('page')).toBe('1')
    // Five columns of 1000 pixels and four rows of the 768 pixel window, twice: 40, raised to the minimum.
    expect(first.query.get('per_page')).toBe('50')
    expect(screen.getByTestId('gallery-count').textContent).toBe('300 items')
    // Three rows on screen and two beyond it.
    expect(tiles()).toHaveLength(25)
    expect(tiles()[0].dataset.filename).toBe('photo-300.png')
    expect(tiles()[0].querySelector('img')!.getAttribute('src')).toBe(
      `/api/images/300/thumbnail?directory_id=1&library_id=${LIBRARY}&file_hash=hash300`,
    )
  })

  it('sends the filters that are set, and the sort order, when they change', async () => {
    serveLibrary(60, [3, 7])
    const { router } = await openGallery()
    fireEvent.change(screen.getByTestId('filter-media-type'), { target: { value: 'video' } })
    await waitFor(() => expect(tiles()).toHaveLength(2))
    expect(keys(lastList())).toEqual(['media_type', 'sort', 'page', 'per_page'])
    expect(router.state.location.search).toBe('?media_type=video')

    fireEvent.change(screen.getByTestId('sort-select'), { target: { value: 'filename_asc' } })
    await waitFor(() => expect(lastList().query.get('sort')).toBe('filename_asc'))
    expect(lastList().query.get('media_type')).toBe('video')

    fireEvent.change(screen.getByTestId('filter-media-type'), { target: { value: '' } })
    fireEvent.change(screen.getByTestId('filter-favorites'), { target: { value: 'only' } })
    await waitFor(() => expect(screen.getByTestId('gallery-empty')).toBeTruthy())
    expect(keys(lastList())).toEqual(['favorites_only', 'sort', 'page', 'per_page'])
    expect(lastList().query.get('favorites_only')).toBe('true')

    fireEvent.click(screen.getByTestId('filter-clear'))
    await waitFor(() => expect(tiles().length).toBeGreaterThan(2))
    expect(keys(lastList())).toEqual(['sort', 'page', 'per_page'])
  })

  it('reads its filters from the address, and the video gallery always asks for videos', async () => {
    serveLibrary(60, [5])
    await openGallery('/videos?min_height=720&sort=oldest')
    expect(keys(lastList())).toEqual(['media_type', 'min_height', 'sort', 'page', 'per_page'])
    expect(lastList().query.get('media_type')).toBe('video')
    expect(screen.queryByTestId('filter-media-type')).toBeNull()
  })

  it('opens the lightbox, steps with the arrow keys, sets a favourite the tile shows and a rating', async () => {
    serveLibrary(60)
    await openGallery()
    fireEvent.click(tiles()[1])
    const lightbox = await screen.findByTestId('media-lightbox')
    expect(within(lightbox).getByTestId('lightbox-image').getAttribute('src')).toBe(
      `/api/images/59/file?directory_id=1&library_id=${LIBRARY}&file_hash=hash59`,
    )
    expect(screen.getByTestId('lightbox-position').textContent).toBe('2 / 60')

    fireEvent.keyDown(window, { key: 'ArrowRight' })
    expect(screen.getByTestId('lightbox-title').textContent).toBe('photo-58.png')
    fireEvent.keyDown(window, { key: 'ArrowLeft' })
    fireEvent.keyDown(window, { key: 'ArrowLeft' })
    expect(screen.getByTestId('lightbox-title').textContent).toBe('photo-60.png')
    fireEvent.keyDown(window, { key: 'ArrowLeft' })
    expect(screen.getByTestId('lightbox-position').textContent).toBe('1 / 60')

    fireEvent.click(screen.getByTestId('lightbox-favorite'))
    await waitFor(() => expect(screen.getByTestId('lightbox-favorite').getAttribute('aria-pressed')).toBe('true'))
    const favourite = fakeServer().requestsTo('POST', '/api/images/60/favorite')
    expect(favourite).toHaveLength(1)
    expect(favourite[0].query.toString()).toBe(`directory_id=1&library_id=${LIBRARY}`)

    fireEvent.click(screen.getByTestId('lightbox-rating-r'))
    await waitFor(() => expect(screen.getByTestId('lightbox-rating-r').getAttribute('aria-pressed')).toBe('true'))
    expect(fakeServer().requestsTo('PATCH', '/api/images/60/rating')[0].query.get('rating')).toBe('r')

    fireEvent.keyDown(window, { key: 'Escape' })
    expect(screen.queryByTestId('media-lightbox')).toBeNull()
    expect(tiles()[0].dataset.favorite).toBe('true')
    expect(within(tiles()[0]).getByTestId('tile-favorite')).toBeTruthy()
  })

  it('plays a video in the lightbox', async () => {
    serveLibrary(10, [10])
    await openGallery()
    expect(within(tiles()[0]).getByTestId('tile-video').textContent).toBe('▶ 0:03')
    fireEvent.click(tiles()[0])
    const video = await screen.findByTestId('lightbox-video')
    expect(video.getAttribute('src')).toContain('/api/images/10/file?')
    expect(video.hasAttribute('controls')).toBe(true)
  })

  it("says why a file deleted on disk cannot be shown, in the server's words", async () => {
    serveLibrary(10)
    fakeServer().answer({ 'GET /api/images/9/file': () => jsonAnswer(404, { detail: 'File not found on disk' }) })
    await openGallery()
    fireEvent.click(tiles()[1])
    fireEvent.error(await screen.findByTestId('lightbox-image'))
    expect((await screen.findByTestId('lightbox-error-reason')).textContent).toBe('File not found on disk')
    expect(screen.getByTestId('lightbox-download').getAttribute('href')).toContain('/api/images/9/file?')
    // Outside the desktop window there is no folder to show.
    expect(screen.queryByTestId('lightbox-show-in-folder')).toBeNull()
    expect(screen.queryByTestId('lightbox-image')).toBeNull()
    const probe = fakeServer().requestsTo('GET', '/api/images/9/file')
    expect(probe).toHaveLength(1)
    expect(probe[0].headers.range).toBe('bytes=0-0')
  })

  it('says an empty file is empty rather than showing the refused range', async () => {
    serveLibrary(10)
    fakeServer().answer({
      'GET /api/images/9/file': () =>
        new Response(null, { status: 416, headers: { 'Content-Range': 'bytes */0', 'Accept-Ranges': 'bytes' } }),
    })
    await openGallery()
    fireEvent.click(tiles()[1])
    fireEvent.error(await screen.findByTestId('lightbox-image'))
    expect((await screen.findByTestId('lightbox-error-reason')).textContent).toBe('This file is empty')
  })

  it('shows a TIFF picture as its preview with a note, and in the window the folder that holds the file', async () => {
    const items = serveLibrary(10)
    items[1] = { ...record(9, 'scan.tif'), file_path: '/pictures/scan.tif' }
    const showInFolder = vi.fn(async () => null)
    renderPage('/', { showInFolder })
    await waitFor(() => expect(tiles().length).toBeGreaterThan(0), { timeout: 5_000 })
    fireEvent.click(tiles()[1])
    const preview = await screen.findByTestId('lightbox-preview-image')
    expect(preview.getAttribute('src')).toBe(items[1].thumbnail_url)
    expect(screen.queryByTestId('lightbox-image')).toBeNull()
    expect(screen.getByTestId('lightbox-preview-note').textContent).toBe(TIFF_NOTE)
    fireEvent.click(screen.getByTestId('lightbox-show-in-folder'))
    expect(showInFolder).toHaveBeenCalledWith('/pictures/scan.tif')
  })

  it('goes round the tiles by keyboard: arrows, rows, Home and End; Enter opens and Escape gives the tile back', async () => {
    serveLibrary(60)
    await openGallery()
    const grid = screen.getByRole('grid')
    const stops = () => tiles().filter((tile) => tile.tabIndex === 0)
    // One Tab stop: the first tile.
    expect(stops().map((tile) => tile.dataset.id)).toEqual(['60'])
    act(() => stops()[0].focus())
    const press = (key: string, options: object = {}) => fireEvent.keyDown(document.activeElement!, { key, ...options })
    const focused = () => (document.activeElement as HTMLElement).dataset.id
    press('ArrowRight')
    await waitFor(() => expect(focused()).toBe('59'))
    // Five columns: down one row.
    press('ArrowDown')
    await waitFor(() => expect(focused()).toBe('54'))
    press('End')
    await waitFor(() => expect(focused()).toBe('51'))
    press('Home')
    await waitFor(() => expect(focused()).toBe('55'))
    press('ArrowUp')
    await waitFor(() => expect(focused()).toBe('60'))
    press('ArrowRight')
    await waitFor(() => expect(focused()).toBe('59'))
    expect(stops().map((tile) => tile.dataset.id)).toEqual(['59'])
    expect(grid.querySelectorAll('[role="row"]').length).toBeGreaterThan(0)

    fireEvent.click(document.activeElement!)
    const lightbox = await screen.findByTestId('media-lightbox')
    expect(lightbox.getAttribute('aria-modal')).toBe('true')
    await waitFor(() => expect(lightbox.contains(document.activeElement)).toBe(true))
    // The grid under it is out of reach, and no tile has a tooltip to show over it.
    expect(screen.getByTestId('gallery').querySelector('.gallery-main')!.hasAttribute('inert')).toBe(true)
    expect(tiles().every((tile) => !tile.hasAttribute('title'))).toBe(true)
    fireEvent.keyDown(window, { key: 'ArrowRight' })
    expect(screen.getByTestId('lightbox-title').textContent).toBe('photo-58.png')
    fireEvent.keyDown(window, { key: 'Escape' })
    await waitFor(() => expect(screen.queryByTestId('media-lightbox')).toBeNull())
    await waitFor(() => expect(focused()).toBe('58'))
    expect(tiles()[0].getAttribute('title')).toBe('photo-60.png')
  })

  it('offers a skip link as the first Tab stop, which hands the keyboard to the grid', async () => {
    serveLibrary(60)
    await openGallery()
    // The link is offered once the grid has tiles, in a render after theirs.
    const link = await screen.findByTestId('skip-to-grid')
    const stops = [...document.querySelectorAll<HTMLElement>('a[href], button, input, select, textarea, [tabindex]')].filter(
      (element) => element.tabIndex >= 0 && !(element as HTMLButtonElement).disabled,
    )
    expect(stops[0]).toBe(link)
    expect(link.textContent).toBe(SKIP_TO_GRID)
    fireEvent.click(link)
    expect((document.activeElement as HTMLElement).dataset.id).toBe('60')
    expect(screen.getByRole('grid').contains(document.activeElement)).toBe(true)
    // Not while the lightbox covers the grid.
    fireEvent.click(document.activeElement!)
    await screen.findByTestId('media-lightbox')
    await waitFor(() => expect(screen.queryByTestId('skip-to-grid')).toBeNull())
  })

  it('keeps the open item in the address: Back closes it, and the address opens the same item', async () => {
    serveLibrary(60)
    const { router } = await openGallery('/?sort=oldest')
    fireEvent.click(tiles()[2])
    await screen.findByTestId('media-lightbox')
    expect(router.state.location.search).toBe(`?sort=oldest&item=${LIBRARY}%2F1%2F58&at=2`)
    fireEvent.keyDown(window, { key: 'ArrowRight' })
    expect(router.state.location.search).toBe(`?sort=oldest&item=${LIBRARY}%2F1%2F57&at=3`)
    await act(() => router.navigate(-1))
    await waitFor(() => expect(screen.queryByTestId('media-lightbox')).toBeNull())
    expect(router.state.location.search).toBe('?sort=oldest')
    cleanup()

    // A link to an item whose place in the list has changed still shows that item.
    renderPage(`/?item=${LIBRARY}%2F1%2F40&at=0`)
    await waitFor(() => expect(screen.getByTestId('lightbox-title').textContent).toBe('photo-40.png'), { timeout: 5_000 })
    fireEvent.keyDown(window, { key: 'Escape' })
    await waitFor(() => expect(screen.queryByTestId('media-lightbox')).toBeNull())
  })

  it('closes the lightbox when a family-mode lock hides its item, and keeps it open on an item still shown', async () => {
    const items = serveLibrary(10)
    await openGallery()
    fireEvent.click(tiles()[0])
    await waitFor(() => expect(screen.getByTestId('lightbox-title').textContent).toBe('photo-10.png'))
    const detailRequests = () => fakeServer().requestsTo('GET', '/api/images/10').length

    // Still served after the lock: the lightbox stays.
    const before = detailRequests()
    act(() => FakeEventSource.emit('family_mode', { is_locked: true }))
    await waitFor(() => expect(detailRequests()).toBe(before + 1))
    act(() => FakeEventSource.emit('family_mode', { is_locked: false }))
    expect(screen.getByTestId('media-lightbox')).toBeTruthy()

    // Its folder hidden: the server no longer serves it, and the lightbox closes.
    items.splice(0, 1)
    act(() => FakeEventSource.emit('family_mode', { is_locked: true }))
    await waitFor(() => expect(screen.queryByTestId('media-lightbox')).toBeNull())
    await waitFor(() => expect(tiles()[0].dataset.filename).toBe('photo-9.png'))
  })

  it('steps with the arrows only while the player does not have the keyboard', async () => {
    serveLibrary(10, [10])
    await openGallery()
    fireEvent.click(tiles()[0])
    const video = await screen.findByTestId('lightbox-video')
    act(() => video.focus())
    const player = video as HTMLVideoElement
    const play = vi.spyOn(player, 'play').mockResolvedValue(undefined)
    fireEvent.keyDown(video, { key: 'ArrowRight' })
    expect(player.currentTime).toBe(5)
    fireEvent.keyDown(video, { key: ' ' })
    expect(play).toHaveBeenCalledTimes(1)
    expect(screen.getByTestId('lightbox-position').textContent).toBe('1 / 10')
    act(() => screen.getByTestId('media-lightbox').focus())
    fireEvent.keyDown(screen.getByTestId('media-lightbox'), { key: 'ArrowRight' })
    expect(screen.getByTestId('lightbox-position').textContent).toBe('2 / 10')
  })

  it('keeps the open item\'s length and folder when new imports push it along the list', async () => {
    const items = serveLibrary(5, [5])
    await openGallery()
    fireEvent.click(tiles()[0])
    await waitFor(() => expect(screen.getByTestId('lightbox-title').textContent).toBe('clip-5.mp4'))
    const facts = () => [...screen.getByTestId('lightbox-position').parentElement!.children].map((fact) => fact.textContent)
    expect(facts()).toEqual(['1 / 5', '640 × 480', '0:03', '1005 bytes', 'pictures'])

    items.unshift(record(7), record(6))
    act(() => {
      FakeEventSource.emit('image_added', { image_id: 7, directory_id: 1, library_id: LIBRARY, filename: 'photo-7.png', thumbnail: '/t/7' })
      FakeEventSource.emit('image_added', { image_id: 6, directory_id: 1, library_id: LIBRARY, filename: 'photo-6.png', thumbnail: '/t/6' })
    })
    await waitFor(() => expect(screen.getByTestId('gallery-count').textContent).toBe('7 items'))
    expect(screen.getByTestId('lightbox-title').textContent).toBe('clip-5.mp4')
    await waitFor(() => expect(facts()).toEqual(['1 / 7', '640 × 480', '0:03', '1005 bytes', 'pictures']))
  })

  it('merges new imports and replaces the list after a scan, without a reload', async () => {
    const items = serveLibrary(20)
    await openGallery()
    const before = listRequests().length
    items.unshift(record(21))
    act(() => {
      const added = { image_id: 21, directory_id: 1, library_id: LIBRARY, filename: 'photo-21.png', thumbnail: '/t/21' }
      for (let i = 0; i < 10; i++) FakeEventSource.emit('image_added', added)
    })
    await waitFor(() => expect(tiles()[0].dataset.filename).toBe('photo-21.png'))
    expect(listRequests().length).toBe(before + 1)
    expect(screen.getByTestId('gallery-count').textContent).toBe('21 items')

    items.splice(0, 5)
    const scanned = { task_type: 'scan_directory', status: 'completed', task_id: 1, directory_id: 1, library_id: LIBRARY }
    act(() => FakeEventSource.emit('task_completed', scanned))
    await waitFor(() => expect(screen.getByTestId('gallery-count').textContent).toBe('16 items'))
  })

  // The list read before the user went elsewhere is less than a minute old, so the gallery would show it as it
  // was without asking again; the changes announced meanwhile must not be lost.
  it.each([
    ['a scan of a new folder finished', ['image_added', 'task_completed']],
    ['a file was imported on its own (the watcher)', ['image_added']],
  ])('shows what changed while another view was open: %s', async (_story, announced) => {
    const items = serveLibrary(3)
    const { router } = await openGallery()
    await act(() => router.navigate('/music'))
    await waitFor(() => expect(screen.queryByTestId('gallery')).toBeNull())

    items.unshift(record(4))
    act(() => {
      if (announced.includes('image_added'))
        FakeEventSource.emit('image_added', { image_id: 4, directory_id: 1, library_id: LIBRARY, filename: 'photo-4.png', thumbnail: '/t/4' })
      if (announced.includes('task_completed'))
        FakeEventSource.emit('task_completed', { task_type: 'scan_directory', status: 'completed', task_id: 1, directory_id: 1, library_id: LIBRARY })
    })
    await act(() => router.navigate('/'))
    await waitFor(() => expect(screen.getByTestId('gallery-count').textContent).toBe('4 items'))
    await waitFor(() => expect(tiles()[0].dataset.filename).toBe('photo-4.png'))
  })

  it('drops a removed tile and shows a new name at once, then asks for the list again', async () => {
    const items = serveLibrary(20)
    await openGallery()
    const before = listRequests().length
    const ids = () => tiles().map((tile) => Number(tile.dataset.id))
    expect(ids()).toContain(19)
    // What the page showed when it asked for the list again: the changes were on screen already.
    const shownBeforeAsking: { ids: number[]; count: string | null }[] = []
    onListRequest = () =>
      shownBeforeAsking.push({ ids: ids(), count: screen.getByTestId('gallery-count').textContent })

    items.splice(1, 1)
    items[0].original_filename = 'b.jpg'
    act(() => {
      FakeEventSource.emit('image_removed', { directory_id: 1, image_id: 19, library_id: LIBRARY })
      const renamed = { directory_id: 1, filename: 'b.jpg', image_id: 20, library_id: LIBRARY }
      FakeEventSource.emit('image_renamed', renamed)
      // Not this gallery's item: the same id in another directory.
      FakeEventSource.emit('image_removed', { directory_id: 2, image_id: 18, library_id: LIBRARY })
      // A type the page does not know.
      FakeEventSource.emit('image_retouched', { directory_id: 1, image_id: 17, library_id: LIBRARY })
    })
    // Shown before the list is asked again.
    await waitFor(() => expect(ids()).not.toContain(19))
    expect(tiles()[0].dataset.filename).toBe('b.jpg')
    expect(ids()).toEqual(expect.arrayContaining([18, 17]))

    await waitFor(() => expect(listRequests().length).toBe(before + 1))
    expect(shownBeforeAsking).toHaveLength(1)
    expect(shownBeforeAsking[0].ids).not.toContain(19)
    expect(shownBeforeAsking[0].ids).toEqual(expect.arrayContaining([20, 18, 17]))
    expect(shownBeforeAsking[0].count).toBe('19 items')
    await waitFor(() => expect(tiles()).toHaveLength(19))
    expect(ids().slice(0, 3)).toEqual([20, 18, 17])
    expect(screen.getByTestId('gallery-count').textContent).toBe('19 items')
  })

  it('shows the server detail of a failed list in a toast', async () => {
    fakeServer().answer({ 'GET /api/images': () => jsonAnswer(404, { detail: "Library 'x' not found or not mounted" }) })
    renderPage('/?library_id=x')
    expect((await screen.findByTestId('toast', {}, { timeout: 15_000 })).textContent).toBe(
      "Library 'x' not found or not mounted",
    )
  })
})
