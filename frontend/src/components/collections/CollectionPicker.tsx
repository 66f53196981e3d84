// The face of "Add to collection", for the gallery's items and the music view's albums and tracks: the
// collections to choose from, and "New collection…", which asks for a name and makes one to take the items.
import { useState, type ReactNode } from 'react'
import type { MediaType } from '../../api/collections'
import { errorMessage } from '../../errors'
import { Dialog } from '../Dialog'
import { CollectionDialog, type CollectionForm } from './CollectionDialog'
import './AddToCollection.css'

export interface PickerChoice {
  id: number
  name: string
  facts: ReactNode
}

interface CollectionPickerProps {
  title: string
  testId: string
  busy: boolean
  onClose: () => void
  error: Error | null
  // Said once the list answered with nothing to choose.
  loaded: boolean
  empty: string
  choices: readonly PickerChoice[]
  choiceTestId: string
  onChoose: (choice: PickerChoice) => void
  newTestId: string
  // The media type a new collection gets (null: any).
  newType: MediaType | null
  onCreate: (form: CollectionForm) => void
  // Why no new collection can be made here: "New collection…" is then off, with this said under it.
  newRefusal?: { testId: string; text: string }
}

export function CollectionPicker(props: CollectionPickerProps) {
  const { title, testId, busy, onClose, error, loaded, empty, choices, choiceTestId, onChoose, newTestId, newRefusal } = props
  const [creating, setCreating] = useState(false)
  if (creating && !newRefusal)
    return (
      <CollectionDialog
        title="New collection"
        submitLabel="Create and add"
        initial={{ name: '', description: null, media_type: props.newType }}
        chooseType={false}
        busy={busy}
        onCancel={() => setCreating(false)}
        onSubmit={props.onCreate}
      />
    )

  return (
    <Dialog
      title={title}
      testId={testId}
      onClose={onClose}
      busy={busy}
      actions={
        <button type="button" className="button" data-testid="dialog-cancel" disabled={busy} onClick={onClose}>
          Cancel
        </button>
      }
    >
      {error && <p className="section-error">{errorMessage(error)}</p>}
      {loaded && choices.length === 0 && <p>{empty}</p>}
      <ul className="picker-list">
        {choices.map((choice) => (
          <li key={choice.id}>
            <button type="button" className="picker-choice" data-testid={choiceTestId} disabled={busy} onClick={() => onChoose(choice)}>
              <span className="picker-name">{choice.name}</span>
              <span className="picker-facts">{choice.facts}</span>
            </button>
          </li>
        ))}
      </ul>
      <button
        type="button"
        className="button"
        data-testid={newTestId}
        disabled={busy || newRefusal !== undefined}
        aria-describedby={newRefusal?.testId}
        onClick={() => setCreating(true)}
      >
        New collection…
      </button>
      {newRefusal && (
        <p className="picker-hint" id={newRefusal.testId} data-testid={newRefusal.testId}>
          {newRefusal.text}
        </p>
      )}
    </Dialog>
  )
}
