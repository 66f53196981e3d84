// The one picker that puts items into a collection, for the gallery's selection and for the lightbox: the
// collections that can take the items (judged by their file extensions, as the server judges them), and a new
// collection of the items' type.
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
import { useToast } from '../Toasts'
import { CollectionPicker } from './CollectionPicker'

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
  const filenames = items.map((item) => item.filename)
  const type = selectionMediaType(filenames)
  const fitting = collectionsTaking(all.data ?? [], filenames)
  const onError = (error: Error) => toast(errorMessage(error), 'error')

  const addTo = ({ id, name }: { id: number; name: string }) =>
    add.mutate(
      { id, body: locatorsOf(items) },
      {
        onSuccess: ({ added }) => {
          toast(added === 0 ? `Already in ${name}` : `Added ${added} to ${name}`, 'success')
          onAdded?.()
          onClose()
        },
        onError,
      },
    )

  return (
    <CollectionPicker
      title={`Add ${formatCount(items.length, 'item', 'items')} to a collection`}
      testId="add-to-collection"
      busy={add.isPending || create.isPending}
      onClose={onClose}
      error={all.error}
      loaded={all.isSuccess}
      empty="No collection can take these items yet."
      choices={fitting.map(({ id, name, media_type, item_count }) => ({
        id,
        name,
        facts: `${media_type ? TYPE_WORDS[media_type] : 'Any media'} · ${formatCount(item_count, 'item', 'items')}`,
      }))}
      choiceTestId="picker-collection"
      onChoose={addTo}
      newTestId="picker-new"
      newType={type}
      onCreate={(form) => create.mutate(form, { onSuccess: addTo, onError })}
      newRefusal={type === null ? { testId: 'picker-mixed-hint', text: MIXED_SELECTION_HINT } : undefined}
    />
  )
}
