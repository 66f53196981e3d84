// Where a moved folder is now, typed (in a browser; the desktop window asks its folder dialog instead).
import { useId, useRef, useState } from 'react'
import type { DirectoryRecord } from '../../../api/directories'
import { Dialog } from '../../../components/Dialog'

interface ChangePathDialogProps {
  directory: DirectoryRecord
  busy: boolean
  onSubmit: (newPath: string) => void
  onCancel: () => void
}

export function ChangePathDialog({ directory, busy, onSubmit, onCancel }: ChangePathDialogProps) {
  const [typed, setTyped] = useState(directory.path)
  const [missing, setMissing] = useState(false)
  const input = useRef<HTMLInputElement>(null)
  const errorId = useId()
  const submit = () => {
    const path = typed.trim()
    setMissing(path === '')
    if (path !== '') onSubmit(path)
    else input.current?.focus()
  }
  return (
    <Dialog
      title={`Change the path of “${directory.name}”`}
      onClose={onCancel}
      onSubmit={submit}
      busy={busy}
      initialFocus={input}
      testId="change-path-dialog"
      actions={
        <>
          <button type="button" className="button" data-testid="dialog-cancel" disabled={busy} onClick={onCancel}>
            Cancel
          </button>
          <button type="submit" className="button button-primary" data-testid="change-path-submit" disabled={busy}>
            Change path
          </button>
        </>
      }
    >
      <p>
        Where the folder is now. Its items keep their tags, ratings and favourites; nothing on disk is moved.
      </p>
      <label className="dialog-field">
        New path
        <input
          ref={input}
          data-testid="change-path-input"
          value={typed}
          readOnly={busy}
          aria-invalid={missing}
          aria-describedby={missing ? errorId : undefined}
          onChange={(event) => {
            setTyped(event.target.value)
            setMissing(false)
          }}
        />
      </label>
      {missing && (
        <p className="section-error" id={errorId} role="alert" data-testid={errorId}>
          Enter a folder path
        </p>
      )}
    </Dialog>
  )
}
