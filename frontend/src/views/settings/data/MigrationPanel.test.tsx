import { act, fireEvent, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import type { MigrationDirectory, MigrationStatus } from '../../../api/migration'
import { FakeEventSource, fakeServer, jsonAnswer } from '../../../testing/fakeServer'
import { renderPage } from '../../../testing/renderPage'

const DIRECTORIES: MigrationDirectory[] = [
  { id: 1, name: 'A', path: '/media/a', path_exists: true, db_exists: true, image_count: 3, total_file_size: 3000 },
  { id: 2, name: 'b', path: '/media/b', path_exists: false, db_exists: true, image_count: 2, total_file_size: 2048 },
  { id: 3, name: 'c', path: '/media/c', path_exists: true, db_exists: false, image_count: 0, total_file_size: 0 },
]

const IDLE: MigrationStatus = {
  completed: 0,
  completed_at: null,
  current_directory: null,
  current_directory_id: null,
  directories_completed: 0,
  directories_total: 0,
  errors: [],
  started_at: null,
  status: 'idle',
  total: 0,
}

function serve(status: { current: MigrationStatus }) {
  fakeServer().answer({
    'GET /api/settings/migration': () => ({
      completed_at: null,
      current_mode: 'per_directory',
      direction: 'to_main_db',
      errors: [],
      progress: null,
      started_at: null,
      status: status.current.status,
    }),
    'GET /api/settings/migration/directories': () => ({ directories: DIRECTORIES }),
    'GET /api/settings/migration/status': () => status.current,
    'POST /api/settings/migration/validate': ({ body }) =>
      (body as { mode: string }).mode === 'full'
        ? { directory_count: 3, errors: ["Directory '/media/c' (id=3) has no per-directory database"], estimated_size: 5048, image_count: 5, valid: false }
        : { directory_count: 2, errors: [], estimated_size: 5048, image_count: 5, valid: true },
    'POST /api/settings/migration/start': () => ({ message: 'Migration started', success: true }),
    'POST /api/settings/migration/stop': () => ({ message: 'Migration cancellation requested', success: true }),
    'POST /api/settings/migration/cleanup': () => jsonAnswer(400, { detail: 'Cannot cleanup while migration is running' }),
  })
}

const panel = () => screen.getByTestId('migration-panel')
const button = (testId: string) => within(panel()).getByTestId(testId) as HTMLButtonElement

describe('Settings › Data › Database migration', () => {
  it('lists the folders, checks them and copies the chosen ones with live progress, a stop and its end', async () => {
    const status = { current: IDLE }
    serve(status)
    renderPage('/settings/data')
    await screen.findByTestId('migration-directories', {}, { timeout: 15_000 })
    expect(screen.getByTestId('migration-kept-in').textContent).toBe('Records are kept in: per-directory databases (2 folders)')
    const rows = screen.getAllByTestId('migration-directory')
    expect(within(rows[1]).getByTestId('migration-directory-missing').textContent).toContain('Folder missing')
    expect(within(rows[2]).getByTestId('migration-directory-database').textContent).toBe('No database')

    // Nothing ticked: every folder.
    fireEvent.click(button('migration-check-button'))
    await within(panel()).findByTestId('migration-check-errors')
    expect(fakeServer().requestsTo('POST', '/api/settings/migration/validate')[0].body).toEqual({ mode: 'full' })

    fireEvent.click(within(rows[0]).getByTestId('migration-directory-choose'))
    fireEvent.click(within(rows[1]).getByTestId('migration-directory-choose'))
    fireEvent.click(button('migration-check-button'))
    await within(panel()).findByTestId('migration-check-ready')
    expect(fakeServer().requestsTo('POST', '/api/settings/migration/validate')[1].body).toEqual({ mode: 'selective', directory_ids: [1, 2] })

    fireEvent.click(button('migration-copy'))
    const dialog = await screen.findByRole('dialog')
    expect(dialog.textContent).toContain(
      "Copies the records of 2 folders into the main database. The folders' own databases stay until you delete them.",
    )
    status.current = { ...IDLE, status: 'running', directories_total: 2 }
    fireEvent.click(within(dialog).getByTestId('dialog-confirm'))
    await waitFor(() => expect(fakeServer().requestsTo('POST', '/api/settings/migration/start')).toHaveLength(1))
    expect(fakeServer().requestsTo('POST', '/api/settings/migration/start')[0].body).toEqual({ mode: 'selective', directory_ids: [1, 2] })

    act(() => FakeEventSource.emit('migration_started', { directory_count: 2, mode: 'selective' }))
    act(() =>
      FakeEventSource.emit('migration_progress', { completed: 0, directories_completed: 0, directory_id: 1, directory_name: 'A', total: 5 }),
    )
    await waitFor(() => expect(within(panel()).getByTestId('migration-progress').textContent).toBe('Folder 1 of 2: A'))
    for (const each of ['migration-check-button', 'migration-copy', 'migration-verify-button', 'migration-undo', 'migration-delete-button'])
      expect(button(each).disabled).toBe(true)

    // The stop: the folder being copied is finished first, and Copy waits for the run's end.
    status.current = { ...IDLE, status: 'cancelled', directories_total: 2, total: 5, current_directory: 'A', current_directory_id: 1 }
    fireEvent.click(button('migration-stop'))
    act(() => FakeEventSource.emit('migration_error', { error: 'Migration cancelled by user' }))
    await waitFor(() =>
      expect(within(panel()).getByTestId('migration-state').textContent).toBe('Stopping… the folder being copied is finished first'),
    )
    await waitFor(() => expect(fakeServer().requestsTo('POST', '/api/settings/migration/stop')).toHaveLength(1))
    expect(button('migration-copy').disabled).toBe(true)

    // Folder A is done; the stream reconnects and the status read shows the run has ended.
    status.current = { ...status.current, completed: 3, directories_completed: 1 }
    const reads = fakeServer().requestsTo('GET', '/api/settings/migration/status').length
    act(() => FakeEventSource.open())
    await waitFor(() => expect(within(panel()).getByTestId('migration-state').textContent).toBe('Stopped'))
    expect(fakeServer().requestsTo('GET', '/api/settings/migration/status').length).toBeGreaterThan(reads)
    expect(within(panel()).getByTestId('migration-stop-message').textContent).toBe('Migration cancelled by user')
    expect(button('migration-copy').disabled).toBe(false)
    expect(within(panel()).queryByTestId('migration-stop')).toBeNull()
  })

  it('ends a copy with its summary, reads "Completed with errors" and lists the messages on demand', async () => {
    const status: { current: MigrationStatus } = { current: { ...IDLE, status: 'running', directories_total: 2, total: 5 } }
    serve(status)
    renderPage('/settings/data')
    await screen.findByTestId('migration-directories', {}, { timeout: 15_000 })
    await waitFor(() => expect(within(panel()).getByTestId('migration-state').textContent).toBe('Copying into the main database'))

    const errors = Array.from({ length: 205 }, (_, index) => `Directory ${index} not found, skipping`)
    status.current = { ...status.current, status: 'completed', completed: 5, directories_completed: 2, errors }
    act(() => FakeEventSource.emit('migration_completed', { directories_completed: 2, total_failed: 1, total_migrated: 5, total_skipped: 2 }))
    await waitFor(() => expect(within(panel()).getByTestId('migration-state').textContent).toBe('Completed with errors'))
    expect(within(panel()).getByTestId('migration-summary').textContent).toBe('Copied 4 (2 were already there), 1 failed')
    const list = within(panel()).getByTestId('migration-errors')
    expect(list.querySelectorAll('li')).toHaveLength(200)
    expect(within(list).getByTestId('migration-errors-more').textContent).toBe('and 5 more')
  })

  it('imports one folder from its row’s menu: checked first, started only when nothing stands in the way', async () => {
    serve({ current: IDLE })
    fakeServer().answer({
      'POST /api/settings/migration/import/validate': ({ body }) =>
        (body as { directory_ids: number[] }).directory_ids[0] === 3
          ? { directory_count: 1, errors: ["Directory '/media/c' (id=3) has no per-directory database"], estimated_size: 0, image_count: 0, valid: false }
          : { directory_count: 1, errors: [], estimated_size: 3000, image_count: 3, valid: true },
      'POST /api/settings/migration/import/start': () => ({ message: 'Import started', success: true }),
    })
    renderPage('/settings/data')
    await screen.findByTestId('migration-directories', {}, { timeout: 15_000 })
    const rows = screen.getAllByTestId('migration-directory')
    const importFrom = async (row: HTMLElement) => {
      fireEvent.click(within(row).getByTestId('migration-directory-menu'))
      fireEvent.click(await within(row).findByTestId('migration-directory-import'))
    }

    await importFrom(rows[2])
    await within(panel()).findByTestId('migration-check-errors')
    expect(fakeServer().requestsTo('POST', '/api/settings/migration/import/start')).toHaveLength(0)

    await importFrom(rows[0])
    await waitFor(() => expect(fakeServer().requestsTo('POST', '/api/settings/migration/import/start')).toHaveLength(1))
    expect(fakeServer().requestsTo('POST', '/api/settings/migration/import/validate')[1].body).toEqual({ mode: 'import', directory_ids: [1] })
    expect(fakeServer().requestsTo('POST', '/api/settings/migration/import/start')[0].body).toEqual({ mode: 'import', directory_ids: [1] })
  })

  it('shows a refusal in the server’s words', async () => {
    serve({ current: IDLE })
    renderPage('/settings/data')
    await screen.findByTestId('migration-directories', {}, { timeout: 15_000 })
    fireEvent.click(button('migration-undo'))
    const dialog = await screen.findByRole('dialog')
    expect(dialog.textContent).toContain("Removes from the main database what the copy added; the folders' databases keep their records.")
    fireEvent.click(within(dialog).getByTestId('dialog-confirm'))
    const refusal = await within(panel()).findByTestId('migration-refusal')
    expect(refusal.textContent).toBe('Cannot cleanup while migration is running')
  })
})
