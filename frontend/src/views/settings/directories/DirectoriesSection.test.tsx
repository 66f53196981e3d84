import { act, fireEvent, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import type { DirectoryRecord } from '../../../api/directories'
import { FakeEventSource, fakeServer, jsonAnswer } from '../../../testing/fakeServer'
import { renderPage } from '../../../testing/renderPage'

function directory(id: number, path: string, library_id = 'lib-uuid'): DirectoryRecord {
  return {
    id,
    library_id,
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

const idOf = (path: string) => Number(path.split('/')[3])

// A server whose directory list is `list`, which POST /api/directories adds to, and whose directory routes change
// it as the program does.
function serveDirectories(list: DirectoryRecord[]) {
  const take = (gone: (each: DirectoryRecord) => boolean) => {
    const removed = list.filter(gone)
    list.splice(0, list.length, ...list.filter((each) => !gone(each)))
    return { deleted: removed.length, image_count: removed.reduce((sum, each) => sum + each.image_count, 0) }
  }
  fakeServer().answer({
    'DELETE /api/directories/*': ({ path, query }) => {
      const id = idOf(path)
      const library = query.get('library_id')
      const keep = query.get('keep_images') === 'true'
      return { ...take((each) => each.id === id && each.library_id === library), images_removed: !keep }
    },
    'POST /api/directories/bulk-delete': ({ body }) => {
      const { directory_ids, keep_images, library_id } = body as { directory_ids: number[]; keep_images: boolean; library_id: string }
      if (library_id === 'lib-offline') return jsonAnswer(404, { detail: "Library 'lib-offline' not found or not mounted" })
      return { ...take((each) => each.library_id === library_id && directory_ids.includes(each.id)), images_removed: !keep_images }
    },
    'GET /api/directories': () => ({ directories: list }),
    'POST /api/directories': ({ body }) => {
      const { path } = body as { path: string }
      if (path === '/nope') return jsonAnswer(400, { detail: 'Path does not exist: /nope' })
      list.push(directory(list.length + 1, path))
      return { id: list.length, message: 'Directory added, initial scan queued', name: path.split('/').at(-1), path }
    },
    'PATCH /api/directories/*': ({ path, body }) => {
      const id = idOf(path)
      const record = list.find((each) => each.id === id)!
      if (path.endsWith('/path')) {
        const { new_path } = body as { new_path: string }
        if (new_path === '/srv/taken') return jsonAnswer(400, { detail: 'Another directory already uses this path' })
        const old_path = record.path
        Object.assign(record, { path: new_path, path_exists: true })
        return { directory_id: id, files_updated: 2, message: 'Path updated, 2 file references updated', new_path, old_path }
      }
      Object.assign(record, body)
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

  it('says so when family mode was locked as the folder was added', async () => {
    const notice = 'Family mode is locked, so this folder was added as not family-safe: it and its files stay hidden until family mode is unlocked.'
    fakeServer().answer({
      'GET /api/directories': () => ({ directories: [] }),
      'POST /api/directories': () => ({
        id: 1,
        message: 'Directory added, initial scan queued',
        name: 'Pictures',
        path: '/home/me/Pictures',
        family_safe: false,
        notice,
      }),
    })
    renderPage('/settings')
    await screen.findByTestId('directories-empty', {}, { timeout: 15_000 })
    fireEvent.change(screen.getByTestId('directory-path-input'), { target: { value: '/home/me/Pictures' } })
    fireEvent.click(screen.getByTestId('directory-add'))
    await waitFor(() => expect(toasts()).toEqual(['Pictures: Directory added, initial scan queued', notice]))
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
    expect(within(rows()[0]).getByTestId('directory-progress').textContent).toBe('Making thumbnails 20 / 63')
    act(() =>
      FakeEventSource.emit('task_progress', {
        task_type: 'complete_directory_imports',
        directory_id: 1,
        library_id: 'lib-uuid',
        phase: 'hashing',
        processed: 10,
        total: 63,
      }),
    )
    expect(within(rows()[0]).getByTestId('directory-progress').textContent).toBe('Hashing 10 / 63')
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

const dialog = () => screen.getByRole('dialog')
const rowOf = (path: string) => rows().find((row) => row.dataset.path === path)!

describe('Settings › Directories: following and removing folders', () => {
  it('removes a folder through a dialog that names it, says the files stay, and sends keep_images', async () => {
    serveDirectories([directory(4, '/srv/photos'), directory(5, '/srv/clips')])
    renderPage('/settings')
    const row = (await screen.findAllByTestId('directory-row', {}, { timeout: 15_000 }))[0]

    // Escape backs out of the dialog without a request, and gives the keyboard back to the button.
    const open = within(row).getByTestId('directory-remove')
    open.focus()
    fireEvent.click(open)
    expect(dialog().getAttribute('aria-modal')).toBe('true')
    expect(screen.getByRole('dialog', { name: 'Remove “photos”?' })).toBe(dialog())
    expect(dialog().contains(document.activeElement)).toBe(true)
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' })
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(document.activeElement).toBe(open)

    fireEvent.click(open)
    expect(dialog().textContent).toContain('/srv/photos')
    expect(dialog().textContent).toContain('The files on disk stay where they are')
    fireEvent.click(within(dialog()).getByLabelText('Keep thumbnails and tag counts'))
    fireEvent.click(within(dialog()).getByTestId('dialog-confirm'))
    await waitFor(() => expect(rows().map((each) => each.dataset.path)).toEqual(['/srv/clips']))
    expect(screen.queryByRole('dialog')).toBeNull()
    const [removal] = fakeServer().requestsTo('DELETE', '/api/directories/4')
    expect(Object.fromEntries(removal.query)).toEqual({ keep_images: 'true', library_id: 'lib-uuid' })
    expect(removal.body).toBeUndefined()
    await waitFor(() => expect(toasts()).toContain('Removed photos (63 items)'))

    // Without the box ticked the thumbnails go too; a refusal shows the server's detail and keeps the row.
    fakeServer().answer({ 'DELETE /api/directories/*': () => jsonAnswer(404, { detail: 'Directory not found' }) })
    fireEvent.click(within(rowOf('/srv/clips')).getByTestId('directory-remove'))
    fireEvent.click(within(dialog()).getByTestId('dialog-confirm'))
    await waitFor(() => expect(toasts()).toContain('Directory not found'))
    expect(fakeServer().requestsTo('DELETE', '/api/directories/5')[0].query.get('keep_images')).toBe('false')
    expect(rows()).toHaveLength(1)
  })

  it('follows a moved folder to a typed path in a browser: the row shows it and its warning goes', async () => {
    serveDirectories([{ ...directory(4, '/srv/photos'), path_exists: false }])
    renderPage('/settings')
    const row = (await screen.findAllByTestId('directory-row', {}, { timeout: 15_000 }))[0]
    expect(within(row).queryByTestId('directory-missing')).not.toBeNull()

    fireEvent.click(within(row).getByTestId('directory-change-path'))
    const input = within(dialog()).getByTestId('change-path-input') as HTMLInputElement
    expect(input.value).toBe('/srv/photos')
    expect(document.activeElement).toBe(input)

    // A path the server refuses keeps the dialog open with what was typed, to be corrected.
    fireEvent.change(input, { target: { value: '/srv/taken' } })
    fireEvent.click(within(dialog()).getByTestId('change-path-submit'))
    await waitFor(() => expect(toasts()).toContain('Another directory already uses this path'))
    expect(input.value).toBe('/srv/taken')

    fireEvent.change(input, { target: { value: ' /srv/moved ' } })
    fireEvent.submit(input.form!)
    await waitFor(() => expect(toasts()).toContain('photos: Path updated, 2 file references updated'))
    expect(screen.queryByRole('dialog')).toBeNull()
    const patches = fakeServer().requestsTo('PATCH', '/api/directories/4/path')
    expect(patches.map((patch) => [patch.body, patch.query.get('library_id')])).toEqual([
      [{ new_path: '/srv/taken' }, 'lib-uuid'],
      [{ new_path: '/srv/moved' }, 'lib-uuid'],
    ])
    expect(within(row).getByTestId('directory-path').textContent).toBe('/srv/moved')
    expect(within(row).queryByTestId('directory-missing')).toBeNull()
  })

  it('follows a moved folder to the one chosen in the desktop window’s folder dialog', async () => {
    serveDirectories([{ ...directory(4, '/srv/photos'), path_exists: false }])
    const pickFolderToWatch = vi.fn(async () => '/mnt/disk/photos')
    renderPage('/settings', { pickFolderToWatch })
    const row = (await screen.findAllByTestId('directory-row', {}, { timeout: 15_000 }))[0]
    fireEvent.click(within(row).getByTestId('directory-change-path'))
    await waitFor(() => expect(within(row).getByTestId('directory-path').textContent).toBe('/mnt/disk/photos'))
    expect(pickFolderToWatch).toHaveBeenCalledTimes(1)
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(fakeServer().requestsTo('PATCH', '/api/directories/4/path')[0].body).toEqual({ new_path: '/mnt/disk/photos' })
    expect(within(row).queryByTestId('directory-missing')).toBeNull()
  })

  it('removes a selection with one bulk request per library, and reports a library that refused', async () => {
    serveDirectories([
      directory(1, '/a/one', 'lib-a'),
      directory(1, '/b/one', 'lib-b'),
      directory(3, '/a/three', 'lib-a'),
      directory(2, '/offline/two', 'lib-offline'),
      directory(7, '/a/kept', 'lib-a'),
    ])
    renderPage('/settings')
    await screen.findAllByTestId('directory-row', {}, { timeout: 15_000 })
    expect(screen.queryByTestId('selection-count')).toBeNull()
    const selectAll = screen.getByTestId('directory-select-all') as HTMLInputElement

    for (const path of ['/a/one', '/b/one', '/a/three']) fireEvent.click(within(rowOf(path)).getByTestId('directory-select'))
    expect(screen.getByTestId('selection-count').textContent).toBe('3 selected')
    expect([selectAll.checked, selectAll.indeterminate]).toEqual([false, true])
    fireEvent.click(selectAll)
    expect(screen.getByTestId('selection-count').textContent).toBe('5 selected')
    expect([selectAll.checked, selectAll.indeterminate]).toEqual([true, false])
    fireEvent.click(selectAll)
    expect(screen.queryByTestId('selection-count')).toBeNull()

    for (const path of ['/a/one', '/b/one', '/a/three']) fireEvent.click(within(rowOf(path)).getByTestId('directory-select'))
    fireEvent.click(screen.getByTestId('selection-remove'))
    expect(screen.getByRole('dialog', { name: 'Remove 3 folders?' })).toBe(dialog())
    expect(dialog().textContent).toContain('The files on disk stay where they are')
    expect(within(dialog()).getAllByRole('listitem').map((item) => item.textContent)).toEqual(['/a/one', '/b/one', '/a/three'])
    fireEvent.click(within(dialog()).getByTestId('dialog-confirm'))
    await waitFor(() => expect(rows().map((row) => row.dataset.path)).toEqual(['/offline/two', '/a/kept']))
    expect(fakeServer().requestsTo('POST', '/api/directories/bulk-delete').map((request) => request.body)).toEqual([
      { directory_ids: [1, 3], keep_images: false, library_id: 'lib-a' },
      { directory_ids: [1], keep_images: false, library_id: 'lib-b' },
    ])
    await waitFor(() => expect(toasts()).toContain('Removed 3 folders (189 items)'))
    expect(screen.queryByTestId('selection-count')).toBeNull()

    // The other libraries' removals stand when one library refuses; its detail is shown.
    for (const path of ['/offline/two', '/a/kept']) fireEvent.click(within(rowOf(path)).getByTestId('directory-select'))
    fireEvent.click(screen.getByTestId('selection-remove'))
    fireEvent.click(within(dialog()).getByLabelText('Keep thumbnails and tag counts'))
    fireEvent.click(within(dialog()).getByTestId('dialog-confirm'))
    await waitFor(() => expect(toasts()).toContain("Library 'lib-offline' not found or not mounted"))
    expect(toasts()).toContain('Removed 1 folder (63 items)')
    await waitFor(() => expect(rows().map((row) => row.dataset.path)).toEqual(['/offline/two']))
    expect(fakeServer().requestsTo('POST', '/api/directories/bulk-delete').slice(2).map((request) => request.body)).toEqual([
      { directory_ids: [2], keep_images: true, library_id: 'lib-offline' },
      { directory_ids: [7], keep_images: true, library_id: 'lib-a' },
    ])
  })
})

describe('Settings › Directories: the selection', () => {
  it('forgets a removed folder, so a folder added later under its id is not selected', async () => {
    const list = [directory(4, '/srv/photos'), directory(5, '/srv/clips')]
    serveDirectories(list)
    renderPage('/settings')
    await screen.findAllByTestId('directory-row', {}, { timeout: 15_000 })
    fireEvent.click(within(rowOf('/srv/photos')).getByTestId('directory-select'))
    fireEvent.click(within(rowOf('/srv/photos')).getByTestId('directory-remove'))
    fireEvent.click(within(dialog()).getByTestId('dialog-confirm'))
    await waitFor(() => expect(rows()).toHaveLength(1))
    expect(screen.queryByTestId('selection-count')).toBeNull()

    list.push(directory(4, '/srv/new'))
    act(() => FakeEventSource.emit('directory_added', { directory_id: 4, id: 4, library_id: 'lib-uuid', name: 'new', path: '/srv/new' }))
    await waitFor(() => expect(rows()).toHaveLength(2))
    expect((within(rowOf('/srv/new')).getByTestId('directory-select') as HTMLInputElement).checked).toBe(false)
    expect(screen.queryByTestId('selection-count')).toBeNull()
  })
})

describe('Settings › Directories: parent folders and duplicate registrations', () => {
  interface Parent {
    path: string
    library_id: string
    library_name: string
    child_count: number
    auto_tag: boolean
    auto_age_detect: boolean
    recursive: boolean
  }

  function serveParents(list: DirectoryRecord[], parents: Parent[]) {
    serveDirectories(list)
    fakeServer().answer({
      'GET /api/directories/parents': () => ({ parents }),
      'POST /api/directories/add-parent': ({ body }) => {
        const { path } = body as { path: string }
        if (path === '/srv/files-only') return jsonAnswer(400, { detail: 'No subdirectories found in the selected folder' })
        const added = ['a', 'b'].map((name, index) => ({ id: 10 + index, name, path: `${path}/${name}` }))
        for (const child of added) list.push(directory(child.id, child.path))
        parents.push({ path, library_id: 'lib-uuid', library_name: 'Local Library', child_count: 2, auto_tag: true, auto_age_detect: false, recursive: true })
        return { added, message: 'Added 2 directories, skipped 0 existing', skipped: [] }
      },
      'DELETE /api/directories/parents': ({ body }) => {
        const { path, remove_children } = body as { path: string; remove_children: boolean }
        const parent = parents.find((each) => each.path === path)!
        parents.splice(parents.indexOf(parent), 1)
        if (!remove_children)
          return { cleared: parent.child_count, message: `Stopped watching parent directory (${parent.child_count} directories kept)`, removed: 0 }
        list.splice(0, list.length, ...list.filter((each) => !each.path.startsWith(`${path}/`)))
        return { cleared: 0, message: `Removed parent directory and ${parent.child_count} child directories`, removed: parent.child_count }
      },
      'POST /api/directories/dedup': () => ({ message: 'Removed 1 duplicate directories', removed: 1 }),
    })
  }

  const parentRows = () => screen.queryAllByTestId('parent-row')

  it('lists parents with their library, subfolders and flags, adds a typed one, stops watching and removes with subfolders', async () => {
    const list = [directory(1, '/srv/shows/a'), directory(2, '/srv/shows/b')]
    serveParents(list, [
      { path: '/srv/shows', library_id: 'lib-uuid', library_name: 'Local Library', child_count: 2, auto_tag: true, auto_age_detect: false, recursive: false },
    ])
    renderPage('/settings')
    const [shows] = await screen.findAllByTestId('parent-row', {}, { timeout: 15_000 })
    expect(within(shows).getByText('/srv/shows')).toBeTruthy()
    expect(within(shows).getByTestId('parent-library').textContent).toBe('Local Library')
    expect(within(shows).getByTestId('parent-child-count').textContent).toBe('2 subfolders')
    expect(within(shows).getByTestId('parent-flag-auto-tag').textContent).toBe('auto-tag on')
    expect(within(shows).getByTestId('parent-flag-recursive').textContent).toBe('recursive off')

    const input = screen.getByTestId('parent-path-input')
    fireEvent.change(input, { target: { value: '/srv/files-only' } })
    fireEvent.click(screen.getByTestId('parent-add'))
    await waitFor(() => expect(toasts()).toContain('No subdirectories found in the selected folder'))
    fireEvent.change(input, { target: { value: '/srv/films ' } })
    fireEvent.click(screen.getByTestId('parent-add'))
    await waitFor(() => expect(toasts()).toContain('Added 2 directories, skipped 0 existing'))
    expect(fakeServer().requestsTo('POST', '/api/directories/add-parent').map((request) => request.body)).toEqual([
      { path: '/srv/files-only' },
      { path: '/srv/films' },
    ])
    // The new children show in the folder list, the parent in the panel.
    await waitFor(() => expect(rows().map((row) => row.dataset.path)).toContain('/srv/films/b'))
    await waitFor(() => expect(parentRows().map((row) => row.dataset.path)).toEqual(['/srv/shows', '/srv/films']))

    fireEvent.click(within(parentRows()[0]).getByTestId('parent-stop'))
    await waitFor(() => expect(toasts()).toContain('Stopped watching parent directory (2 directories kept)'))
    await waitFor(() => expect(parentRows().map((row) => row.dataset.path)).toEqual(['/srv/films']))
    expect(rows()).toHaveLength(4)

    fireEvent.click(within(parentRows()[0]).getByTestId('parent-remove'))
    expect(screen.getByRole('dialog', { name: 'Remove the parent folder and its subfolders?' })).toBe(dialog())
    expect(dialog().textContent).toContain('/srv/films')
    fireEvent.click(within(dialog()).getByTestId('dialog-confirm'))
    await waitFor(() => expect(toasts()).toContain('Removed parent directory and 2 child directories'))
    await waitFor(() => expect(rows().map((row) => row.dataset.path)).toEqual(['/srv/shows/a', '/srv/shows/b']))
    expect(screen.getByTestId('parents-empty')).toBeTruthy()
    expect(fakeServer().requestsTo('DELETE', '/api/directories/parents').map((request) => request.body)).toEqual([
      { path: '/srv/shows', library_id: 'lib-uuid', remove_children: false },
      { path: '/srv/films', library_id: 'lib-uuid', remove_children: true },
    ])
  })

  it('adds the parent folder chosen in the desktop window’s dialog', async () => {
    serveParents([], [])
    const pickFolderToWatch = vi.fn(async () => '/home/me/Series')
    renderPage('/settings', { pickFolderToWatch })
    await screen.findByTestId('parents-empty', {}, { timeout: 15_000 })
    expect(screen.queryByTestId('parent-path-input')).toBeNull()
    fireEvent.click(screen.getByTestId('parent-pick'))
    await waitFor(() => expect(parentRows()).toHaveLength(1))
    expect(fakeServer().requestsTo('POST', '/api/directories/add-parent')[0].body).toEqual({ path: '/home/me/Series' })
  })

  it('refreshes the parent list when the program adds a subfolder on its own', async () => {
    const list = [directory(1, '/srv/shows/a')]
    const parents = [
      { path: '/srv/shows', library_id: 'lib-uuid', library_name: 'Local Library', child_count: 1, auto_tag: true, auto_age_detect: false, recursive: true },
    ]
    serveParents(list, parents)
    renderPage('/settings')
    const [shows] = await screen.findAllByTestId('parent-row', {}, { timeout: 15_000 })
    list.push(directory(2, '/srv/shows/new'))
    parents[0] = { ...parents[0], child_count: 2 }
    act(() => FakeEventSource.emit('directory_added', { directory_id: 2, id: 2, library_id: 'lib-uuid', name: 'new', path: '/srv/shows/new' }))
    await waitFor(() => expect(within(shows).getByTestId('parent-child-count').textContent).toBe('2 subfolders'))
    expect(rows()).toHaveLength(2)
  })

  it('removes duplicate registrations only once confirmed', async () => {
    serveParents([directory(1, '/srv/same')], [])
    renderPage('/settings')
    fireEvent.click(await screen.findByTestId('directory-dedup', {}, { timeout: 15_000 }))
    fireEvent.click(within(dialog()).getByTestId('dialog-cancel'))
    expect(screen.queryByRole('dialog')).toBeNull()
    fireEvent.click(screen.getByTestId('directory-dedup'))
    fireEvent.click(within(dialog()).getByTestId('dialog-confirm'))
    await waitFor(() => expect(toasts()).toContain('Removed 1 duplicate directories'))
    expect(fakeServer().requestsTo('POST', '/api/directories/dedup')).toHaveLength(1)
    expect(screen.queryByRole('dialog')).toBeNull()
  })
})

describe('Settings › Directories: tagging and age detection', () => {
  const PRIMARY = { uuid: 'lib-uuid', name: 'Library', is_primary: true, mounted: true }
  const OTHER = { uuid: 'lib-other', name: 'Archive', is_primary: false, mounted: true }

  function serveEnrichment({ libraries = [PRIMARY, OTHER], tagger = 'running' }: { libraries?: object[]; tagger?: string } = {}) {
    fakeServer().answer({
      'GET /api/libraries': () => ({ libraries }),
      'GET /api/addons/auto-tagger': () => ({ addon: { id: 'auto-tagger' }, status: tagger }),
      'POST /api/library/tag-untagged': () => ({ queued: 5 }),
    })
  }

  it.each([
    ['auto_tag', 'Tag automatically', true],
    ['auto_age_detect', 'Detect ages automatically', false],
  ] as const)('switches %s ("%s") on the server like the media types', async (flag, label, before) => {
    serveDirectories([directory(4, '/srv/photos')])
    serveEnrichment()
    renderPage('/settings')
    const row = (await screen.findAllByTestId('directory-row', {}, { timeout: 15_000 }))[0]
    const toggle = within(row).getByRole('checkbox', { name: label }) as HTMLInputElement
    expect(toggle.checked).toBe(before)
    fireEvent.click(toggle)
    await waitFor(() => expect(fakeServer().requestsTo('PATCH', '/api/directories/4')).toHaveLength(1))
    const patch = fakeServer().requestsTo('PATCH', '/api/directories/4')[0]
    expect(patch.query.get('library_id')).toBe('lib-uuid')
    expect(patch.body).toEqual({ [flag]: !before })
    await waitFor(() => expect(toggle.checked).toBe(!before))
  })

  const tagNow = (path: string) => within(rows().find((row) => row.dataset.path === path)!).queryByRole('button', { name: 'Tag now' })

  it.each([
    ['both libraries listed', [PRIMARY, OTHER], { '/srv/a': true, '/mnt/archive/a': false }],
    ['only another library marked primary', [{ ...OTHER, is_primary: true }, { ...PRIMARY, is_primary: false }], { '/srv/a': false, '/mnt/archive/a': true }],
    ['no library list', [], { '/srv/a': false, '/mnt/archive/a': false }],
  ])('offers Tag now only on folders of the primary library (%s)', async (_case, libraries, offered) => {
    // The same id in two libraries: only the primary library's folder is the one the route would tag.
    serveDirectories([directory(1, '/srv/a', 'lib-uuid'), directory(1, '/mnt/archive/a', 'lib-other')])
    serveEnrichment({ libraries })
    renderPage('/settings')
    await screen.findAllByTestId('directory-row', {}, { timeout: 15_000 })
    await waitFor(() => expect(fakeServer().requestsTo('GET', '/api/libraries').length).toBeGreaterThan(0))
    for (const [path, shown] of Object.entries(offered)) {
      if (shown) await waitFor(() => expect(tagNow(path)).not.toBeNull())
      else expect(tagNow(path)).toBeNull()
    }
  })

  it('tags one folder of the primary library now, and rests while the tagger does not run', async () => {
    serveDirectories([directory(3, '/srv/photos')])
    serveEnrichment({ tagger: 'stopped' })
    const { client } = renderPage('/settings')
    await screen.findAllByTestId('directory-row', {}, { timeout: 15_000 })
    await waitFor(() => expect(tagNow('/srv/photos')).not.toBeNull())
    await waitFor(() => expect(fakeServer().requestsTo('GET', '/api/addons/auto-tagger').length).toBeGreaterThan(0))
    expect(tagNow('/srv/photos')).toHaveProperty('disabled', true)

    serveEnrichment({ tagger: 'running' })
    await act(() => client.invalidateQueries({ queryKey: ['addons'] }))
    await waitFor(() => expect(tagNow('/srv/photos')).toHaveProperty('disabled', false))
    fireEvent.click(tagNow('/srv/photos')!)
    await waitFor(() => expect(toasts()).toContain('photos: Queued 5 images for tagging'))
    const sent = fakeServer().requestsTo('POST', '/api/library/tag-untagged')
    expect(sent).toHaveLength(1)
    expect(Object.fromEntries(sent[0].query)).toEqual({ directory_id: '3' })
  })
})
