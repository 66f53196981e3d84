import { fireEvent, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import type { DirectoryRecord } from '../../../api/directories'
import type { RemoteItem, RemoteSource } from '../../../api/online'
import { fakeServer, jsonAnswer } from '../../../testing/fakeServer'
import { remoteSource } from '../../../testing/online'
import { renderPage } from '../../../testing/renderPage'

const SOURCE: RemoteSource = remoteSource('s1', { display_name: 'Board', normalized_base_url: 'http://127.0.0.1:9000' })

function post(id: string, kinds: string[]): RemoteItem {
  return {
    source_id: 's1',
    remote_post_id: id,
    canonical_url: `http://127.0.0.1:9000/images/${id}`,
    remote_revision: null,
    title: null,
    tags: ['cat'],
    rating: 'g',
    source_url: null,
    width: 640,
    height: 480,
    duration: null,
    media: kinds.map((kind) => ({ kind, asset_url: `http://127.0.0.1:9000/media/${id}-${kind}.jpg`, mime_type: null, width: 640, height: 480 })),
  }
}

function folder(id: number, name: string, change: Partial<DirectoryRecord> = {}): Partial<DirectoryRecord> {
  return { id, library_id: 'lib-1', name, path: `/pictures/${name}`, path_exists: true, ...change }
}

// The board's one page of posts, the primary library's folders and the import route answering `answer`.
function serve(answer: (body: unknown) => Response) {
  fakeServer().answer({
    'GET /api/online/sources': () => ({ sources: [SOURCE] }),
    'GET /api/online/publications': () => ({ publications: [] }),
    'GET /api/online/sources/*': () => ({
      items: [post('10', ['original', 'sample', 'thumbnail']), post('11', ['original'])],
      page: 1,
      per_page: 40,
      total: 2,
      stale: false,
      next_cursor: null,
    }),
    'GET /api/directories': (request) =>
      request.query.get('library_id') === 'primary'
        ? { directories: [folder(4, 'Inbox'), folder(7, 'Boards'), folder(9, 'Gone', { path_exists: false })] }
        : { directories: [] },
    'POST /api/online/sources/*': ({ body }) => answer(body),
  })
}

const imported = (directoryId: number, status: string) =>
  jsonAnswer(status === 'imported' ? 201 : 200, { directory_id: directoryId, image_id: 3, sha256: 'ab'.repeat(32), status })

async function openFromTileMenu(postId: string) {
  renderPage('/settings/fediverse?browse=s1&page=1')
  const tile = (await screen.findAllByTestId('online-tile')).find((each) => each.getAttribute('data-post-id') === postId)!
  const cell = tile.closest('li')!
  fireEvent.click(within(cell).getByTestId('online-tile-menu'))
  fireEvent.click(within(cell).getByTestId('online-tile-import'))
  return screen.findByTestId('online-import-dialog')
}

const importsSent = () =>
  fakeServer()
    .requests.filter((request) => request.method === 'POST' && request.path.endsWith('/import'))
    .map((request) => ({ path: request.path, body: request.body }))

const toastTexts = () => screen.queryAllByTestId('toast').map((toast) => toast.textContent)

describe('Import… of a board post', () => {
  it.each([
    ['the first folder and the original', { folder: 4 }, { directory_id: 4, kind: 'original' }],
    ['the sample', { folder: 7, sample: true }, { directory_id: 7, kind: 'sample' }],
    ['a file name, trimmed', { folder: 7, name: '  my cat.jpg ' }, { directory_id: 7, kind: 'original', filename: 'my cat.jpg' }],
    ['a blank file name, left out', { folder: 4, name: '   ' }, { directory_id: 4, kind: 'original' }],
  ] as const)('sends %s', async (_, choices, body) => {
    serve(() => imported(body.directory_id, 'imported'))
    const dialog = await openFromTileMenu('10')
    await waitFor(() => expect(within(dialog).getAllByTestId('online-import-folder')).toHaveLength(3))
    const confirm = within(dialog).getByTestId('online-import-confirm') as HTMLButtonElement
    expect(confirm.disabled).toBe(true)
    expect((within(dialog).getByTestId('online-import-original') as HTMLInputElement).checked).toBe(true)
    const row = within(dialog)
      .getAllByTestId('online-import-folder')
      .find((each) => each.getAttribute('data-directory-id') === String(choices.folder))!
    fireEvent.click(within(row).getByRole('radio'))
    if ('sample' in choices) fireEvent.click(within(dialog).getByTestId('online-import-sample'))
    if ('name' in choices) fireEvent.change(within(dialog).getByTestId('online-import-filename'), { target: { value: choices.name } })
    fireEvent.click(confirm)
    await waitFor(() => expect(screen.queryByTestId('online-import-dialog')).toBeNull())
    expect(importsSent()).toEqual([{ path: '/api/online/sources/s1/items/10/import', body }])
  })

  it('offers no sample for a post without one, and no folder that is not on disk', async () => {
    serve(() => imported(4, 'imported'))
    const dialog = await openFromTileMenu('11')
    await waitFor(() => expect(within(dialog).getAllByTestId('online-import-folder')).toHaveLength(3))
    expect(within(dialog).queryByTestId('online-import-sample')).toBeNull()
    const gone = within(dialog).getAllByTestId('online-import-folder').find((each) => each.getAttribute('data-directory-id') === '9')!
    expect((within(gone).getByRole('radio') as HTMLInputElement).disabled).toBe(true)
    expect(gone.textContent).toContain('Its folder is not on disk')
  })

  it.each([
    ['a new import', imported(7, 'imported'), 'Imported into Boards', false],
    ['a post already there', imported(7, 'already_imported'), 'Already in Boards', false],
    ['a refusal', jsonAnswer(400, { detail: 'Downloaded media hash did not match' }), 'Downloaded media hash did not match', true],
    ['a refusal without a detail', new Response('oops', { status: 502 }), 'The request failed', true],
  ] as const)('from the open post, toasts %s', async (_, answer, text, stays) => {
    serve(() => answer.clone())
    renderPage('/settings/fediverse?browse=s1&page=1')
    const tile = (await screen.findAllByTestId('online-tile')).find((each) => each.getAttribute('data-post-id') === '10')!
    fireEvent.click(tile)
    fireEvent.click(await screen.findByTestId('online-post-import'))
    const dialog = await screen.findByTestId('online-import-dialog')
    await waitFor(() => expect(within(dialog).getAllByTestId('online-import-folder')).toHaveLength(3))
    const row = within(dialog)
      .getAllByTestId('online-import-folder')
      .find((each) => each.getAttribute('data-directory-id') === '7')!
    fireEvent.click(within(row).getByRole('radio'))
    fireEvent.click(within(dialog).getByTestId('online-import-confirm'))
    await waitFor(() => expect(toastTexts()).toContain(text))
    // A refusal keeps the dialog for another try; an answer closes it.
    expect(screen.queryByTestId('online-import-dialog') !== null).toBe(stays)
    expect(screen.getByTestId('online-post').getAttribute('data-post-id')).toBe('10')
  })
})
