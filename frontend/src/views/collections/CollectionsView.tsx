// The user's collections as cards under an Images and a Videos tab (the tab is in the address, so a reload stays
// on it): create, open, rename and delete.
import { useState } from 'react'
import { Link, useSearchParams } from 'react-router'
import {
  useCollections,
  useCreateCollection,
  useDeleteCollection,
  useUpdateCollection,
  type Collection,
  type MediaType,
} from '../../api/collections'
import { ActionMenu } from '../../components/ActionMenu'
import { Cover } from '../../components/Cover'
import { TabBar } from '../../components/TabBar'
import { ConfirmDialog } from '../../components/Dialog'
import { useToast } from '../../components/Toasts'
import { errorMessage } from '../../errors'
import { formatCount } from '../../format'
import { CollectionDialog } from '../../components/collections/CollectionDialog'
import './Collections.css'

const TABS: { id: MediaType; label: string }[] = [
  { id: 'image', label: 'Images' },
  { id: 'video', label: 'Videos' },
]

export function tabOf(search: URLSearchParams): MediaType {
  return search.get('type') === 'video' ? 'video' : 'image'
}

export default function CollectionsView() {
  const toast = useToast()
  const [search, setSearch] = useSearchParams()
  const tab = tabOf(search)
  const list = useCollections(tab)
  const create = useCreateCollection()
  const update = useUpdateCollection()
  const remove = useDeleteCollection()
  const [creating, setCreating] = useState(false)
  const [renaming, setRenaming] = useState<Collection | null>(null)
  const [deleting, setDeleting] = useState<Collection | null>(null)
  const onError = (error: Error) => toast(errorMessage(error), 'error')
  const collections = list.data ?? []

  return (
    <section className="collections" data-testid="collections">
      <header className="collections-header">
        <h1 className="view-heading" data-testid="view-heading">
          Collections
        </h1>
        <button className="button button-primary" data-testid="collection-new" onClick={() => setCreating(true)}>
          New collection
        </button>
      </header>
      <TabBar
        label="Media type"
        tabs={TABS}
        selected={tab}
        testIdPrefix="collections-tab"
        className="collections-tabs"
        onSelect={(type) => setSearch(type === 'image' ? {} : { type }, { replace: true })}
      />
      {list.error && <p className="section-error">{errorMessage(list.error)}</p>}
      {list.isSuccess && collections.length === 0 && (
        <div className="collections-empty" data-testid="collections-empty">
          <p>No collections yet</p>
          <button className="button" data-testid="collections-empty-new" onClick={() => setCreating(true)}>
            New collection
          </button>
        </div>
      )}
      <ul className="card-grid collections-grid" role="tabpanel">
        {collections.map((collection) => (
          <li key={collection.id} className="collection-card" data-testid="collection-card" data-id={collection.id}>
            <Link
              className="collection-card-link"
              to={`/collections/${collection.id}`}
              state={{ mediaType: collection.media_type }}
            >
              <Cover url={collection.cover_thumbnail_url} className="collection-cover" testId="collection-cover" />
              <span className="collection-card-name" data-testid="collection-name-text">
                {collection.name}
              </span>
              {collection.description && <span className="collection-card-description">{collection.description}</span>}
              <span className="collection-card-count" data-testid="collection-count">
                {formatCount(collection.item_count, 'item', 'items')}
              </span>
            </Link>
            <ActionMenu
              label={`Actions for ${collection.name}`}
              testId="collection-menu"
              className="collection-menu"
              actions={[
                { label: 'Rename', testId: 'collection-rename', run: () => setRenaming(collection) },
                { label: 'Delete', testId: 'collection-delete', run: () => setDeleting(collection) },
              ]}
            />
          </li>
        ))}
      </ul>
      {creating && (
        <CollectionDialog
          title="New collection"
          submitLabel="Create"
          initial={{ name: '', description: null, media_type: tab }}
          chooseType
          busy={create.isPending}
          onCancel={() => setCreating(false)}
          onSubmit={(form) => create.mutate(form, { onSuccess: () => setCreating(false), onError })}
        />
      )}
      {renaming && (
        <CollectionDialog
          title={`Rename “${renaming.name}”`}
          submitLabel="Save"
          initial={renaming}
          chooseType={false}
          busy={update.isPending}
          onCancel={() => setRenaming(null)}
          onSubmit={({ name, description }) =>
            update.mutate({ id: renaming.id, name, description }, { onSuccess: () => setRenaming(null), onError })
          }
        />
      )}
      {deleting && (
        <ConfirmDialog
          title={`Delete “${deleting.name}”?`}
          confirmLabel="Delete"
          danger
          busy={remove.isPending}
          testId="collection-delete-dialog"
          onCancel={() => setDeleting(null)}
          onConfirm={() => remove.mutate(deleting.id, { onSuccess: () => setDeleting(null), onError })}
        >
          <p>The collection goes; its items stay in the library.</p>
        </ConfirmDialog>
      )}
    </section>
  )
}
