// Settings › Data › Database migration: the watched folders with their own databases, a check of what stands in
// the way of copying them into the main database, the copy with its live progress and its stop, the count
// comparison, undoing the copy and deleting the folders' databases. Every action but Stop waits while a job runs;
// a refusal shows the program's own words.
import { useCallback, useEffect, useReducer, useRef, useState } from 'react'
import { useQueryClient } from '@tanstack/react-query'
import { MIGRATION_EVENTS_PATH, useEvents, useStreamOpened } from '../../../api/events'
import {
  getMigrationStatus,
  refreshMigration,
  useCheckMigration,
  useDeleteSourceDatabases,
  useImportDirectory,
  useMigrationDirectories,
  useMigrationOverview,
  useStartMigration,
  useStopMigration,
  useUndoMigration,
  useVerifyMigration,
  type DeleteSourceAnswer,
  type MigrationCheck,
  type MigrationDirectory,
  type MigrationRequest,
  type MigrationVerification,
} from '../../../api/migration'
import { ActionMenu } from '../../../components/ActionMenu'
import { ConfirmDialog } from '../../../components/Dialog'
import { errorMessage } from '../../../errors'
import { formatBytes, formatNumber } from '../../../format'
import {
  INITIAL_MIGRATION_VIEW,
  keptDatabases,
  keptInText,
  MIGRATION_EVENT_TYPES,
  migrationReducer,
  progressFraction,
  progressText,
  shownErrors,
  stateText,
  summaryText,
} from './migrationState'

// While a run goes on, the status is read this often, so a missed event is caught up.
const STATUS_POLL_MS = 5_000

type Confirming = 'copy' | 'undo' | 'delete' | null

function CheckResult({ check }: { check: MigrationCheck }) {
  return (
    <div className="migration-result" data-testid="migration-check">
      <div data-testid="migration-check-counts">
        {formatNumber(check.image_count)} images · {formatBytes(check.estimated_size)}
      </div>
      {check.valid ? (
        <div className="migration-ready" data-testid="migration-check-ready">
          Ready
        </div>
      ) : (
        <ul className="migration-lines" data-testid="migration-check-errors">
          {check.errors.map((line, index) => (
            <li key={index}>{line}</li>
          ))}
        </ul>
      )}
    </div>
  )
}

const COUNTED = [
  ['images', 'Images'],
  ['files', 'Files'],
  ['tags', 'Tags'],
] as const

function VerifyResult({ report }: { report: MigrationVerification }) {
  const holds = { images: report.images_match, files: report.files_match, tags: report.tags_match }
  return (
    <div className="migration-result" data-testid="migration-verify">
      <table className="migration-counts">
        <thead>
          <tr>
            <th />
            <th>Main database</th>
            <th>Per-directory databases</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {COUNTED.map(([key, label]) => (
            <tr key={key} data-testid={`migration-verify-${key}`}>
              <th scope="row">{label}</th>
              <td>{formatNumber(report.main_db[key])}</td>
              <td>{formatNumber(report.directory_dbs[key])}</td>
              <td className={holds[key] ? 'migration-match' : 'migration-mismatch'}>{holds[key] ? '✓' : '✗'}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <p className="settings-note">Counts only: a hint, not a proof that nothing is missing</p>
    </div>
  )
}

function DeleteResult({ answer, directories }: { answer: DeleteSourceAnswer; directories: readonly MigrationDirectory[] }) {
  const kept = keptDatabases(answer, directories)
  return (
    <div className="migration-result" data-testid="migration-delete">
      <div data-testid="migration-delete-message">{answer.message}</div>
      {kept.length > 0 && (
        <ul className="migration-lines" data-testid="migration-kept">
          {kept.map((each, index) => (
            <li key={index} data-testid="migration-kept-database" data-directory-id={each.directoryId}>
              {each.name ? (
                <>
                  <strong>{each.name}</strong> kept: {each.reason}
                </>
              ) : (
                each.reason
              )}
            </li>
          ))}
        </ul>
      )}
    </div>
  )
}

function DirectoryRow({
  directory,
  selected,
  busy,
  onToggle,
  onImport,
}: {
  directory: MigrationDirectory
  selected: boolean
  busy: boolean
  onToggle: () => void
  onImport: () => void
}) {
  return (
    <tr data-testid="migration-directory" data-directory-id={directory.id}>
      <td>
        <input
          type="checkbox"
          aria-label={`Choose ${directory.name}`}
          data-testid="migration-directory-choose"
          checked={selected}
          disabled={busy}
          onChange={onToggle}
        />
      </td>
      <td>
        <div className="migration-directory-name">{directory.name}</div>
        <div className="migration-directory-path">
          {directory.path}
          {!directory.path_exists && (
            <span className="migration-missing" data-testid="migration-directory-missing">
              {' '}
              Folder missing
            </span>
          )}
        </div>
      </td>
      <td data-testid="migration-directory-database">{directory.db_exists ? 'Database' : 'No database'}</td>
      <td data-testid="migration-directory-images">{formatNumber(directory.image_count)}</td>
      <td>{formatBytes(directory.total_file_size)}</td>
      <td>
        {busy ? (
          <button type="button" className="button-quiet action-menu-toggle" disabled aria-label={`Actions for ${directory.name}`}>
            ⋯
          </button>
        ) : (
          <ActionMenu
            label={`Actions for ${directory.name}`}
            testId="migration-directory-menu"
            className="migration-directory-menu"
            actions={[{ label: 'Import', testId: 'migration-directory-import', run: onImport }]}
          />
        )}
      </td>
    </tr>
  )
}

export function MigrationPanel() {
  const client = useQueryClient()
  const overview = useMigrationOverview()
  const listed = useMigrationDirectories()
  const directories = listed.data ?? []
  const [view, dispatch] = useReducer(migrationReducer, INITIAL_MIGRATION_VIEW)
  const [chosen, setChosen] = useState<ReadonlySet<number>>(new Set())
  const [confirming, setConfirming] = useState<Confirming>(null)
  const [refusal, setRefusal] = useState<string | null>(null)
  const [check, setCheck] = useState<MigrationCheck | null>(null)
  const [report, setReport] = useState<MigrationVerification | null>(null)
  const [undone, setUndone] = useState<number | null>(null)
  const [deleted, setDeleted] = useState<DeleteSourceAnswer | null>(null)

  // Events seen so far: a status read begun before the latest of them may describe the job as it was before it,
  // so its answer is passed over (the reads that follow an event are the ones that count).
  const eventsSeen = useRef(0)
  const readStatus = useCallback(() => {
    const seen = eventsSeen.current
    getMigrationStatus().then(
      (status) => {
        if (seen === eventsSeen.current) dispatch({ type: 'status', status })
      },
      (error: unknown) => console.warn('[Migration] Could not read the status', errorMessage(error)),
    )
  }, [])

  // When the panel opens, and each time the stream (re)connects: events sent meanwhile were never seen.
  useEffect(() => readStatus(), [readStatus])
  useStreamOpened(MIGRATION_EVENTS_PATH, readStatus)
  useEffect(() => {
    if (!view.running) return
    const timer = setInterval(readStatus, STATUS_POLL_MS)
    return () => clearInterval(timer)
  }, [view.running, readStatus])

  const onEvent = useCallback(
    (event: Parameters<typeof migrationReducer>[1]) => {
      eventsSeen.current += 1
      dispatch(event)
      // The status holds the job's messages, which the events do not carry.
      if (event.type === 'migration_completed') {
        readStatus()
        refreshMigration(client)
      }
    },
    [client, readStatus],
  )
  useEvents(MIGRATION_EVENTS_PATH, MIGRATION_EVENT_TYPES, onEvent)

  const refused = (error: Error) => setRefusal(errorMessage(error))
  // Each action's result replaces whatever the last one showed.
  const begin = () => {
    setRefusal(null)
    setCheck(null)
    setReport(null)
    setUndone(null)
    setDeleted(null)
  }
  const checkRun = useCheckMigration({ onSuccess: setCheck, onError: refused })
  const start = useStartMigration({ onSuccess: readStatus, onError: refused })
  const importOne = useImportDirectory({
    onSuccess: (outcome) => {
      setCheck(outcome.check)
      if (outcome.started) readStatus()
    },
    onError: refused,
  })
  // A refused stop (the run had just ended) still needs the status that says so.
  const stop = useStopMigration({
    onSuccess: readStatus,
    onError: (error) => {
      refused(error)
      readStatus()
    },
  })
  const verify = useVerifyMigration({ onSuccess: setReport, onError: refused })
  const undo = useUndoMigration({
    onSuccess: (answer) => {
      setUndone(answer.removed)
      readStatus()
    },
    onError: refused,
  })
  const removeDatabases = useDeleteSourceDatabases({ onSuccess: setDeleted, onError: refused })

  const working =
    checkRun.isPending || start.isPending || importOne.isPending || verify.isPending || undo.isPending || removeDatabases.isPending
  const busy = view.running || working

  const request = (): MigrationRequest =>
    chosen.size === 0
      ? { mode: 'full' }
      : { mode: 'selective', directory_ids: directories.filter((each) => chosen.has(each.id)).map((each) => each.id) }
  const folderCount = chosen.size === 0 ? directories.length : chosen.size
  const toggle = (id: number) =>
    setChosen((current) => {
      const next = new Set(current)
      if (next.has(id)) next.delete(id)
      else next.add(id)
      return next
    })

  const confirm = () => {
    const what = confirming
    setConfirming(null)
    begin()
    if (what === 'copy') start.mutate(request())
    else if (what === 'undo') undo.mutate()
    else if (what === 'delete') removeDatabases.mutate()
  }

  const databases = directories.filter((each) => each.db_exists).length
  const headline = stateText(view)
  const line = progressText(view)
  const errors = shownErrors(view.errors)

  return (
    <section className="settings-panel migration" data-testid="migration-panel" aria-labelledby="migration-title">
      <h3 id="migration-title">Database migration</h3>
      {overview.data && (
        <p data-testid="migration-kept-in">{keptInText(overview.data.current_mode, databases)}</p>
      )}
      {(overview.error ?? listed.error) && (
        <p className="section-error" role="alert">
          {(overview.error ?? listed.error)?.message}
        </p>
      )}

      {directories.length > 0 && (
        <table className="migration-directories" data-testid="migration-directories">
          <thead>
            <tr>
              <th />
              <th>Folder</th>
              <th>Database</th>
              <th>Images</th>
              <th>Size</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {directories.map((directory) => (
              <DirectoryRow
                key={directory.id}
                directory={directory}
                selected={chosen.has(directory.id)}
                busy={busy}
                onToggle={() => toggle(directory.id)}
                onImport={() => {
                  begin()
                  importOne.mutate(directory.id)
                }}
              />
            ))}
          </tbody>
        </table>
      )}
      {listed.isSuccess && directories.length === 0 && <p className="settings-note">No watched folders.</p>}

      <div className="migration-actions">
        <button
          type="button"
          className="button"
          data-testid="migration-check-button"
          disabled={busy}
          onClick={() => {
            begin()
            checkRun.mutate(request())
          }}
        >
          Check
        </button>
        <button
          type="button"
          className="button button-primary"
          data-testid="migration-copy"
          disabled={busy}
          onClick={() => setConfirming('copy')}
        >
          Copy into the main database
        </button>
        {view.running && (
          <button
            type="button"
            className="button"
            data-testid="migration-stop"
            disabled={view.stoppingAt !== null || stop.isPending}
            onClick={() => {
              setRefusal(null)
              dispatch({ type: 'stop_requested' })
              stop.mutate()
            }}
          >
            Stop
          </button>
        )}
        <button
          type="button"
          className="button"
          data-testid="migration-verify-button"
          disabled={busy}
          onClick={() => {
            begin()
            verify.mutate()
          }}
        >
          Verify
        </button>
        <button type="button" className="button" data-testid="migration-undo" disabled={busy} onClick={() => setConfirming('undo')}>
          Undo copy
        </button>
        <button
          type="button"
          className="button button-danger"
          data-testid="migration-delete-button"
          disabled={busy}
          onClick={() => setConfirming('delete')}
        >
          Delete per-directory databases
        </button>
      </div>

      {refusal !== null && (
        <p className="section-error" role="alert" data-testid="migration-refusal">
          {refusal}
        </p>
      )}

      {(headline !== null || view.running) && (
        <div className="migration-job" data-testid="migration-job" data-status={view.status} data-running={view.running}>
          {headline !== null && (
            <div className="migration-state" data-testid="migration-state">
              {headline}
            </div>
          )}
          {view.running && (
            <>
              <div
                className="migration-bar"
                role="progressbar"
                aria-label="Copy progress"
                aria-valuemin={0}
                aria-valuemax={view.total}
                aria-valuenow={view.completed}
                data-testid="migration-bar"
              >
                <div className="migration-bar-fill" style={{ width: `${progressFraction(view) * 100}%` }} />
              </div>
              {line !== null && <div data-testid="migration-progress">{line}</div>}
            </>
          )}
          {!view.running && view.outcome && (
            <div data-testid="migration-summary">{summaryText(view.outcome)}</div>
          )}
          {!view.running && view.status === 'cancelled' && view.stopMessage && (
            <div data-testid="migration-stop-message">{view.stopMessage}</div>
          )}
          {view.errors.length > 0 && (
            <details className="migration-errors" data-testid="migration-errors">
              <summary>
                {view.errors.length === 1 ? '1 message' : `${formatNumber(view.errors.length)} messages`}
              </summary>
              <ul className="migration-lines">
                {errors.lines.map((each, index) => (
                  <li key={index}>{each}</li>
                ))}
              </ul>
              {errors.more && <div data-testid="migration-errors-more">{errors.more}</div>}
            </details>
          )}
        </div>
      )}

      {check && <CheckResult check={check} />}
      {report && <VerifyResult report={report} />}
      {undone !== null && (
        <div className="migration-result" data-testid="migration-undone">
          Removed {undone} copied images
        </div>
      )}
      {deleted && <DeleteResult answer={deleted} directories={directories} />}

      {confirming === 'copy' && (
        <ConfirmDialog
          title="Copy into the main database?"
          confirmLabel="Copy"
          onConfirm={confirm}
          onCancel={() => setConfirming(null)}
          testId="migration-confirm-copy"
        >
          <p>
            Copies the records of {folderCount} folders into the main database. The folders&apos; own databases stay until
            you delete them.
          </p>
        </ConfirmDialog>
      )}
      {confirming === 'undo' && (
        <ConfirmDialog
          title="Undo the copy?"
          confirmLabel="Undo copy"
          danger
          onConfirm={confirm}
          onCancel={() => setConfirming(null)}
          testId="migration-confirm-undo"
        >
          <p>Removes from the main database what the copy added; the folders&apos; databases keep their records.</p>
        </ConfirmDialog>
      )}
      {confirming === 'delete' && (
        <ConfirmDialog
          title="Delete the per-directory databases?"
          confirmLabel="Delete"
          danger
          onConfirm={confirm}
          onCancel={() => setConfirming(null)}
          testId="migration-confirm-delete"
        >
          <p>Deletes the databases of the folders whose every record is in the main database.</p>
          <p>A database with records missing there, or that collections or watch history point into, is kept.</p>
          <p>Afterwards these folders are no longer scanned into the library; their files stay on disk.</p>
        </ConfirmDialog>
      )}
    </section>
  )
}
