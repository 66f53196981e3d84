// The question before a folder is pruned: every file that is not a favourite moves into a dumpster folder (the
// folder's own `dumpster`, or another one typed here, which the program accepts only on its own machine), and
// the favourites stay where they are.
import { useId, useState } from 'react'
import type { DirectoryRecord } from '../../../api/directories'
import { ConfirmDialog } from '../../../components/Dialog'

interface PruneDialogProps {
  directory: DirectoryRecord
  busy: boolean
  // A blank `dumpsterPath` is the folder's own dumpster.
  onConfirm: (dumpsterPath: string) => void
  onCancel: () => void
}

export function PruneDialog({ directory, busy, onConfirm, onCancel }: PruneDialogProps) {
  const [dumpsterPath, setDumpsterPath] = useState('')
  const hintId = useId()
  const ownDumpster = `${directory.path.replace(/\/+$/, '')}/dumpster`
  return (
    <ConfirmDialog
      title={`Prune “${directory.name}”?`}
      confirmLabel="Prune"
      danger
      busy={busy}
      testId="prune-dialog"
      onConfirm={() => onConfirm(dumpsterPath)}
      onCancel={onCancel}
    >
      <p>
        Every file of <span className="dialog-path">{directory.path}</span> that is not a favourite moves to{' '}
        <span className="dialog-path" data-testid="prune-default-dumpster">
          {ownDumpster}
        </span>{' '}
        and leaves the library. Favourites stay where they are.
      </p>
      <p>Nothing in the dumpster is replaced: a file whose name is taken there gets a number.</p>
      <label className="dialog-field">
        Dumpster folder (optional)
        <input
          data-testid="prune-dumpster-input"
          value={dumpsterPath}
          placeholder={ownDumpster}
          readOnly={busy}
          aria-describedby={hintId}
          onChange={(event) => setDumpsterPath(event.target.value)}
        />
      </label>
      <p className="directory-dialog-hint" id={hintId}>
        Another folder can be chosen only on the computer that runs the library.
      </p>
    </ConfirmDialog>
  )
}
