import { act, fireEvent, screen, waitFor } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import type { FolderRecord } from '../../api/folders'
import { FakeEventSource, fakeServer, jsonAnswer } from '../../testing/fakeServer'
import { renderPage } from '../../testing/renderPage'

function folder(index: number, count = 2): FolderRecord {
  return {
    name: `Trip ${index}`,
    path: `/srv/photos/Trip ${index}`,
    count,
    thumbnail_url: `/api/images/${index}/thumbnail?directory_id=1&library_id=lib&file_hash=h${index}`,
    width: 400,
    height: 300,
  }
}

const UNFILED: FolderRecord = { name: 'Unfiled', path: null, count: 5, thumbnail_url: null, width: null, height: null }

// The folders route's paging over `list`.
function serveFolders(list: FolderRecord[]) {
  fakeServer().answer({
    'GET /api/images/folders': ({ query }) => {
      const page = Number(query.get('page') ?? 1)
      const perPage = Number(query.get('per_page') ?? 50)
      return { folders: list.slice((page - 1) * perPage, page * perPage), page, per_page: perPage, total: list.length }
    },
  })
}

const cards = () => screen.queryAllByTestId('folder')

describe('the folders view', () => {
  it('lists the folders with their counts and covers, and opens one as a filter of the gallery', async () => {
    serveFolders([folder(1, 12), folder(2, 1_250), UNFILED])
    const { router } = renderPage('/folders')
    await waitFor(() => expect(cards()).toHaveLength(3), { timeout: 5_000 })
    expect(screen.getByTestId('view-heading').textContent).toBe('Folders')
    expect(screen.getByTestId('folders-count').textContent).toBe('3 folders')
    expect(cards().map((card) => card.textContent)).toEqual(['Trip 112 items', 'Trip 21,250 items', 'Unfiled5 items'])
    const covers = screen.getAllByTestId('folder-cover') as HTMLImageElement[]
    expect(covers.map((cover) => new URL(cover.src).pathname)).toEqual([
      '/api/images/1/thumbnail',
      '/api/images/2/thumbnail',
    ])

    fireEvent.click(cards()[1])
    await waitFor(() => expect(router.state.location.pathname).toBe('/'), { timeout: 5_000 })
    expect(new URLSearchParams(router.state.location.search).get('import_source')).toBe('/srv/photos/Trip 2')
    await screen.findByTestId('filter-folder', {}, { timeout: 5_000 })

    await act(() => router.navigate('/folders'))
    fireEvent.click((await screen.findAllByTestId('folder'))[2])
    const source = () => new URLSearchParams(router.state.location.search).get('import_source')
    await waitFor(() => expect(source()).toBe('__unfiled__'), { timeout: 5_000 })
  })

  it('loads more folders a page at a time and follows the library’s changes', async () => {
    const list = Array.from({ length: 130 }, (_, index) => folder(index + 1))
    serveFolders(list)
    renderPage('/folders')
    await waitFor(() => expect(cards()).toHaveLength(100), { timeout: 5_000 })
    fireEvent.click(screen.getByTestId('folders-more'))
    await waitFor(() => expect(cards()).toHaveLength(130), { timeout: 5_000 })
    expect(screen.queryByTestId('folders-more')).toBeNull()

    list[0] = folder(1, 3)
    const added = { image_id: 9, directory_id: 1, library_id: 'lib', filename: 'x.jpg', thumbnail: '' }
    act(() => FakeEventSource.emit('image_added', added))
    await waitFor(() => expect(cards()[0].textContent).toBe('Trip 13 items'), { timeout: 5_000 })
  })

  it('says when there are no folders, and shows the server’s refusal', async () => {
    serveFolders([])
    renderPage('/folders')
    expect((await screen.findByTestId('folders-empty', {}, { timeout: 5_000 })).textContent).toContain('No folders yet')

    const refusal = { detail: 'media_type must be image or video' }
    fakeServer().answer({ 'GET /api/images/folders': () => jsonAnswer(400, refusal) })
    renderPage('/folders')
    expect((await screen.findByTestId('folders-error', {}, { timeout: 5_000 })).textContent).toBe(
      'media_type must be image or video',
    )
  })
})
