// The parent folders: folders whose subfolders are each watched, with new subfolders added as they appear. Adding
// one (the folder dialog in the desktop window, a typed path in a browser), and per parent stopping to watch it
// (its subfolders stay) or removing it with its subfolders.
import { useId, useState, type FormEvent } from 'react'
import {
  useAddParentDirectory,
  useParentDirectories,
  useRemoveParentDirectory,
  type ParentDirectory,
} from '../../../api/directories'
import { ConfirmDialog } from '../../../components/Dialog'
import { useToast } from '../../../components/Toasts'
import { errorMessage } from '../../../errors'
import { formatCount } from '../../../format'
import { useShell } from '../../../shell/context'
import './ParentFolders.css'

function Flag({ on, label }: { on: boolean; label: string }) {
  return (
    <span className={on ? 'parent-flag parent-flag-on' : 'parent-flag'} data-testid={`parent-flag-${label}`} data-on={on}>
      {label} {on ? 'on' : 'off'}
    </span>
  )
}

export function ParentFolders() {
  const shell = useShell()
  const toast = useToast()
  const headingId = useId()
  const errorId = useId()
  const parents = useParentDirectories()
  const [typedPath, setTypedPath] = useState('')
  const [pathMissing, setPathMissing] = useState(false)
  const [removing, setRemoving] = useState<ParentDirectory | null>(null)
  const onError = (error: Error) => toast(errorMessage(error), 'error')

  const add = useAddParentDirectory({
    // While family mode is locked the subfolders are added as not family-safe, and the answer says so.
    onSuccess: (answer: { message: string; notice?: string }) => {
      setTypedPath('')
      toast(answer.message, 'success')
      if (answer.notice) toast(answer.notice, 'info')
    },
    onError,
  })
  const remove = useRemoveParentDirectory({
    onSuccess: (answer) => {
      setRemoving(null)
      toast(answer.message, 'success')
    },
    onError: (error) => {
      setRemoving(null)
      onError(error)
    },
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

  const list = parents.data?.parents ?? []
  const busyWith = (parent: ParentDirectory) =>
    remove.isPending && remove.variables.parent.path === parent.path && remove.variables.parent.library_id === parent.library_id

  return (
    <section className="parent-folders" aria-labelledby={headingId} data-testid="parent-folders">
      <h3 id={headingId}>Parent folders</h3>
      <p className="view-purpose">
        Every subfolder of a parent folder is watched as a folder of its own, and new subfolders are added as they appear.
      </p>
      {shell ? (
        <div className="directory-add">
          <button className="button" data-testid="parent-pick" disabled={add.isPending} onClick={() => void pickAndAdd()}>
            Add parent folder…
          </button>
        </div>
      ) : (
        <form className="directory-add" onSubmit={onSubmit}>
          <input
            className="directory-add-path"
            data-testid="parent-path-input"
            placeholder="/path/to/a/parent/folder"
            aria-label="Parent folder path"
            value={typedPath}
            aria-invalid={pathMissing}
            aria-describedby={pathMissing ? errorId : undefined}
            onChange={(event) => {
              setTypedPath(event.target.value)
              setPathMissing(false)
            }}
          />
          <button className="button" data-testid="parent-add" type="submit" disabled={add.isPending}>
            Add parent folder
          </button>
          {pathMissing && (
            <p className="section-error" id={errorId} role="alert" data-testid="parent-path-error">
              Enter a folder path
            </p>
          )}
        </form>
      )}
      {parents.error && (
        <p className="section-error" role="alert">
          {parents.error.message}
        </p>
      )}
      {parents.isSuccess && list.length === 0 && (
        <p className="parent-empty" data-testid="parents-empty">
          No parent folders.
        </p>
      )}
      <ul className="parent-list" data-testid="parent-list">
        {list.map((parent) => (
          <li key={`${parent.library_id}\n${parent.path}`} className="parent" data-testid="parent-row" data-path={parent.path}>
            <div className="parent-main">
              <div className="parent-path" title={parent.path}>
                {parent.path}
              </div>
              <div className="parent-facts">
                <span data-testid="parent-library">{parent.library_name}</span>
                <span data-testid="parent-child-count">{formatCount(parent.child_count, 'subfolder', 'subfolders')}</span>
                <Flag on={parent.auto_tag} label="auto-tag" />
                <Flag on={parent.recursive} label="recursive" />
              </div>
            </div>
            <div className="parent-controls">
              <button
                className="button"
                data-testid="parent-stop"
                disabled={busyWith(parent)}
                onClick={() => remove.mutate({ parent, removeChildren: false })}
              >
                Stop watching
              </button>
              <button
                className="button"
                data-testid="parent-remove"
                disabled={busyWith(parent)}
                onClick={() => setRemoving(parent)}
              >
                Remove with subfolders
              </button>
            </div>
          </li>
        ))}
      </ul>
      {removing && (
        <ConfirmDialog
          title="Remove the parent folder and its subfolders?"
          confirmLabel={`Remove ${formatCount(removing.child_count, 'subfolder', 'subfolders')}`}
          danger
          busy={remove.isPending}
          testId="parent-remove-dialog"
          onConfirm={() => remove.mutate({ parent: removing, removeChildren: true })}
          onCancel={() => setRemoving(null)}
        >
          <p>
            <span className="dialog-path">{removing.path}</span> is no longer watched, and its{' '}
            {formatCount(removing.child_count, 'subfolder leaves', 'subfolders leave')} the library with their items,
            thumbnails and tag counts.
          </p>
          <p>The files on disk stay where they are; nothing is deleted from the folders.</p>
        </ConfirmDialog>
      )}
    </section>
  )
}
