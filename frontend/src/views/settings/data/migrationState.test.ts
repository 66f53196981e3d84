import { describe, expect, it } from 'vitest'
import type { MigrationStatus } from '../../../api/migration'
import {
  INITIAL_MIGRATION_VIEW,
  keptDatabases,
  keptInText,
  migrationReducer,
  progressFraction,
  progressText,
  shownErrors,
  stateText,
  summaryText,
  type MigrationAction,
  type MigrationView,
} from './migrationState'

const started: MigrationAction = { type: 'migration_started', data: { directory_count: 2, mode: 'selective' } }
const firstFolder: MigrationAction = {
  type: 'migration_progress',
  data: { completed: 0, directories_completed: 0, directory_id: 1, directory_name: 'A', total: 5 },
}
const secondFolder: MigrationAction = {
  type: 'migration_progress',
  data: { completed: 3, directories_completed: 1, directory_id: 2, directory_name: 'b', total: 5 },
}
const completed: MigrationAction = {
  type: 'migration_completed',
  data: { directories_completed: 2, total_failed: 0, total_migrated: 5, total_skipped: 2 },
}
const stopped: MigrationAction = { type: 'migration_error', data: { error: 'Migration cancelled by user' } }

function status(fields: Partial<MigrationStatus>): MigrationAction {
  return {
    type: 'status',
    status: {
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
      ...fields,
    },
  }
}

const after = (...actions: MigrationAction[]): MigrationView => actions.reduce(migrationReducer, INITIAL_MIGRATION_VIEW)

describe('the migration panel’s view of the job', () => {
  it('runs from migration_started, with no folder line before the first folder', () => {
    const view = after(started)
    expect(view).toMatchObject({ status: 'running', running: true, directoriesTotal: 2, outcome: null })
    expect(progressText(view)).toBeNull()
    expect(stateText(view)).toBe('Copying into the main database')
  })

  it('names the folder being copied and fills the bar from each migration_progress', () => {
    const table: [MigrationAction[], string, number][] = [
      [[started, firstFolder], 'Folder 1 of 2: A', 0],
      [[started, firstFolder, secondFolder], 'Folder 2 of 2: b', 0.6],
    ]
    for (const [actions, line, fraction] of table) {
      const view = after(...actions)
      expect(progressText(view)).toBe(line)
      expect(progressFraction(view)).toBeCloseTo(fraction)
    }
  })

  it('ends with the summary from migration_completed', () => {
    const view = after(started, firstFolder, secondFolder, completed)
    expect(view).toMatchObject({ status: 'completed', running: false, currentDirectory: null, completed: 5 })
    expect(view.outcome && summaryText(view.outcome)).toBe('Copied 5 (2 were already there), 0 failed')
    expect(stateText(view)).toBe('Completed')
  })

  it('reads "Completed with errors" whenever the status holds messages', () => {
    const view = after(
      started,
      completed,
      status({ status: 'completed', total: 5, completed: 5, directories_total: 2, directories_completed: 2, errors: ['Directory 7 not found, skipping'] }),
    )
    expect(stateText(view)).toBe('Completed with errors')
    expect(view.outcome).not.toBeNull()
  })

  it('says the summary’s counts as copied, already there and failed', () => {
    const table: [number, number, number, string][] = [
      [5, 2, 0, 'Copied 5 (2 were already there), 0 failed'],
      [10, 0, 3, 'Copied 7 (0 were already there), 3 failed'],
      [0, 0, 0, 'Copied 0 (0 were already there), 0 failed'],
    ]
    for (const [totalMigrated, totalSkipped, totalFailed, text] of table)
      expect(summaryText({ directoriesCompleted: 1, totalMigrated, totalSkipped, totalFailed })).toBe(text)
  })

  it('shows a stop from migration_error as stopping until the folder being copied is finished', () => {
    const view = after(started, firstFolder, stopped)
    expect(view).toMatchObject({ status: 'cancelled', running: true, stoppingAt: 0, stopMessage: 'Migration cancelled by user' })
    expect(stateText(view)).toBe('Stopping… the folder being copied is finished first')

    // The stopped run is still copying folder 1: the status reads cancelled, but nothing has ended.
    const copying = migrationReducer(view, status({ status: 'cancelled', current_directory: 'A', current_directory_id: 1, directories_total: 2 }))
    expect(copying.running).toBe(true)
    expect(stateText(copying)).toBe('Stopping… the folder being copied is finished first')

    // Folder 1 is done: the run sees the stop before the next one and ends.
    const ended = migrationReducer(
      copying,
      status({ status: 'cancelled', current_directory: 'A', current_directory_id: 1, directories_total: 2, directories_completed: 1, completed: 3, total: 5 }),
    )
    expect(ended).toMatchObject({ running: false, stoppingAt: null, status: 'cancelled' })
    expect(stateText(ended)).toBe('Stopped')
  })

  it('takes a stop during the last folder as the run’s normal end', () => {
    const view = after(started, firstFolder, secondFolder, { type: 'stop_requested' }, stopped, completed)
    expect(view).toMatchObject({ status: 'completed', running: false, stoppingAt: null })
  })

  it('keeps the stop asked for here and the one the event reports as one stop', () => {
    const view = after(started, firstFolder, secondFolder, { type: 'stop_requested' }, stopped)
    expect(view.stoppingAt).toBe(1)
  })

  it('ends a stop that came before the first folder once the status reads cancelled', () => {
    const view = after(started, { type: 'stop_requested' }, status({ status: 'cancelled', directories_total: 2 }))
    expect(view).toMatchObject({ running: false, stoppingAt: null })
  })

  it('catches up from the status read when the stream reconnects', () => {
    // The panel missed the start and the first folder while the stream was away.
    const running = after(
      status({ status: 'running', total: 5, completed: 3, directories_total: 2, directories_completed: 1, current_directory: 'b', current_directory_id: 2 }),
    )
    expect(running.running).toBe(true)
    expect(progressText(running)).toBe('Folder 2 of 2: b')
    expect(progressFraction(running)).toBeCloseTo(0.6)

    // It also missed the end.
    const done = migrationReducer(
      running,
      status({ status: 'completed', total: 5, completed: 5, directories_total: 2, directories_completed: 2 }),
    )
    expect(done).toMatchObject({ running: false, status: 'completed', currentDirectory: null })
    expect(stateText(done)).toBe('Completed')
    expect(done.outcome).toBeNull()
  })

  it('forgets the last summary when the job was reset', () => {
    const view = after(started, completed, status({ status: 'idle' }))
    expect(view.outcome).toBeNull()
    expect(stateText(view)).toBeNull()
  })

  it('lists the first 200 messages and says how many more there are', () => {
    const lines = Array.from({ length: 203 }, (_, index) => `line ${index}`)
    expect(shownErrors(lines).lines).toHaveLength(200)
    expect(shownErrors(lines).more).toBe('and 3 more')
    expect(shownErrors(lines.slice(0, 200)).more).toBeNull()
  })
})

describe('the panel’s texts', () => {
  it('says where the records are kept', () => {
    expect(keptInText('main_db', 0)).toBe('Records are kept in: the main database')
    expect(keptInText('per_directory', 2)).toBe('Records are kept in: per-directory databases (2 folders)')
  })

  it('names each database the removal kept, with its reason', () => {
    const directories = [
      { id: 1, name: 'A', path: '/x/a', path_exists: true, db_exists: true, image_count: 3, total_file_size: 0 },
      { id: 2, name: 'b', path: '/x/b', path_exists: true, db_exists: true, image_count: 2, total_file_size: 0 },
    ]
    const kept = keptDatabases(
      {
        deleted: 0,
        success: false,
        message: 'Deleted 0 database(s) with 2 error(s)',
        error:
          'Failed to delete database for directory 1: 2 records are not in the main database; ' +
          'Failed to delete database for directory 2: 1 collection members and watch-history entries point into it',
      },
      directories,
    )
    expect(kept).toEqual([
      { directoryId: 1, name: 'A', reason: '2 records are not in the main database' },
      { directoryId: 2, name: 'b', reason: '1 collection members and watch-history entries point into it' },
    ])
    expect(keptDatabases({ deleted: 2, success: true, message: 'Deleted 2 source database(s)' }, directories)).toEqual([])
  })
})
