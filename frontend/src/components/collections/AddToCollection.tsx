// The one picker that puts items into a collection, for the gallery's selection and for the lightbox: the
// collections that can take the items (judged by their file extensions, as the server judges them), and a new
// collection of the items' type.
import { useState } from 'react'
import {
  collectionsTaking,
  locatorsOf,
  selectionMediaType,
  useAddToCollection,
  useCollections,
  useCreateCollection,
  type MediaType,
} from '../../api/collections'
import type { ImageRecord } from '../../api/images'
import { errorMessage } from '../../errors'
import { formatCount } from '../../format'
import { Dialog } from '../Dialog'
import { useToast } from '../Toasts'
import { CollectionDialog } from './CollectionDialog'
import './AddToCollection.css'

export type PickedItem = Pick<ImageRecord, 'id' | 'directory_id' | 'library_id' | 'filename'>

export const MIXED_SELECTION_HINT = 'Select only images or only videos to make a new collection for them.'

const TYPE_WORDS: Record<MediaType, string> = { image: 'Images', video: 'Videos' }

interface AddToCollectionProps {
  items: readonly PickedItem[]
  onClose: () => void
  // The items went into a collection.
  onAdded?: () => void
}

export function AddToCollection({ items, onClose, onAdded }: AddToCollectionProps) {
  const toast = useToast()
  const all = useCollections(null)
  const add = useAddToCollection()
  const create = useCreateCollection()
  const [creating, setCreating] = useState(false)
  const filenames = items.map((item) => item.filename)
  const type = selectionMediaType(filenames)
  const fitting = collectionsTaking(all.data ?? [], filenames)
  const busy = add.isPending || create.isPending

  const addTo = (id: number, name: string) =>
    add.mutate(
      { id, body: locatorsOf(items) },
      {
        onSuccess: ({ added }) => {
          toast(added === 0 ? `Already in ${name}` : `Added ${added} to ${name}`, 'success')
          onAdded?.()
          onClose()
        },
        onError: (error) => toast(errorMessage(error), 'error'),
      },
    )

  if (creating && type !== null)
    return (
      <CollectionDialog
        title="New collection"
        submitLabel="Create and add"
        initial={{ name: '', description: null, media_type: type }}
        chooseType={false}
        busy={busy}
        onCancel={() => setCreating(false)}
        onSubmit={(form) =>
          create.mutate(form, {
            onSuccess: (collection) => addTo(collection.id, collection.name),
            onError: (error) => toast(errorMessage(error), 'error'),
          })
        }
      />
    )

  return (
    <Dialog
      title={`Add ${formatCount(items.length, 'item', 'items')} to a collection`}
      testId="add-to-collection"
      onClose={onClose}
      busy={busy}
      actions={
        <button type="button" className="button" data-testid="dialog-cancel" disabled={busy} onClick={onClose}>
          Cancel
        </button>
      }
    >
      {all.error && <p className="section-error">{errorMessage(all.error)}</p>}
      {all.isSuccess && fitting.length === 0 && <p>No collection can take these items yet.</p>}
      <ul className="picker-list">
        {fitting.map((collection) => (
          <li key={collection.id}>
            <button
              className="picker-choice"
              data-testid="picker-collection"
              disabled={busy}
              onClick={() => addTo(collection.id, collection.name)}
            >
              <span className="picker-name">{collection.name}</span>
              <span className="picker-facts">
                {collection.media_type ? TYPE_WORDS[collection.media_type] : 'Any media'} ·{' '}
                {formatCount(collection.item_count, 'item', 'items')}
              </span>
            </button>
          </li>
        ))}
      </ul>
      <button
        className="button"
        data-testid="picker-new"
        disabled={busy || type === null}
        aria-describedby={type === null ? 'picker-mixed-hint' : undefined}
        onClick={() => setCreating(true)}
      >
        New collection…
      </button>
      {type === null && (
        <p className="picker-hint" id="picker-mixed-hint" data-testid="picker-mixed-hint">
          {MIXED_SELECTION_HINT}
        </p>
      )}
    </Dialog>
  )
}
