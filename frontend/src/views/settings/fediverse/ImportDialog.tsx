// Import… of a board's post: which of the library's watched folders it goes into, the original file or the
// board's smaller sample, and a file name of the user's choosing (else the program names it after the post). The
// answer says whether the post came in or was there already; the gallery shows the new picture through the
// importer's own event.
import { useId, useState } from 'react'
import { usePrimaryDirectories, type DirectoryRecord } from '../../../api/directories'
import { useImportItem, variantOf, type ImportAnswer, type ImportKind, type ImportRequest, type RemoteItem } from '../../../api/online'
import { Dialog } from '../../../components/Dialog'
import { useToast } from '../../../components/Toasts'
import { errorMessage } from '../../../errors'
import { importedText } from './text'

// The body the server gets: a blank name is left out, so the program picks one.
export function importRequest(directoryId: number, kind: ImportKind, filename: string): ImportRequest {
  const name = filename.trim()
  return name === '' ? { directory_id: directoryId, kind } : { directory_id: directoryId, kind, filename: name }
}

interface ImportDialogProps {
  sourceId: string
  item: RemoteItem
  onClose: () => void
}

export default function ImportDialog({ sourceId, item, onClose }: ImportDialogProps) {
  const toast = useToast()
  const directories = usePrimaryDirectories()
  const folders = directories.data?.directories ?? []
  const [target, setTarget] = useState<number | null>(null)
  const [kind, setKind] = useState<ImportKind>('original')
  const [filename, setFilename] = useState('')
  const folderGroup = useId()
  const kindGroup = useId()
  const nameOf = (answer: ImportAnswer) =>
    folders.find((folder: DirectoryRecord) => folder.id === answer.directory_id)?.name ?? String(answer.directory_id)
  const run = useImportItem(sourceId, item.remote_post_id, {
    onSuccess: (answer) => {
      toast(importedText(answer.status, nameOf(answer)), 'success')
      onClose()
    },
    // The dialog stays, so another folder or name can be tried.
    onError: (error) => toast(errorMessage(error), 'error'),
  })
  const busy = run.isPending
  const hasSample = variantOf(item, 'sample') !== undefined
  const submit = () => {
    if (target === null) return
    run.mutate(importRequest(target, kind, filename))
  }
  return (
    <Dialog
      title={`Import post ${item.remote_post_id}`}
      testId="online-import-dialog"
      busy={busy}
      onClose={onClose}
      onSubmit={submit}
      actions={
        <>
          <button type="button" className="button" data-testid="dialog-cancel" disabled={busy} onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="button button-primary" data-testid="online-import-confirm" disabled={busy || target === null}>
            {busy ? 'Importing…' : 'Import'}
          </button>
        </>
      }
    >
      <fieldset className="choice-fieldset">
        <legend>Folder</legend>
        {directories.isPending && <p className="settings-note">Loading folders…</p>}
        {directories.error && <p className="online-error">{errorMessage(directories.error)}</p>}
        {directories.isSuccess && folders.length === 0 && <p className="settings-note">The library watches no folder.</p>}
        <div className="online-choices" role="radiogroup" aria-label="Watched folders">
          {folders.map((folder) => (
            <label key={folder.id} className="online-choice" data-testid="online-import-folder" data-directory-id={folder.id}>
              <input
                type="radio"
                name={folderGroup}
                value={folder.id}
                checked={target === folder.id}
                disabled={busy || !folder.path_exists}
                onChange={() => setTarget(folder.id)}
              />
              <span className="online-choice-text">
                <span className="online-choice-name">{folder.name}</span>
                <span className="dialog-path">{folder.path}</span>
                {!folder.path_exists && <span className="settings-note">Its folder is not on disk</span>}
              </span>
            </label>
          ))}
        </div>
      </fieldset>
      <fieldset className="choice-fieldset">
        <legend>File</legend>
        <div className="online-choices online-choices-row" role="radiogroup" aria-label="File">
          <label className="check">
            <input
              type="radio"
              name={kindGroup}
              data-testid="online-import-original"
              checked={kind === 'original'}
              disabled={busy}
              onChange={() => setKind('original')}
            />
            Original
          </label>
          {hasSample && (
            <label className="check">
              <input
                type="radio"
                name={kindGroup}
                data-testid="online-import-sample"
                checked={kind === 'sample'}
                disabled={busy}
                onChange={() => setKind('sample')}
              />
              Sample
            </label>
          )}
        </div>
      </fieldset>
      <label className="online-field">
        File name (optional)
        <input
          type="text"
          data-testid="online-import-filename"
          value={filename}
          disabled={busy}
          onChange={(event) => setFilename(event.target.value)}
        />
        <span className="settings-note">Left empty, the file is named after the board and the post.</span>
      </label>
    </Dialog>
  )
}
