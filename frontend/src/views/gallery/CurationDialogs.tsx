// The questions the selection's actions ask before they act: which folder to move the items to, whether to
// delete them (and their files), and the list of recently discarded items to restore.
import { useState } from 'react'
import { usePrimaryDirectories } from '../../api/directories'
import { ConfirmDialog, Dialog } from '../../components/Dialog'
import { errorMessage } from '../../errors'
import { formatCount, formatTimestamp } from '../../format'
import { entryKey, useRecentlyDiscarded, type DiscardedEntry } from './recentlyDiscarded'
import './CurationDialogs.css'

interface MoveDialogProps {
  count: number
  busy: boolean
  onMove: (targetDirectoryId: number) => void
  onCancel: () => void
}

export function MoveDialog({ count, busy, onMove, onCancel }: MoveDialogProps) {
  const directories = usePrimaryDirectories()
  const [target, setTarget] = useState<number | null>(null)
  const folders = directories.data?.directories ?? []
  return (
    <Dialog
      title={`Move ${formatCount(count, 'item', 'items')} to a folder`}
      testId="move-dialog"
      busy={busy}
      onClose={onCancel}
      onSubmit={() => target !== null && onMove(target)}
      actions={
        <>
          <button type="button" className="button" data-testid="dialog-cancel" disabled={busy} onClick={onCancel}>
            Cancel
          </button>
          <button type="submit" className="button button-primary" data-testid="move-confirm" disabled={busy || target === null}>
            Move
          </button>
        </>
      }
    >
      <p className="curation-hint">The files go into the folder itself; a name already taken there gets a number.</p>
      {directories.error && <p className="section-error">{errorMessage(directories.error)}</p>}
      {directories.isSuccess && folders.length === 0 && <p>The library watches no folder.</p>}
      <div className="move-folders" role="radiogroup" aria-label="Watched folders">
        {folders.map((folder) => (
          <label key={folder.id} className="move-folder" data-testid="move-folder" data-directory-id={folder.id}>
            <input
              type="radio"
              name="move-target"
              value={folder.id}
              checked={target === folder.id}
              disabled={busy || !folder.path_exists}
              onChange={() => setTarget(folder.id)}
            />
            <span className="move-folder-text">
              <span className="move-folder-name">{folder.name}</span>
              <span className="dialog-path">{folder.path}</span>
              {!folder.path_exists && <span className="curation-hint">Its folder is not on disk</span>}
            </span>
          </label>
        ))}
      </div>
    </Dialog>
  )
}

interface DeleteDialogProps {
  count: number
  busy: boolean
  onDelete: (deleteFiles: boolean) => void
  onCancel: () => void
}

export function DeleteDialog({ count, busy, onDelete, onCancel }: DeleteDialogProps) {
  const [deleteFiles, setDeleteFiles] = useState(false)
  return (
    <ConfirmDialog
      title={`Delete ${formatCount(count, 'item', 'items')} from the library?`}
      confirmLabel="Delete"
      danger
      busy={busy}
      testId="delete-dialog"
      onConfirm={() => onDelete(deleteFiles)}
      onCancel={onCancel}
    >
      <p>Their tags, ratings and favourites go with them.</p>
      <label className="check">
        <input
          type="checkbox"
          data-testid="delete-files"
          checked={deleteFiles}
          disabled={busy}
          onChange={(event) => setDeleteFiles(event.target.checked)}
        />
        Also delete the files from disk
      </label>
    </ConfirmDialog>
  )
}

interface RecentlyDiscardedProps {
  onRestore: (entries: readonly DiscardedEntry[]) => Promise<void>
  onClose: () => void
}

export function RecentlyDiscardedDialog({ onRestore, onClose }: RecentlyDiscardedProps) {
  const entries = useRecentlyDiscarded()
  // The entries a restore is under way for.
  const [restoring, setRestoring] = useState<ReadonlySet<string>>(new Set())
  const restore = async (chosen: readonly DiscardedEntry[]) => {
    const keys = chosen.map(entryKey)
    setRestoring((current) => new Set([...current, ...keys]))
    try {
      await onRestore(chosen)
    } finally {
      setRestoring((current) => new Set([...current].filter((key) => !keys.includes(key))))
    }
  }
  const waiting = entries.filter((entry) => !restoring.has(entryKey(entry)))
  return (
    <Dialog
      title="Recently discarded"
      testId="recently-discarded"
      onClose={onClose}
      actions={
        <>
          <button type="button" className="button" data-testid="dialog-cancel" onClick={onClose}>
            Close
          </button>
          <button
            type="button"
            className="button button-primary"
            data-testid="restore-all"
            disabled={waiting.length === 0}
            onClick={() => void restore(waiting)}
          >
            Restore all
          </button>
        </>
      }
    >
      <p className="curation-hint">
        Items this browser put in their folder&rsquo;s dumpster. Restoring moves the file back to where it was.
      </p>
      {entries.length === 0 ? (
        <p data-testid="discarded-empty">Nothing discarded here.</p>
      ) : (
        <ul className="discarded-list">
          {entries.map((entry) => (
            <li key={entryKey(entry)} className="discarded-entry" data-testid="discarded-entry" data-id={entry.id}>
              <span className="discarded-text">
                <span className="discarded-name">{entry.filename}</span>
                <span className="curation-hint">
                  {entry.directory_name ?? `Folder ${entry.directory_id}`} · {formatTimestamp(entry.discarded_at)}
                </span>
              </span>
              <button
                type="button"
                className="button"
                data-testid="discarded-restore"
                disabled={restoring.has(entryKey(entry))}
                onClick={() => void restore([entry])}
              >
                Restore
              </button>
            </li>
          ))}
        </ul>
      )}
    </Dialog>
  )
}
