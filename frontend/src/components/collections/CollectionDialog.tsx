// The form of a collection: its name (required), description and, for a new one, its media type. Serves New
// collection, Rename and the picker's "New collection…".
import { useId, useRef, useState } from 'react'
import type { MediaType } from '../../api/collections'
import { Dialog } from '../Dialog'

export interface CollectionForm {
  name: string
  description: string | null
  media_type: MediaType | null
}

interface CollectionDialogProps {
  title: string
  submitLabel: string
  initial: CollectionForm
  // The media type is chosen only for a new collection, and not when the items decide it.
  chooseType: boolean
  busy: boolean
  onSubmit: (form: CollectionForm) => void
  onCancel: () => void
}

export function CollectionDialog({ title, submitLabel, initial, chooseType, busy, onSubmit, onCancel }: CollectionDialogProps) {
  const [name, setName] = useState(initial.name)
  const [description, setDescription] = useState(initial.description ?? '')
  const [type, setType] = useState<MediaType | null>(initial.media_type)
  const [missing, setMissing] = useState(false)
  const field = useRef<HTMLInputElement>(null)
  const errorId = useId()
  const submit = () => {
    const trimmed = name.trim()
    if (trimmed === '') {
      setMissing(true)
      field.current?.focus()
      return
    }
    onSubmit({ name: trimmed, description: description.trim() === '' ? null : description.trim(), media_type: type })
  }
  return (
    <Dialog
      title={title}
      testId="collection-dialog"
      onClose={onCancel}
      onSubmit={submit}
      busy={busy}
      initialFocus={field}
      actions={
        <>
          <button type="button" className="button" data-testid="dialog-cancel" disabled={busy} onClick={onCancel}>
            Cancel
          </button>
          <button type="submit" className="button button-primary" data-testid="collection-dialog-submit" disabled={busy}>
            {submitLabel}
          </button>
        </>
      }
    >
      <label className="dialog-field">
        Name
        <input
          ref={field}
          data-testid="collection-name"
          value={name}
          readOnly={busy}
          aria-invalid={missing}
          aria-describedby={missing ? errorId : undefined}
          onChange={(event) => {
            setName(event.target.value)
            setMissing(false)
          }}
        />
      </label>
      {missing && (
        <p className="section-error" id={errorId} role="alert">
          Enter a name
        </p>
      )}
      <label className="dialog-field">
        Description
        <input
          data-testid="collection-description"
          value={description}
          readOnly={busy}
          onChange={(event) => setDescription(event.target.value)}
        />
      </label>
      {chooseType && (
        <label className="dialog-field">
          Holds
          <select
            data-testid="collection-type"
            value={type ?? 'image'}
            disabled={busy}
            onChange={(event) => setType(event.target.value as MediaType)}
          >
            <option value="image">Images</option>
            <option value="video">Videos</option>
          </select>
        </label>
      )}
    </Dialog>
  )
}
