// What the migration panel knows of the copy job: built from the job's events as they come and from its status,
// read when the panel opens, whenever the stream (re)connects and every few seconds while the job runs, so what a
// missed event would have said is caught up.
import type { EventOf } from '../../../api/events'
import type { DeleteSourceAnswer, MigrationDirectory, MigrationStatus, MigrationStatusText } from '../../../api/migration'

export interface MigrationOutcome {
  directoriesCompleted: number
  totalFailed: number
  totalMigrated: number
  totalSkipped: number
}

export interface MigrationView {
  status: MigrationStatusText
  // A copy run is under way as far as the panel can tell (also while a stop waits for the current folder).
  running: boolean
  // Set from a stop until the stopped run has ended: the folders dealt with when the stop came. The run ends once
  // it has finished that folder (the count moves past this), or at once when it had not begun a folder yet.
  stoppingAt: number | null
  total: number
  completed: number
  directoriesTotal: number
  directoriesCompleted: number
  currentDirectory: string | null
  currentDirectoryId: number | null
  errors: string[]
  // The last migration_completed, for the summary (the status does not carry these counts).
  outcome: MigrationOutcome | null
  // The last migration_error's text.
  stopMessage: string | null
}

export const INITIAL_MIGRATION_VIEW: MigrationView = {
  status: 'idle',
  running: false,
  stoppingAt: null,
  total: 0,
  completed: 0,
  directoriesTotal: 0,
  directoriesCompleted: 0,
  currentDirectory: null,
  currentDirectoryId: null,
  errors: [],
  outcome: null,
  stopMessage: null,
}

export type MigrationAction =
  | EventOf<'migration_started'>
  | EventOf<'migration_progress'>
  | EventOf<'migration_completed'>
  | EventOf<'migration_error'>
  | { type: 'status'; status: MigrationStatus }
  | { type: 'stop_requested' }

export const MIGRATION_EVENT_TYPES = [
  'migration_started',
  'migration_progress',
  'migration_completed',
  'migration_error',
] as const

function stopping(view: MigrationView): MigrationView {
  return view.stoppingAt !== null ? view : { ...view, stoppingAt: view.directoriesCompleted }
}

// Whether the stopped run the status describes has ended: it completed (a stop during its last folder), it was
// reset, or it has finished the folder it was copying (it sees the stop before the next one).
function stoppedRunEnded(status: MigrationStatus, stoppingAt: number): boolean {
  if (status.status === 'completed' || status.status === 'idle') return true
  if (status.status !== 'cancelled') return false
  return status.directories_completed > stoppingAt || status.current_directory_id === null
}

export function migrationReducer(view: MigrationView, action: MigrationAction): MigrationView {
  switch (action.type) {
    case 'migration_started':
      return {
        ...INITIAL_MIGRATION_VIEW,
        status: 'running',
        running: true,
        directoriesTotal: action.data.directory_count,
      }
    case 'migration_progress':
      return {
        ...view,
        running: true,
        status: view.stoppingAt !== null ? view.status : 'running',
        total: action.data.total,
        completed: action.data.completed,
        directoriesCompleted: action.data.directories_completed,
        currentDirectory: action.data.directory_name,
        currentDirectoryId: action.data.directory_id,
      }
    case 'migration_completed':
      return {
        ...view,
        status: 'completed',
        running: false,
        stoppingAt: null,
        completed: action.data.total_migrated,
        directoriesCompleted: action.data.directories_completed,
        currentDirectory: null,
        currentDirectoryId: null,
        outcome: {
          directoriesCompleted: action.data.directories_completed,
          totalFailed: action.data.total_failed,
          totalMigrated: action.data.total_migrated,
          totalSkipped: action.data.total_skipped,
        },
      }
    case 'migration_error':
      return { ...stopping(view), status: 'cancelled', stopMessage: action.data.error }
    case 'stop_requested':
      return stopping(view)
    case 'status': {
      const { status } = action
      const read: MigrationView = {
        ...view,
        status: status.status,
        total: status.total,
        completed: status.completed,
        directoriesTotal: status.directories_total,
        directoriesCompleted: status.directories_completed,
        currentDirectory: status.current_directory,
        currentDirectoryId: status.current_directory_id,
        errors: status.errors,
      }
      if (view.stoppingAt !== null) {
        const ended = stoppedRunEnded(status, view.stoppingAt)
        return { ...read, running: !ended, stoppingAt: ended ? null : view.stoppingAt }
      }
      // A cancelled job read without having seen its stop: whether its run still finishes a folder cannot be
      // told, so the panel takes it as ended (a start it refuses says so).
      return { ...read, running: status.status === 'running', outcome: status.status === 'idle' ? null : view.outcome }
    }
  }
}

// The line under the bar: which folder of how many is being copied.
export function progressText(view: MigrationView): string | null {
  if (!view.running || view.currentDirectory === null) return null
  const total = Math.max(view.directoriesTotal, view.directoriesCompleted + 1)
  return `Folder ${view.directoriesCompleted + 1} of ${total}: ${view.currentDirectory}`
}

// The bar's fill, 0 to 1.
export function progressFraction(view: MigrationView): number {
  if (view.total <= 0) return 0
  return Math.min(1, Math.max(0, view.completed / view.total))
}

export function summaryText(outcome: MigrationOutcome): string {
  const copied = outcome.totalMigrated - outcome.totalFailed
  return `Copied ${copied} (${outcome.totalSkipped} were already there), ${outcome.totalFailed} failed`
}

// The panel's head line for the job, or null before any job.
export function stateText(view: MigrationView): string | null {
  if (view.stoppingAt !== null) return 'Stopping… the folder being copied is finished first'
  if (view.running) return 'Copying into the main database'
  switch (view.status) {
    case 'completed':
      return view.errors.length > 0 ? 'Completed with errors' : 'Completed'
    case 'cancelled':
      return 'Stopped'
    default:
      return null
  }
}

export const ERRORS_SHOWN = 200

// The job's messages as the list shows them: the first 200, and how many more there are.
export function shownErrors(errors: readonly string[]): { lines: string[]; more: string | null } {
  const lines = errors.slice(0, ERRORS_SHOWN)
  const rest = errors.length - lines.length
  return { lines, more: rest > 0 ? `and ${rest} more` : null }
}

export interface KeptDatabase {
  directoryId: number
  name: string
  reason: string
}

const KEPT_LINE = /^Failed to delete database for directory (-?\d+): ([\s\S]*)$/
const KEPT_SEPARATOR = '; Failed to delete database for directory '

// Each database the removal kept, with its reason, from the answer's joined failure lines; the folder's name from
// the list when it is known. A line of another form is kept whole as the reason.
export function keptDatabases(answer: DeleteSourceAnswer, directories: readonly MigrationDirectory[]): KeptDatabase[] {
  if (!answer.error) return []
  const names = new Map(directories.map((each) => [each.id, each.name]))
  const lines = answer.error.split(KEPT_SEPARATOR).map((line, index) =>
    index === 0 ? line : `Failed to delete database for directory ${line}`,
  )
  return lines.map((line) => {
    const match = KEPT_LINE.exec(line)
    if (!match) return { directoryId: 0, name: '', reason: line }
    const directoryId = Number(match[1])
    return { directoryId, name: names.get(directoryId) ?? `Folder ${directoryId}`, reason: match[2] }
  })
}

// The head: where the records are kept now.
export function keptInText(mode: 'per_directory' | 'main_db', databases: number): string {
  if (mode === 'main_db') return 'Records are kept in: the main database'
  return `Records are kept in: per-directory databases (${databases} ${databases === 1 ? 'folder' : 'folders'})`
}
