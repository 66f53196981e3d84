import { act, fireEvent, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import type { DirectoryRecord } from '../../../api/directories'
import { FakeEventSource, fakeServer, jsonAnswer } from '../../../testing/fakeServer'
import { renderPage } from '../../../testing/renderPage'

function directory(id: number, path: string): DirectoryRecord {
  return {
    id,
    library_id: 'lib-uuid',
    name: path.split('/').at(-1)!,
    path,
    path_exists: true,
    enabled: true,
    recursive: true,
    auto_tag: true,
    auto_age_detect: false,
    show_images: true,
    show_videos: true,
    show_music: true,
    family_safe: true,
    lan_visible: true,
    public_access: false,
    image_count: 63,
    tagged_count: 0,
    tagged_pct: 0,
    favorited_count: 1,
    favorited_pct: 1.6,
    music_count: 0,
    last_scanned_at: null,
    created_at: '2026-01-01T00:00:00Z',
    metadata_format: 'auto',
    uses_per_directory_db: true,
  }
}

// A server whose directory list is `list`, which POST /api/directories adds to.
function serveDirectories(list: DirectoryRecord[]) {
  fakeServer().answer({
    'GET /api/directories': () => ({ directories: list }),
    'POST /api/directories': ({ body }) => {
      const { path } = body as { path: string }
      if (path === '/nope') return jsonAnswer(400, { detail: 'Path does not exist: /nope' })
      list.push(directory(list.length + 1, path))
      return { id: list.length, message: 'Directory added, initial scan queued', name: path.split('/').at(-1), path }
    },
    'PATCH /api/directories/*': ({ path, body }) => {
      const id = Number(path.split('/')[3])
      Object.assign(list.find((each) => each.id === id)!, body)
      return { id, updated: true }
    },
    'POST /api/directories/*': () => ({ task_id: 12, message: 'Scan queued' }),
  })
}

const toasts = () => screen.queryAllByTestId('toast').map((toast) => toast.textContent)
const rows = () => screen.queryAllByTestId('directory-row')

describe('Settings › Directories', () => {
  it('adds a typed folder in a browser, and shows a refused one with the server detail', async () => {
    serveDirectories([])
    renderPage('/settings')
    await screen.findByTestId('directories-empty', {}, { timeout: 15_000 })

    // An empty or blank box asks for a path instead of doing nothing.
    fireEvent.change(screen.getByTestId('directory-path-input'), { target: { value: '   ' } })
    fireEvent.click(screen.getByTestId('directory-add'))
    expect((await screen.findByTestId('directory-path-error')).textContent).toBe('Enter a folder path')
    expect(screen.getByTestId('directory-path-input').getAttribute('aria-invalid')).toBe('true')

    fireEvent.change(screen.getByTestId('directory-path-input'), { target: { value: '/nope' } })
    expect(screen.queryByTestId('directory-path-error')).toBeNull()
    fireEvent.click(screen.getByTestId('directory-add'))
    await waitFor(() => expect(toasts()).toEqual(['Path does not exist: /nope']))
    expect(rows()).toHaveLength(0)

    fireEvent.change(screen.getByTestId('directory-path-input'), { target: { value: ' /home/me/Pictures ' } })
    fireEvent.click(screen.getByTestId('directory-add'))
    await waitFor(() => expect(rows()).toHaveLength(1))
    expect(fakeServer().requestsTo('POST', '/api/directories').map((request) => request.body)).toEqual([
      { path: '/nope' },
      { path: '/home/me/Pictures' },
    ])
    expect(toasts()).toContain('Pictures: Directory added, initial scan queued')
    expect(within(rows()[0]).getByTestId('directory-image-count').textContent).toBe('63 items')
  })

  it('adds the folder chosen in the desktop window’s dialog', async () => {
    serveDirectories([])
    const pickFolderToWatch = vi.fn(async () => '/home/me/Videos')
    renderPage('/settings/directories', { pickFolderToWatch })
    fireEvent.click(await screen.findByTestId('directory-pick', {}, { timeout: 15_000 }))
    await waitFor(() => expect(rows()).toHaveLength(1))
    expect(screen.queryByTestId('directory-path-input')).toBeNull()
    expect(fakeServer().requestsTo('POST', '/api/directories')[0].body).toEqual({ path: '/home/me/Videos' })
  })

  it('switches a media type at once (back again when refused) and queues a scan of the directory in its library', async () => {
    serveDirectories([directory(4, '/srv/photos')])
    renderPage('/settings')
    const row = (await screen.findAllByTestId('directory-row', {}, { timeout: 15_000 }))[0]
    fireEvent.click(within(row).getByTestId('directory-show_videos'))
    await waitFor(() => expect(fakeServer().requestsTo('PATCH', '/api/directories/4')).toHaveLength(1))
    const patch = fakeServer().requestsTo('PATCH', '/api/directories/4')[0]
    expect(patch.query.get('library_id')).toBe('lib-uuid')
    expect(patch.body).toEqual({ show_videos: false })

    await waitFor(() => expect((within(row).getByTestId('directory-show_videos') as HTMLInputElement).checked).toBe(false))

    fakeServer().answer({ 'PATCH /api/directories/*': () => jsonAnswer(500, { detail: 'Database error: database is locked' }) })
    const music = within(row).getByTestId('directory-show_music') as HTMLInputElement
    fireEvent.click(music)
    await waitFor(() => expect(toasts()).toContain('Database error: database is locked'))
    await waitFor(() => expect(music.checked).toBe(true))

    fireEvent.click(within(row).getByTestId('directory-scan'))
    await waitFor(() => expect(toasts()).toContain('photos: Scan queued'))
    expect(fakeServer().requestsTo('POST', '/api/directories/4/scan')[0].query.get('library_id')).toBe('lib-uuid')

    // The folder's scan is still open: the second request queues nothing.
    fakeServer().answer({ 'POST /api/directories/*': () => ({ task_id: null, message: 'Scan queued' }) })
    await waitFor(() => expect(within(row).getByTestId('directory-scan')).toHaveProperty('disabled', false))
    fireEvent.click(within(row).getByTestId('directory-scan'))
    await waitFor(() => expect(toasts()).toContain('photos: A scan is already queued'))
  })

  it('follows new directories and import progress live', async () => {
    const list = [directory(1, '/srv/a')]
    serveDirectories(list)
    renderPage('/settings')
    await screen.findAllByTestId('directory-row', {}, { timeout: 15_000 })

    list.push(directory(2, '/srv/a/b'))
    act(() => FakeEventSource.emit('directory_added', { directory_id: 2, id: 2, library_id: 'lib-uuid', name: 'b', path: '/srv/a/b' }))
    await waitFor(() => expect(rows()).toHaveLength(2))

    act(() =>
      FakeEventSource.emit('task_progress', {
        task_type: 'complete_directory_imports',
        directory_id: 1,
        library_id: 'lib-uuid',
        phase: 'thumbnails',
        processed: 20,
        total: 63,
      }),
    )
    expect(within(rows()[0]).getByTestId('directory-progress').textContent).toContain('20 / 63')
    act(() =>
      FakeEventSource.emit('task_completed', {
        task_type: 'complete_directory_imports',
        directory_id: 1,
        library_id: 'lib-uuid',
        status: 'completed',
        task_id: 3,
      }),
    )
    expect(within(rows()[0]).queryByTestId('directory-progress')).toBeNull()
  })
})
