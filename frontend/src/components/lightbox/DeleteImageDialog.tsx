// Confirming the removal of one item from the library, optionally with its file. Escape or Cancel keep it.
import { useState } from 'react'
import { displayName, useDeleteImage, type ImageRecord } from '../../api/images'
import { errorMessage } from '../../errors'
import { ConfirmDialog } from '../Dialog'
import { useToast } from '../Toasts'

interface DeleteImageDialogProps {
  item: ImageRecord
  onDeleted: () => void
  onCancel: () => void
}

export function DeleteImageDialog({ item, onDeleted, onCancel }: DeleteImageDialogProps) {
  const toast = useToast()
  const [deleteFile, setDeleteFile] = useState(false)
  const remove = useDeleteImage({
    onSuccess: (answer) => {
      if (!answer.deleted) return
      toast('Deleted', 'success')
      onDeleted()
    },
    onError: (error) => toast(errorMessage(error), 'error'),
  })
  return (
    <ConfirmDialog
      title="Delete"
      confirmLabel="Delete"
      danger
      busy={remove.isPending}
      testId="delete-image-dialog"
      onCancel={onCancel}
      onConfirm={() => remove.mutate({ target: item, deleteFile })}
    >
      <p data-testid="delete-image-question">Delete {displayName(item)} from the library?</p>
      <label className="checkbox-row">
        <input
          type="checkbox"
          data-testid="delete-image-file"
          checked={deleteFile}
          onChange={(event) => setDeleteFile(event.target.checked)}
        />{' '}
        Also delete the file from disk
      </label>
    </ConfirmDialog>
  )
}
