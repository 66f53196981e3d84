// Settings › Directories: the watched folders with their counters, adding one (the folder dialog in the
// desktop window, a typed path in a browser), the media types each shows, scans, checks against the disk,
// following a moved folder and removing folders one at a time or as a selection (which is also verified or
// repaired as a whole); under them the parent folders, and at the foot the removal of duplicate registrations and
// the library's maintenance. New directories, imports and finished tasks show live.
import { useEffect, useRef, useState, type FormEvent } from 'react'
import { useCoalescer } from '../../../api/coalesce'
import {
  useAddDirectory,
  useDirectories,
  useRefreshDirectories,
  useRefreshParentDirectories,
  useCheckSelection,
  useRemoveSelection,
  type DirectoryCreated,
  type DirectoryRecord,
  type SelectionChecked,
} from '../../../api/directories'
import { useLibraryEvents } from '../../../api/events'
import { useToast } from '../../../components/Toasts'
import { errorMessage } from '../../../errors'
import { formatCount } from '../../../format'
import { useShell } from '../../../shell/context'
import { progressOfDirectory, useTaskProgress } from '../activity'
import { DirectoryRow } from './DirectoryRow'
import { DuplicateRegistrations } from './DuplicateRegistrations'
import { LibraryMaintenance } from './LibraryMaintenance'
import { ParentFolders } from './ParentFolders'
import { RemoveDirectoriesDialog } from './RemoveDirectoriesDialog'
import './DirectoriesSection.css'

// Events after which the list's counters or rows are out of date; a new directory may also be a parent's child.
const LIST_CHANGES = ['directory_added', 'image_added', 'image_removed', 'task_completed', 'task_updated'] as const

interface Refresh {
  parents: boolean
}

// A folder added while family mode is locked is stored as not family-safe, and the answer carries the server's
// words for what that means.
type AddedDirectory = DirectoryCreated & { notice?: string }

const keyOf = (directory: Pick<DirectoryRecord, 'id' | 'library_id'>) => `${directory.library_id}/${directory.id}`

// What the last check of a selection answered: each library's message, then each folder's result (named as
// the list names it) or why it failed.
function SelectionResults({
  checked,
  names,
  onClose,
}: {
  checked: SelectionChecked
  names: ReadonlyMap<string, string>
  onClose: () => void
}) {
  return (
    <div className="selection-results" data-testid="selection-results" data-check={checked.check} role="status">
      <div className="selection-results-head">
        <div>
          {checked.messages.map((message) => (
            <p key={message} className="selection-results-message" data-testid="selection-results-message">
              {message}
            </p>
          ))}
          {checked.check === 'repair' && (
            <p className="selection-results-message" data-testid="selection-results-orphans">
              {formatCount(checked.orphanThumbnails, 'orphan thumbnail', 'orphan thumbnails')} cleaned
            </p>
          )}
        </div>
        <button className="button-quiet" data-testid="selection-results-close" onClick={onClose}>
          Close
        </button>
      </div>
      <ul className="selection-results-list">
        {checked.folders.map(({ directory, line, error }) => (
          <li
            key={keyOf(directory)}
            className={error === null ? 'selection-result' : 'selection-result selection-result-failed'}
            data-testid="selection-result"
            data-failed={error !== null}
          >
            <span className="selection-result-name">{names.get(keyOf(directory)) ?? `Folder ${directory.id}`}</span>
            <span>{error ?? line}</span>
          </li>
        ))}
        {checked.failures.map((failure) => (
          <li key={failure} className="selection-result selection-result-failed" data-testid="selection-result" data-failed>
            {failure}
          </li>
        ))}
      </ul>
    </div>
  )
}

export default function DirectoriesSection() {
  const shell = useShell()
  const toast = useToast()
  const [typedPath, setTypedPath] = useState('')
  const [pathMissing, setPathMissing] = useState(false)
  const progress = useTaskProgress()
  const directories = useDirectories()
  const add = useAddDirectory({
    onSuccess: (created: AddedDirectory) => {
      setTypedPath('')
      toast(`${created.name}: ${created.message}`, 'success')
      if (created.notice) toast(created.notice, 'info')
    },
    onError: (error) => toast(errorMessage(error), 'error'),
  })

  const refreshList = useRefreshDirectories()
  const refreshParents = useRefreshParentDirectories()
  const refresh = useCoalescer<Refresh>(
    (pending, next) => ({ parents: pending.parents || next.parents }),
    ({ parents }) => {
      refreshList()
      if (parents) refreshParents()
    },
  )
  useLibraryEvents(LIST_CHANGES, (event) => refresh.request({ parents: event.type === 'directory_added' }))

  // The selection by directory; a removed directory leaves it with its row.
  const [selectedKeys, setSelectedKeys] = useState<ReadonlySet<string>>(new Set())
  const [confirmingSelection, setConfirmingSelection] = useState(false)
  const removeSelection = useRemoveSelection({
    onSuccess: (answer) => {
      setConfirmingSelection(false)
      setSelectedKeys(new Set())
      if (answer.deleted > 0 || answer.failures.length === 0)
        toast(`Removed ${formatCount(answer.deleted, 'folder', 'folders')} (${formatCount(answer.image_count, 'item', 'items')})`, 'success')
      for (const failure of answer.failures) toast(failure, 'error')
    },
    onError: (error) => {
      setConfirmingSelection(false)
      toast(errorMessage(error), 'error')
    },
  })

  // The answer of the last Verify selected or Repair selected, until closed or another check.
  const [checked, setChecked] = useState<SelectionChecked | null>(null)
  const checkSelection = useCheckSelection({
    onSuccess: (answer) => setChecked(answer),
    onError: (error) => toast(errorMessage(error), 'error'),
  })

  const pickAndAdd = async () => {
    if (!shell) return
    try {
      const path = await shell.pickFolderToWatch()
      if (path !== null) add.mutate(path)
    } catch (error) {
      toast(errorMessage(error), 'error')
    }
  }

  const onSubmit = (event: FormEvent) => {
    event.preventDefault()
    const path = typedPath.trim()
    setPathMissing(path === '')
    if (path !== '') add.mutate(path)
  }

  const list = directories.data?.directories ?? []
  // A directory that left the list leaves the selection for good: a folder added later may get its id again.
  const [listSeen, setListSeen] = useState(directories.data)
  if (listSeen !== directories.data) {
    setListSeen(directories.data)
    const present = new Set(list.map(keyOf))
    if ([...selectedKeys].some((key) => !present.has(key)))
      setSelectedKeys(new Set([...selectedKeys].filter((key) => present.has(key))))
  }
  const selection = list.filter((directory) => selectedKeys.has(keyOf(directory)))
  const allSelected = list.length > 0 && selection.length === list.length
  const selectAll = useRef<HTMLInputElement>(null)
  useEffect(() => {
    if (selectAll.current) selectAll.current.indeterminate = selection.length > 0 && !allSelected
  })
  const select = (directory: DirectoryRecord, selected: boolean) =>
    setSelectedKeys((keys) => {
      const next = new Set(keys)
      if (selected) next.add(keyOf(directory))
      else next.delete(keyOf(directory))
      return next
    })

  return (
    <div className="directories" data-testid="directories-section">
      {shell ? (
        <div className="directory-add">
          <button className="button button-primary" data-testid="directory-pick" disabled={add.isPending} onClick={() => void pickAndAdd()}>
            Add folder…
          </button>
        </div>
      ) : (
        <form className="directory-add" onSubmit={onSubmit}>
          <input
            className="directory-add-path"
            data-testid="directory-path-input"
            placeholder="/path/to/a/folder"
            aria-label="Folder path"
            value={typedPath}
            aria-invalid={pathMissing}
            aria-describedby={pathMissing ? 'directory-path-error' : undefined}
            onChange={(event) => {
              setTypedPath(event.target.value)
              setPathMissing(false)
            }}
          />
          <button className="button button-primary" data-testid="directory-add" type="submit" disabled={add.isPending}>
            Add folder
          </button>
          {pathMissing && (
            <p className="section-error" id="directory-path-error" role="alert" data-testid="directory-path-error">
              Enter a folder path
            </p>
          )}
        </form>
      )}
      {directories.error && (
        <p className="section-error" role="alert">
          {directories.error.message}
        </p>
      )}
      {directories.isSuccess && list.length === 0 && (
        <p className="view-purpose" data-testid="directories-empty">
          No folders yet. Add one to start your library.
        </p>
      )}
      {list.length > 0 && (
        <div className="directory-selection" data-testid="selection-bar">
          <label className="check">
            <input
              ref={selectAll}
              type="checkbox"
              data-testid="directory-select-all"
              checked={allSelected}
              onChange={(event) => setSelectedKeys(new Set(event.target.checked ? list.map(keyOf) : []))}
            />
            Select all
          </label>
          {selection.length > 0 && (
            <>
              <span className="directory-selection-count" data-testid="selection-count" aria-live="polite">
                {selection.length} selected
              </span>
              <button
                className="button"
                data-testid="selection-verify"
                disabled={checkSelection.isPending}
                onClick={() => {
                  setChecked(null)
                  checkSelection.mutate({ check: 'verify', directories: selection })
                }}
              >
                Verify selected
              </button>
              <button
                className="button"
                data-testid="selection-repair"
                disabled={checkSelection.isPending}
                onClick={() => {
                  setChecked(null)
                  checkSelection.mutate({ check: 'repair', directories: selection })
                }}
              >
                Repair selected
              </button>
              {checkSelection.isPending && (
                <span className="directory-selection-working" data-testid="selection-working">
                  {checkSelection.variables.check === 'verify' ? 'Verifying…' : 'Repairing…'}
                </span>
              )}
              <button
                className="button"
                data-testid="selection-remove"
                disabled={removeSelection.isPending}
                onClick={() => setConfirmingSelection(true)}
              >
                Remove selected…
              </button>
              <button className="button-quiet" data-testid="selection-clear" onClick={() => setSelectedKeys(new Set())}>
                Clear selection
              </button>
            </>
          )}
        </div>
      )}
      {checked && (
        <SelectionResults
          checked={checked}
          names={new Map(list.map((directory) => [keyOf(directory), directory.name]))}
          onClose={() => setChecked(null)}
        />
      )}
      <ul className="directory-list" data-testid="directory-list">
        {list.map((directory) => (
          <DirectoryRow
            key={keyOf(directory)}
            directory={directory}
            progress={progressOfDirectory(progress, directory)}
            selected={selectedKeys.has(keyOf(directory))}
            onSelect={(selected) => select(directory, selected)}
          />
        ))}
      </ul>
      {confirmingSelection && selection.length > 0 && (
        <RemoveDirectoriesDialog
          directories={selection}
          busy={removeSelection.isPending}
          onConfirm={(keepImages) => removeSelection.mutate({ directories: selection, keepImages })}
          onCancel={() => setConfirmingSelection(false)}
        />
      )}
      <ParentFolders />
      <DuplicateRegistrations />
      <LibraryMaintenance />
    </div>
  )
}
