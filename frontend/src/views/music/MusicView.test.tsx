import { QueryClientProvider } from '@tanstack/react-query'
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { createMemoryRouter, RouterProvider } from 'react-router'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createQueryClient } from '../../api/queryClient'
import { ToastProvider } from '../../components/Toasts'
import { FakeEventSource, fakeServer } from '../../testing/fakeServer'
import { giveGridAViewport } from '../../testing/renderPage'
import MusicView from './MusicView'
import { album, collection, fakeMusicLibrary, LIBRARY, track } from './musicFake'
import { PlayerContext, type PlayerControls } from './player/context'
import { TRACK_ROW_HEIGHT } from './TrackList'

function renderMusic(path = '/music') {
  const player: PlayerControls = { playFrom: vi.fn(), playNext: vi.fn(), enqueue: vi.fn(), current: null, queue: [] }
  const router = createMemoryRouter(
    [
      { path: '/music', element: <MusicView /> },
      { path: '/settings/directories', element: <h1>Directories</h1> },
    ],
    { initialEntries: [path] },
  )
  render(
    <QueryClientProvider client={createQueryClient()}>
      <ToastProvider>
        <PlayerContext.Provider value={player}>
          <RouterProvider router={router} />
        </PlayerContext.Provider>
      </ToastProvider>
    </QueryClientProvider>,
  )
  return { player, router }
}

const pagesAsked = () => fakeServer().requestsTo('GET', '/api/music/tracks').map((request) => Number(request.query.get('page')))
// The rows of the track list (an open album's rows are others).
const listRows = () => within(screen.getByTestId('music-track-scroller')).queryAllByTestId('track-row')
const rowIds = () => listRows().map((row) => Number(row.dataset.trackId))
const rowOf = (id: number) =>
  waitFor(() => {
    const row = listRows().find((each) => each.dataset.trackId === String(id))
    expect(row).toBeDefined()
    return row!
  })
const albumRows = () => within(screen.getByTestId('album-view')).getAllByTestId('track-row')

function scrollToRow(row: number) {
  const scroller = screen.getByTestId('music-track-scroller')
  scroller.scrollTop = row * TRACK_ROW_HEIGHT
  fireEvent.scroll(scroller)
}

describe('the tracks', () => {
  it('are asked in pages of 200 with only the filters that are set', async () => {
    fakeMusicLibrary(3)
    renderMusic('/music?q=rain&favorites_only=true&artist=')
    expect((await screen.findByTestId('music-track-count')).textContent).toBe('')
    await waitFor(() => expect(screen.getByTestId('music-track-count').textContent).toBe('3 tracks'))
    expect(rowIds()).toEqual([1, 2, 3])
    const [request] = fakeServer().requestsTo('GET', '/api/music/tracks')
    expect([...request.query.entries()]).toEqual([
      ['q', 'rain'],
      ['favorites_only', 'true'],
      ['page', '1'],
      ['per_page', '200'],
    ])
    expect(screen.getByTestId('view-heading').textContent).toBe('Music')
    expect(within(await rowOf(2)).getByTestId('track-title').textContent).toBe('Track 2')
  })

  it('keep only the rows near the viewport in the DOM and ask only for their pages', async () => {
    const tracks = fakeMusicLibrary(100_000)
    const { player } = renderMusic()
    await waitFor(() => expect(screen.getByTestId('music-track-count').textContent).toBe('100,000 tracks'))
    await rowOf(1)
    expect(listRows().length).toBeLessThan(500)

    scrollToRow(50_000)
    await waitFor(() => expect(rowIds()).toContain(50_001))
    expect(listRows().length).toBeLessThan(500)
    expect(new Set(pagesAsked())).toEqual(new Set([1, 250, 251]))

    // A queue started far down takes the loaded rows from the start of that row's page on, and says where they start.
    fireEvent.click(await rowOf(50_011))
    const [source, queue, index] = vi.mocked(player.playFrom).mock.calls[0]
    expect(source).toEqual({ kind: 'tracks', filters: {}, total: 100_000, offset: 50_000 })
    expect(queue.map((each) => each.id)).toEqual(tracks.slice(50_000, 50_200).map((each) => each.id))
    expect(index).toBe(10)
  })

  it('play from the clicked row with the rows loaded from its page on, and offer the queue from the row menu', async () => {
    const tracks = fakeMusicLibrary(3)
    const { player } = renderMusic('/music?genre=Jazz')
    fireEvent.click(await rowOf(3))
    expect(player.playFrom).toHaveBeenCalledWith({ kind: 'tracks', filters: { genre: 'Jazz' }, total: 3, offset: 0 }, tracks, 2)

    const row = await rowOf(2)
    fireEvent.click(within(row).getByTestId('track-menu'))
    fireEvent.click(within(row).getByTestId('track-play-next'))
    expect(player.playNext).toHaveBeenCalledWith(tracks[1])
    fireEvent.click(within(row).getByTestId('track-menu'))
    fireEvent.click(within(row).getByTestId('track-enqueue'))
    expect(player.enqueue).toHaveBeenCalledWith([tracks[1]])
    // The menu's clicks play nothing.
    expect(player.playFrom).toHaveBeenCalledTimes(1)
  })

  it('show a favourite on every record of that track', async () => {
    fakeMusicLibrary(3)
    let albumAnswers = 0
    fakeServer().answer({
      'GET /api/music/albums/1': () => {
        albumAnswers++
        // Later reads hang: what shows is the cache's.
        return albumAnswers === 1 ? { album: album(1), tracks: [track(1), track(2)] } : new Promise(() => {})
      },
      'PATCH /api/music/tracks/2/favorite': (request) => ({ id: 2, is_favorite: (request.body as { is_favorite: boolean }).is_favorite }),
    })
    renderMusic()
    fireEvent.click(within(await rowOf(2)).getByTestId('track-album'))
    await screen.findByTestId('album-view')
    await waitFor(() => expect(albumRows()).toHaveLength(2))
    fireEvent.click(screen.getByTestId('music-back'))

    fireEvent.click(within(await rowOf(2)).getByTestId('track-favorite'))
    await waitFor(() => expect(within(listRows()[1]).getByTestId('track-favorite').getAttribute('aria-pressed')).toBe('true'))
    const [patch] = fakeServer().requestsTo('PATCH', '/api/music/tracks/2/favorite')
    expect(patch.body).toEqual({ is_favorite: true })
    expect(patch.query.get('library_id')).toBe(LIBRARY)

    fireEvent.click(within(await rowOf(1)).getByTestId('track-album'))
    await screen.findByTestId('album-view')
    const hearts = albumRows().map((row) => within(row).getByTestId('track-favorite').getAttribute('aria-pressed'))
    expect(hearts).toEqual(['false', 'true'])
  })

  it('refresh in place on a change of the music index or a finished scan, keeping the place', async () => {
    fakeMusicLibrary(2_000)
    renderMusic()
    await rowOf(1)
    scrollToRow(900)
    await waitFor(() => expect(rowIds()).toContain(901))
    const scroller = screen.getByTestId('music-track-scroller')
    const before = pagesAsked().length
    const facetsBefore = fakeServer().requestsTo('GET', '/api/music/facets').length

    act(() => FakeEventSource.emit('music_updated', { library_id: LIBRARY }))
    await waitFor(() => expect(pagesAsked().length).toBeGreaterThan(before))
    expect(pagesAsked().slice(before).every((page) => page === 5)).toBe(true)
    await waitFor(() => expect(fakeServer().requestsTo('GET', '/api/music/facets').length).toBeGreaterThan(facetsBefore))
    expect(scroller.scrollTop).toBe(900 * TRACK_ROW_HEIGHT)
    expect(rowIds()).toContain(901)

    const afterUpdate = pagesAsked().length
    act(() =>
      FakeEventSource.emit('task_completed', { directory_id: 1, library_id: LIBRARY, status: 'completed', task_id: 4, task_type: 'scan_directory' }),
    )
    await waitFor(() => expect(pagesAsked().length).toBeGreaterThan(afterUpdate))
  })

  it('are where they were left when an album opened from them closes', async () => {
    fakeMusicLibrary(2_000)
    fakeServer().answer({ 'GET /api/music/albums/1': () => ({ album: album(1), tracks: [track(1)] }) })
    const { router } = renderMusic()
    await rowOf(1)
    scrollToRow(900)
    const row = await rowOf(901)
    fireEvent.click(within(row).getByTestId('track-album'))
    await screen.findByTestId('album-view')
    expect(screen.getByTestId('music-track-scroller').closest('[hidden]')).not.toBeNull()
    fireEvent.click(screen.getByTestId('music-back'))
    await waitFor(() => expect(screen.queryByTestId('album-view')).toBeNull())
    expect(router.state.location.search).toBe('')
    expect(screen.getByTestId('music-track-scroller').closest('[hidden]')).toBeNull()
    expect(screen.getByTestId('music-track-scroller').scrollTop).toBe(900 * TRACK_ROW_HEIGHT)
    expect(rowIds()).toContain(901)
  })

  it('say there is no music yet, with the way to the folders', async () => {
    renderMusic()
    const empty = await screen.findByTestId('music-empty')
    expect(empty.textContent).toContain('No music yet')
    fireEvent.click(within(empty).getByRole('link', { name: 'Settings › Directories' }))
    expect((await screen.findByRole('heading', { name: 'Directories' })).textContent).toBe('Directories')
  })

  it('say when no track matches the filters', async () => {
    renderMusic('/music?q=zzz')
    expect((await screen.findByTestId('music-no-match')).textContent).toBe('No tracks match these filters.')
    expect(screen.queryByTestId('music-empty')).toBeNull()
  })
})

describe('the filters', () => {
  it('are filled from the facets, years newest first, and set the address and the request', async () => {
    fakeMusicLibrary(3)
    fakeServer().answer({
      'GET /api/music/facets': () => ({
        albums: ['Blue'],
        artists: ['Miles', 'Nina'],
        folders: [{ id: 4, name: 'Jazz folder' }],
        genres: ['Jazz'],
        years: [1959, 1965, 1961],
      }),
    })
    const { router } = renderMusic()
    const years = await screen.findByTestId('music-filter-year')
    await waitFor(() => expect(within(years).getAllByRole('option').map((option) => option.textContent)).toEqual(['Any year', '1965', '1961', '1959']))

    fireEvent.change(screen.getByTestId('music-filter-artist'), { target: { value: 'Nina' } })
    fireEvent.change(screen.getByTestId('music-filter-folder'), { target: { value: '4' } })
    fireEvent.click(screen.getByTestId('music-filter-favorites'))
    await waitFor(() => expect(router.state.location.search).toBe('?artist=Nina&directory_id=4&favorites_only=true'))
    await waitFor(() => {
      const last = fakeServer().requestsTo('GET', '/api/music/tracks').at(-1)!
      expect([...last.query.keys()]).toEqual(['artist', 'directory_id', 'favorites_only', 'page', 'per_page'])
    })

    fireEvent.click(screen.getByTestId('music-filter-clear'))
    await waitFor(() => expect(router.state.location.search).toBe(''))
  })

  it('offer the library only when more than one is mounted', async () => {
    fakeMusicLibrary(1)
    const libraries = [
      { uuid: 'lib-a', name: 'Home', is_primary: true, mounted: true },
      { uuid: 'lib-b', name: 'Archive', is_primary: false, mounted: false },
    ]
    fakeServer().answer({ 'GET /api/libraries': () => ({ libraries }) })
    renderMusic()
    await rowOf(1)
    await waitFor(() => expect(fakeServer().requestsTo('GET', '/api/libraries')).toHaveLength(1))
    expect(screen.queryByTestId('music-filter-library')).toBeNull()
  })

  it('ask the chosen library', async () => {
    fakeMusicLibrary(1)
    fakeServer().answer({
      'GET /api/libraries': () => ({
        libraries: [
          { uuid: 'lib-a', name: 'Home', is_primary: true, mounted: true },
          { uuid: 'lib-b', name: 'Archive', is_primary: false, mounted: true },
        ],
      }),
    })
    const { router } = renderMusic('/music?genre=Jazz&q=x')
    fireEvent.change(await screen.findByTestId('music-filter-library'), { target: { value: 'lib-b' } })
    await waitFor(() => expect(router.state.location.search).toBe('?library_id=lib-b&q=x'))
    await waitFor(() => expect(fakeServer().requestsTo('GET', '/api/music/tracks').at(-1)!.query.get('library_id')).toBe('lib-b'))
    expect(fakeServer().requestsTo('GET', '/api/music/facets').at(-1)!.query.get('library_id')).toBe('lib-b')
  })

  it('ask the chosen library’s collections', async () => {
    fakeServer().answer({
      'GET /api/libraries': () => ({
        libraries: [
          { uuid: 'lib-a', name: 'Home', is_primary: true, mounted: true },
          { uuid: 'lib-b', name: 'Archive', is_primary: false, mounted: true },
        ],
      }),
    })
    const { router } = renderMusic('/music?tab=collections')
    fireEvent.change(await screen.findByTestId('music-filter-library'), { target: { value: 'lib-b' } })
    await waitFor(() => expect(router.state.location.search).toBe('?tab=collections&library_id=lib-b'))
    await waitFor(() => expect(fakeServer().requestsTo('GET', '/api/music/collections').at(-1)!.query.get('library_id')).toBe('lib-b'))
    expect(screen.queryByTestId('music-filter-genre')).toBeNull()
  })
})

describe('the albums', () => {
  let restoreLayout: () => void
  beforeEach(() => {
    restoreLayout = giveGridAViewport(1000, 600)
  })
  afterEach(() => restoreLayout())

  it('show their covers (a placeholder without one) and open an album with its discs', async () => {
    fakeMusicLibrary(0, [album(1, { display_title: 'Kind of Blue' }), album(2, { artwork_url: null })])
    const tracks = [track(11, { disc_number: 1 }), track(12, { disc_number: 2, track_number: 1 })]
    fakeServer().answer({ 'GET /api/music/albums/1': () => ({ album: album(1, { display_title: 'Kind of Blue' }), tracks }) })
    const { router, player } = renderMusic('/music?tab=albums')
    const tiles = await screen.findAllByTestId('album-tile')
    expect(tiles.map((tile) => within(tile).getByTestId('album-title').textContent)).toEqual(['Kind of Blue', 'Album 2'])
    expect(within(tiles[0]).getByTestId('music-cover').getAttribute('src')).toBe(`/api/music/tracks/1/artwork?library_id=${LIBRARY}&v=abc`)
    expect(within(tiles[1]).getByTestId('music-cover-empty')).toBeTruthy()
    expect(screen.getByTestId('music-album-count').textContent).toBe('2 albums')
    expect(fakeServer().requestsTo('GET', '/api/music/albums')[0].query.get('per_page')).toBe('200')

    fireEvent.click(tiles[0])
    expect((await screen.findByTestId('album-view-title')).textContent).toBe('Kind of Blue')
    expect(router.state.location.search).toBe('?tab=albums&album_id=1')
    expect(screen.getAllByTestId('disc-heading').map((heading) => heading.textContent)).toEqual(['Disc 1', 'Disc 2'])
    fireEvent.click(screen.getByTestId('album-play'))
    expect(player.playFrom).toHaveBeenCalledWith({ kind: 'album', id: 1, libraryId: undefined }, tracks, 0)
    fireEvent.click(within(albumRows()[1]).getByTestId('track-play'))
    expect(player.playFrom).toHaveBeenLastCalledWith({ kind: 'album', id: 1, libraryId: undefined }, tracks, 1)

    // Back goes where the album was opened from.
    fireEvent.click(screen.getByTestId('music-back'))
    await waitFor(() => expect(router.state.location.search).toBe('?tab=albums'))
    expect(await screen.findAllByTestId('album-tile')).toHaveLength(2)
  })

  it('play an album from its tile’s menu', async () => {
    fakeMusicLibrary(0, [album(1), album(2)])
    const tracks = [track(21), track(22)]
    fakeServer().answer({ 'GET /api/music/albums/2': () => ({ album: album(2), tracks }) })
    const { player, router } = renderMusic('/music?tab=albums')
    await screen.findAllByTestId('album-tile')
    fireEvent.click(screen.getAllByTestId('album-menu')[1])
    fireEvent.click(await screen.findByTestId('album-menu-play'))
    await waitFor(() => expect(player.playFrom).toHaveBeenCalledWith({ kind: 'album', id: 2, libraryId: undefined }, tracks, 0))
    // Playing does not open the album.
    expect(router.state.location.search).toBe('?tab=albums')
  })

  it('put an album into a collection', async () => {
    fakeServer().answer({
      'GET /api/music/albums/1': () => ({ album: album(1), tracks: [track(11)] }),
      'GET /api/music/collections': () => ({ collections: [collection(3)] }),
      'POST /api/music/collections/3/items': () => ({ collection: collection(3, { item_count: 1 }) }),
    })
    renderMusic('/music?tab=albums&album_id=1')
    fireEvent.click(await screen.findByTestId('album-add-to-collection'))
    fireEvent.click(await screen.findByTestId('music-picker-collection'))
    expect((await screen.findByTestId('toast')).textContent).toBe('Added Album 1 to Mix 3')
    expect(fakeServer().requestsTo('POST', '/api/music/collections/3/items')[0].body).toEqual({ item_type: 'album', item_id: 1 })
    expect(screen.queryByTestId('music-add-to-collection')).toBeNull()
  })
})

describe('the collections', () => {
  it('are made, opened, played, emptied and deleted', async () => {
    let collections = [collection(3, { name: 'Road', description: 'Long drives', item_count: 2 })]
    const albumTracks = [track(21), track(22)]
    fakeServer().answer({
      'GET /api/music/collections': () => ({ collections }),
      'POST /api/music/collections': (request) => {
        const made = collection(4, request.body as { name: string })
        collections = [made, ...collections]
        return { collection: made }
      },
      'GET /api/music/collections/3': () => ({ collection: collections.at(-1), albums: [album(2)], tracks: [track(5)] }),
      'GET /api/music/albums/2': () => ({ album: album(2), tracks: albumTracks }),
      'DELETE /api/music/collections/3/items': () => ({ collection: collections.at(-1) }),
      'DELETE /api/music/collections/3': () => {
        collections = collections.filter((each) => each.id !== 3)
        return { deleted: true }
      },
    })
    const { router, player } = renderMusic('/music?tab=collections')
    const card = await screen.findByTestId('music-collection-card')
    expect(card.textContent).toContain('Road')
    expect(card.textContent).toContain('Long drives')
    expect(card.textContent).toContain('2 items')

    fireEvent.click(screen.getByTestId('music-collection-new'))
    fireEvent.change(await screen.findByTestId('collection-name'), { target: { value: '  Night  ' } })
    fireEvent.click(screen.getByTestId('collection-dialog-submit'))
    await waitFor(() => expect(screen.getAllByTestId('music-collection-card')).toHaveLength(2))
    expect(fakeServer().requestsTo('POST', '/api/music/collections')[0].body).toEqual({ name: 'Night', description: null })

    fireEvent.click(within(screen.getAllByTestId('music-collection-card')[1]).getByTestId('music-collection-open'))
    expect((await screen.findByTestId('music-collection-title')).textContent).toBe('Road')
    expect(router.state.location.search).toBe('?tab=collections&collection_id=3')

    fireEvent.click(screen.getByTestId('music-collection-play'))
    await waitFor(() => expect(player.playFrom).toHaveBeenCalledWith({ kind: 'collection', id: 3, libraryId: undefined }, [...albumTracks, track(5)], 0))

    const row = screen.getByTestId('track-row')
    fireEvent.click(within(row).getByTestId('track-menu'))
    fireEvent.click(within(row).getByTestId('music-collection-remove-track'))
    await waitFor(() => expect(fakeServer().requestsTo('DELETE', '/api/music/collections/3/items')).toHaveLength(1))
    expect(fakeServer().requestsTo('DELETE', '/api/music/collections/3/items')[0].body).toEqual({ item_type: 'track', item_id: 5 })
    fireEvent.click(screen.getByTestId('music-collection-remove-album'))
    await waitFor(() => expect(fakeServer().requestsTo('DELETE', '/api/music/collections/3/items')).toHaveLength(2))
    expect(fakeServer().requestsTo('DELETE', '/api/music/collections/3/items')[1].body).toEqual({ item_type: 'album', item_id: 2 })

    fireEvent.click(screen.getByTestId('music-collection-delete'))
    fireEvent.click(within(await screen.findByTestId('music-collection-delete-dialog')).getByTestId('dialog-confirm'))
    await waitFor(() => expect(router.state.location.search).toBe('?tab=collections'))
    await waitFor(() => expect(screen.getAllByTestId('music-collection-card')).toHaveLength(1))
    expect(fakeServer().requestsTo('DELETE', '/api/music/collections/3')).toHaveLength(1)
  })

  it('take a track from the row menu, into a new collection too', async () => {
    fakeMusicLibrary(2)
    fakeServer().answer({
      'POST /api/music/collections': () => ({ collection: collection(8, { name: 'Fresh' }) }),
      'POST /api/music/collections/8/items': () => ({ collection: collection(8, { name: 'Fresh', item_count: 1 }) }),
    })
    renderMusic()
    const row = await rowOf(2)
    fireEvent.click(within(row).getByTestId('track-menu'))
    fireEvent.click(within(row).getByTestId('track-add-to-collection'))
    fireEvent.click(await screen.findByTestId('music-picker-new'))
    fireEvent.change(await screen.findByTestId('collection-name'), { target: { value: 'Fresh' } })
    fireEvent.click(screen.getByTestId('collection-dialog-submit'))
    expect((await screen.findByTestId('toast')).textContent).toBe('Added Track 2 to Fresh')
    expect(fakeServer().requestsTo('POST', '/api/music/collections/8/items')[0].body).toEqual({ item_type: 'track', item_id: 2 })
  })

  it('show the server’s reason when a change is refused', async () => {
    fakeServer().answer({
      'GET /api/music/collections': () => ({ collections: [collection(3)] }),
      'DELETE /api/music/collections/3': () => new Response(JSON.stringify({ detail: 'Music collection not found' }), { status: 404 }),
    })
    renderMusic('/music?tab=collections')
    fireEvent.click(await screen.findByTestId('music-collection-menu'))
    fireEvent.click(screen.getByTestId('music-collection-delete'))
    fireEvent.click(within(await screen.findByTestId('music-collection-delete-dialog')).getByTestId('dialog-confirm'))
    expect((await screen.findByTestId('toast')).textContent).toBe('Music collection not found')
  })
})
