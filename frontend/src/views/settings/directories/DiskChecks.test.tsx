import { fireEvent, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import type { DirectoryRecord } from '../../../api/directories'
import { fakeServer, jsonAnswer } from '../../../testing/fakeServer'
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
    image_count: 3,
    tagged_count: 0,
    tagged_pct: 0,
    favorited_count: 1,
    favorited_pct: 33.3,
    music_count: 0,
    last_scanned_at: null,
    created_at: '2026-01-01T00:00:00Z',
    metadata_format: 'auto',
    uses_per_directory_db: true,
  }
}

// Holds every request whose path starts with `prefix` until the returned function is called: what the page shows
// while the program works.
function holdRequests(prefix: string): () => void {
  const answer = globalThis.fetch
  let release!: () => void
  const gate = new Promise<void>((resolve) => {
    release = resolve
  })
  vi.stubGlobal('fetch', async (input: string | URL, init?: RequestInit) => {
    if (new URL(String(input), 'http://page.test').pathname.startsWith(prefix)) await gate
    return answer(input, init)
  })
  return release
}

const toasts = () => screen.queryAllByTestId('toast').map((toast) => toast.textContent)
const rows = () => screen.queryAllByTestId('directory-row')
const rowOf = (path: string) => rows().find((row) => row.dataset.path === path)!
const dialog = () => screen.getByRole('dialog')
const checkLine = (row: HTMLElement) => within(row).getByTestId('directory-check')

describe('Settings › Directories: a folder checked against the disk', () => {
  it('verifies and repairs a folder in its library, shows that it works, then the counts or the refusal', async () => {
    fakeServer().answer({
      'GET /api/directories': () => ({ directories: [directory(4, '/srv/photos', 'lib-b'), directory(5, '/srv/gone')] }),
      'POST /api/directories/4/verify': () => ({ deleted: 1, directory_id: 4, drive_offline: 2, verified: 1234 }),
      'POST /api/directories/4/repair': () => ({ directory_id: 4, files_on_disk: 9, removed: 0, repaired: 1, valid: 8 }),
      'POST /api/directories/5/repair': () => jsonAnswer(400, { detail: 'Directory path does not exist' }),
      'POST /api/directories/5/verify': () => jsonAnswer(500, { detail: 'Database error: database is locked' }),
    })
    renderPage('/settings')
    await screen.findAllByTestId('directory-row', {}, { timeout: 15_000 })
    const photos = rowOf('/srv/photos')
    expect(checkLine(photos).textContent).toBe('')

    const release = holdRequests('/api/directories/4/')
    fireEvent.click(within(photos).getByTestId('directory-verify'))
    await waitFor(() => expect(checkLine(photos).textContent).toBe('Verifying…'))
    // One check at a time per folder.
    for (const control of ['directory-verify', 'directory-repair', 'directory-prune'])
      expect(within(photos).getByTestId(control)).toHaveProperty('disabled', true)
    release()
    await waitFor(() => expect(checkLine(photos).textContent).toBe('1,234 verified, 1 removed, 2 offline'))
    expect(checkLine(photos).dataset.state).toBe('done')
    const [verify] = fakeServer().requestsTo('POST', '/api/directories/4/verify')
    expect(Object.fromEntries(verify.query)).toEqual({ library_id: 'lib-b' })

    fireEvent.click(within(photos).getByTestId('directory-repair'))
    await waitFor(() => expect(checkLine(photos).textContent).toBe('8 confirmed, 1 relinked, 0 removed'))
    expect(fakeServer().requestsTo('POST', '/api/directories/4/repair')[0].query.get('library_id')).toBe('lib-b')

    const gone = rowOf('/srv/gone')
    for (const [button, detail] of [
      ['directory-repair', 'Directory path does not exist'],
      ['directory-verify', 'Database error: database is locked'],
    ]) {
      fireEvent.click(within(gone).getByTestId(button))
      await waitFor(() => expect(checkLine(gone).textContent).toBe(detail))
      expect(checkLine(gone).dataset.state).toBe('failed')
    }
    // The other row keeps its own result.
    expect(checkLine(photos).textContent).toBe('8 confirmed, 1 relinked, 0 removed')
  })

  it('prunes only once confirmed, into the folder’s own dumpster or a typed one, and toasts what moved', async () => {
    fakeServer().answer({
      'GET /api/directories': () => ({ directories: [directory(4, '/srv/photos')] }),
      'POST /api/directories/4/prune': ({ body }) => {
        const { dumpster_path } = body as { dumpster_path?: string }
        if (dumpster_path === '/srv/photos/keep')
          return jsonAnswer(400, { detail: 'Cannot use a library folder: /srv/photos/keep' })
        return { directory_id: 4, dumpster_path: `${dumpster_path ?? '/srv/photos/dumpster'}/lib-uuid/4`, failed: dumpster_path ? 1 : 0, moved: 2 }
      },
    })
    renderPage('/settings')
    const [row] = await screen.findAllByTestId('directory-row', {}, { timeout: 15_000 })

    fireEvent.click(within(row).getByTestId('directory-prune'))
    expect(screen.getByRole('dialog', { name: 'Prune “photos”?' })).toBe(dialog())
    expect(dialog().textContent).toContain('that is not a favourite moves to /srv/photos/dumpster')
    expect(dialog().textContent).toContain('Favourites stay where they are')
    fireEvent.click(within(dialog()).getByTestId('dialog-cancel'))
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(fakeServer().requestsTo('POST', '/api/directories/4/prune')).toHaveLength(0)

    // Blanks only: the folder's own dumpster, which the body does not name.
    fireEvent.click(within(row).getByTestId('directory-prune'))
    fireEvent.change(within(dialog()).getByTestId('prune-dumpster-input'), { target: { value: '   ' } })
    fireEvent.click(within(dialog()).getByTestId('dialog-confirm'))
    await waitFor(() => expect(toasts()).toContain('photos: 2 files moved to /srv/photos/dumpster/lib-uuid/4, 0 failed'))
    expect(screen.queryByRole('dialog')).toBeNull()

    // A refused folder keeps the dialog with what was typed; a corrected one is sent trimmed.
    fireEvent.click(within(row).getByTestId('directory-prune'))
    const input = within(dialog()).getByTestId('prune-dumpster-input') as HTMLInputElement
    fireEvent.change(input, { target: { value: '/srv/photos/keep' } })
    fireEvent.click(within(dialog()).getByTestId('dialog-confirm'))
    await waitFor(() => expect(toasts()).toContain('Cannot use a library folder: /srv/photos/keep'))
    expect(input.value).toBe('/srv/photos/keep')
    fireEvent.change(input, { target: { value: ' /mnt/trash ' } })
    fireEvent.click(within(dialog()).getByTestId('dialog-confirm'))
    await waitFor(() => expect(toasts()).toContain('photos: 2 files moved to /mnt/trash/lib-uuid/4, 1 failed'))
    expect(fakeServer().requestsTo('POST', '/api/directories/4/prune').map((request) => [request.body, request.query.get('library_id')])).toEqual([
      [{}, 'lib-uuid'],
      [{ dumpster_path: '/srv/photos/keep' }, 'lib-uuid'],
      [{ dumpster_path: '/mnt/trash' }, 'lib-uuid'],
    ])
  })
})

describe('Settings › Directories: a selection checked against the disk', () => {
  const list = [
    directory(1, '/a/one', 'lib-a'),
    directory(1, '/b/one', 'lib-b'),
    directory(3, '/a/three', 'lib-a'),
    directory(2, '/offline/two', 'lib-offline'),
  ]

  function serveChecks() {
    fakeServer().answer({
      'GET /api/directories': () => ({ directories: list }),
      'POST /api/directories/bulk-verify': ({ body }) => {
        const { library_id } = body as { library_id: string }
        if (library_id === 'lib-offline') return jsonAnswer(404, { detail: "Library 'lib-offline' not found or not mounted" })
        if (library_id === 'lib-a')
          return {
            message: 'Verified 2 directories: 5 OK, 1 deleted, 0 offline',
            results: [
              { deleted: 1, directory_id: 1, drive_offline: 0, verified: 5 },
              { directory_id: 3, error: 'Not found: Directory not found' },
            ],
            total: { deleted: 1, drive_offline: 0, verified: 5 },
          }
        return {
          message: 'Verified 1 directories: 2 OK, 0 deleted, 3 offline',
          results: [{ deleted: 0, directory_id: 1, drive_offline: 3, verified: 2 }],
          total: { deleted: 0, drive_offline: 3, verified: 2 },
        }
      },
      'POST /api/directories/bulk-repair': ({ body }) => {
        const { library_id } = body as { library_id: string }
        return {
          message: `Repaired for ${library_id}`,
          results: [
            { directory_id: 1, files_on_disk: 4, removed: 1, repaired: 2, valid: 3 },
            { directory_id: 3, error: 'Invalid: Directory path does not exist' },
          ],
          total: { orphan_thumbnails: 2, removed: 1, repaired: 2, valid: 3 },
        }
      },
    })
  }

  const results = () =>
    screen.getAllByTestId('selection-result').map((result) => [result.textContent, result.dataset.failed])

  it('verifies the selection with one request per library and lists each folder’s result or error', async () => {
    serveChecks()
    renderPage('/settings')
    await screen.findAllByTestId('directory-row', {}, { timeout: 15_000 })
    for (const path of ['/a/one', '/b/one', '/a/three', '/offline/two'])
      fireEvent.click(within(rowOf(path)).getByTestId('directory-select'))

    const release = holdRequests('/api/directories/bulk-verify')
    fireEvent.click(screen.getByTestId('selection-verify'))
    await waitFor(() => expect(screen.getByTestId('selection-working').textContent).toBe('Verifying…'))
    expect(screen.getByTestId('selection-verify')).toHaveProperty('disabled', true)
    expect(screen.getByTestId('selection-repair')).toHaveProperty('disabled', true)
    release()
    await screen.findByTestId('selection-results')
    expect(fakeServer().requestsTo('POST', '/api/directories/bulk-verify').map((request) => request.body)).toEqual([
      { directory_ids: [1, 3], library_id: 'lib-a' },
      { directory_ids: [1], library_id: 'lib-b' },
      { directory_ids: [2], library_id: 'lib-offline' },
    ])
    expect(screen.getAllByTestId('selection-results-message').map((message) => message.textContent)).toEqual([
      'Verified 2 directories: 5 OK, 1 deleted, 0 offline',
      'Verified 1 directories: 2 OK, 0 deleted, 3 offline',
    ])
    expect(results()).toEqual([
      ['one5 verified, 1 removed, 0 offline', 'false'],
      ['threeNot found: Directory not found', 'true'],
      ['one2 verified, 0 removed, 3 offline', 'false'],
      ["Library 'lib-offline' not found or not mounted", 'true'],
    ])
    // Verification cleans no thumbnails: no such line.
    expect(screen.queryByTestId('selection-results-orphans')).toBeNull()
    fireEvent.click(screen.getByTestId('selection-results-close'))
    expect(screen.queryByTestId('selection-results')).toBeNull()
    // The selection stays for the next action.
    expect(screen.getByTestId('selection-count').textContent).toBe('4 selected')
  })

  it('repairs the selection and says how many orphan thumbnails went', async () => {
    serveChecks()
    renderPage('/settings')
    await screen.findAllByTestId('directory-row', {}, { timeout: 15_000 })
    for (const path of ['/a/one', '/a/three', '/b/one']) fireEvent.click(within(rowOf(path)).getByTestId('directory-select'))
    fireEvent.click(screen.getByTestId('selection-repair'))
    await screen.findByTestId('selection-results')
    expect(fakeServer().requestsTo('POST', '/api/directories/bulk-repair').map((request) => request.body)).toEqual([
      { directory_ids: [1, 3], library_id: 'lib-a' },
      { directory_ids: [1], library_id: 'lib-b' },
    ])
    expect(screen.getAllByTestId('selection-results-message').map((message) => message.textContent)).toEqual([
      'Repaired for lib-a',
      'Repaired for lib-b',
    ])
    expect(screen.getByTestId('selection-results-orphans').textContent).toBe('4 orphan thumbnails cleaned')
    expect(results()).toEqual([
      ['one3 confirmed, 2 relinked, 1 removed', 'false'],
      ['threeInvalid: Directory path does not exist', 'true'],
      ['one3 confirmed, 2 relinked, 1 removed', 'false'],
      ['Folder 3Invalid: Directory path does not exist', 'true'],
    ])
  })
})

describe('Settings › Directories: library maintenance', () => {
  it('queues the verification of every file, cleans missing files and remakes thumbnails, each button resting while it runs', async () => {
    fakeServer().answer({
      'POST /api/library/verify-files': () => ({ message: 'File verification queued', task_id: 41 }),
      'POST /api/library/clean-missing': () => ({ message: 'Removed 3 missing file references', removed: 3 }),
      'POST /api/library/regenerate-thumbnails': () => ({ failed: 1, missing: 5, regenerated: 4 }),
    })
    renderPage('/settings')
    const panel = await screen.findByTestId('library-maintenance', {}, { timeout: 15_000 })
    const button = (id: string) => within(panel).getByTestId(id) as HTMLButtonElement

    const cases: [string, string, string | null, string][] = [
      ['maintenance-verify', '/api/library/verify-files', null, 'File verification queued'],
      ['maintenance-clean', '/api/library/clean-missing', 'maintenance-clean-result', 'Removed 3 missing file references'],
      ['maintenance-thumbnails', '/api/library/regenerate-thumbnails', 'maintenance-thumbnails-result', '4 of 5 missing thumbnails remade, 1 failed'],
    ]
    for (const [id, path, resultId, text] of cases) {
      const release = holdRequests(path)
      fireEvent.click(button(id))
      await waitFor(() => expect(button(id).disabled).toBe(true))
      // Only its own button rests.
      for (const [other] of cases) if (other !== id) expect(button(other).disabled, other).toBe(false)
      release()
      await waitFor(() => expect(button(id).disabled).toBe(false))
      await waitFor(() => expect(toasts()).toContain(text))
      if (resultId) expect(within(panel).getByTestId(resultId).textContent).toBe(text)
      const requests = fakeServer().requestsTo('POST', path)
      expect(requests.map((request) => [request.body, request.query.toString()]), path).toEqual([[undefined, '']])
    }
  })
})
