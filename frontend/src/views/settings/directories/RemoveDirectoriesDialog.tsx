// The question before folders leave the library: which ones, that their files stay on disk, and whether their
// thumbnails and tag counts stay too (`keep_images`).
import { useState } from 'react'
import type { DirectoryRecord } from '../../../api/directories'
import { ConfirmDialog } from '../../../components/Dialog'

interface RemoveDirectoriesDialogProps {
  directories: DirectoryRecord[]
  busy: boolean
  onConfirm: (keepImages: boolean) => void
  onCancel: () => void
}

export function RemoveDirectoriesDialog({ directories, busy, onConfirm, onCancel }: RemoveDirectoriesDialogProps) {
  const [keepImages, setKeepImages] = useState(false)
  const single = directories.length === 1 ? directories[0] : null
  return (
    <ConfirmDialog
      title={single ? `Remove “${single.name}”?` : `Remove ${directories.length} folders?`}
      confirmLabel={single ? 'Remove' : `Remove ${directories.length} folders`}
      danger
      busy={busy}
      testId="remove-dialog"
      onConfirm={() => onConfirm(keepImages)}
      onCancel={onCancel}
    >
      {single ? (
        <p>
          The folder <span className="dialog-path">{single.path}</span> leaves the library with its{' '}
          {single.image_count.toLocaleString('en-US')} {single.image_count === 1 ? 'item' : 'items'}.
        </p>
      ) : (
        <>
          <p>These folders leave the library with their items:</p>
          <ul className="dialog-list" data-testid="remove-dialog-folders">
            {directories.map((directory) => (
              <li key={`${directory.library_id}/${directory.id}`} className="dialog-path">
                {directory.path}
              </li>
            ))}
          </ul>
        </>
      )}
      <p>The files on disk stay where they are; nothing is deleted from the folder.</p>
      <label className="check">
        <input
          type="checkbox"
          data-testid="remove-keep-images"
          checked={keepImages}
          disabled={busy}
          onChange={(event) => setKeepImages(event.target.checked)}
        />
        Keep thumbnails and tag counts
      </label>
    </ConfirmDialog>
  )
}
