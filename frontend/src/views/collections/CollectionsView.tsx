// The user's collections as cards under an Images and a Videos tab (the tab is in the address, so a reload stays
// on it): create, open, rename and delete.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react'
import { Link, useSearchParams } from 'react-router'
import {
  useCollections,
  useCreateCollection,
  useDeleteCollection,
  useUpdateCollection,
  type Collection,
  type MediaType,
} from '../../api/collections'
import { mediaUrl } from '../../api/client'
import { ConfirmDialog } from '../../components/Dialog'
import { useToast } from '../../components/Toasts'
import { errorMessage } from '../../errors'
import { formatCount } from '../../format'
import { CollectionDialog } from '../../components/collections/CollectionDialog'
import './Collections.css'

const TABS: { type: MediaType; label: string }[] = [
  { type: 'image', label: 'Images' },
  { type: 'video', label: 'Videos' },
]

export function tabOf(search: URLSearchParams): MediaType {
  return search.get('type') === 'video' ? 'video' : 'image'
}

// A cover that is missing or does not load (a legacy member's bare thumbnail URL is refused) leaves a neutral
// placeholder.
function Cover({ url }: { url: string | null }) {
  const [failed, setFailed] = useState<string | null>(null)
  if (url === null || failed === url) return <span className="collection-cover collection-cover-empty" data-testid="collection-cover-empty" aria-hidden="true" />
  return (
    <img
      className="collection-cover"
      data-testid="collection-cover"
      src={mediaUrl(url)}
      alt=""
      loading="lazy"
      onError={() => setFailed(url)}
    />
  )
}

function CardMenu({ collection, onRename, onDelete }: { collection: Collection; onRename: () => void; onDelete: () => void }) {
  const [open, setOpen] = useState(false)
  const menu = useRef<HTMLDivElement>(null)
  const toggle = useRef<HTMLButtonElement>(null)
  useEffect(() => {
    if (open) menu.current?.querySelector<HTMLButtonElement>('button')?.focus()
  }, [open])
  const close = () => {
    setOpen(false)
    toggle.current?.focus()
  }
  const onKeyDown = (event: KeyboardEvent) => {
    const items = [...(menu.current?.querySelectorAll<HTMLButtonElement>('button') ?? [])]
    const at = items.indexOf(document.activeElement as HTMLButtonElement)
    if (event.key === 'Escape') {
      event.stopPropagation()
      close()
    } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault()
      const step = event.key === 'ArrowDown' ? 1 : -1
      items[(at + step + items.length) % items.length]?.focus()
    }
  }
  const choose = (action: () => void) => () => {
    setOpen(false)
    action()
  }
  return (
    <div className="collection-menu" onBlur={(event) => !event.currentTarget.contains(event.relatedTarget) && setOpen(false)}>
      <button
        ref={toggle}
        className="button-quiet collection-menu-toggle"
        data-testid="collection-menu"
        aria-haspopup="menu"
        aria-expanded={open}
        aria-label={`Actions for ${collection.name}`}
        onClick={() => setOpen((value) => !value)}
      >
        ⋯
      </button>
      {open && (
        <div ref={menu} className="collection-menu-popup" role="menu" tabIndex={-1} onKeyDown={onKeyDown}>
          <button role="menuitem" data-testid="collection-rename" onClick={choose(onRename)}>
            Rename
          </button>
          <button role="menuitem" data-testid="collection-delete" onClick={choose(onDelete)}>
            Delete
          </button>
        </div>
      )}
    </div>
  )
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
      <div className="collections-tabs" role="tablist" aria-label="Media type">
        {TABS.map(({ type, label }) => (
          <button
            key={type}
            role="tab"
            className="collections-tab"
            data-testid={`collections-tab-${type}`}
            aria-selected={tab === type}
            onClick={() => setSearch(type === 'image' ? {} : { type }, { replace: true })}
          >
            {label}
          </button>
        ))}
      </div>
      {list.error && <p className="section-error">{errorMessage(list.error)}</p>}
      {list.isSuccess && collections.length === 0 && (
        <div className="collections-empty" data-testid="collections-empty">
          <p>No collections yet</p>
          <button className="button" data-testid="collections-empty-new" onClick={() => setCreating(true)}>
            New collection
          </button>
        </div>
      )}
      <ul className="collections-grid" role="tabpanel">
        {collections.map((collection) => (
          <li key={collection.id} className="collection-card" data-testid="collection-card" data-id={collection.id}>
            <Link
              className="collection-card-link"
              to={`/collections/${collection.id}`}
              state={{ mediaType: collection.media_type }}
            >
              <Cover url={collection.cover_thumbnail_url} />
              <span className="collection-card-name" data-testid="collection-name-text">
                {collection.name}
              </span>
              {collection.description && <span className="collection-card-description">{collection.description}</span>}
              <span className="collection-card-count" data-testid="collection-count">
                {formatCount(collection.item_count, 'item', 'items')}
              </span>
            </Link>
            <CardMenu collection={collection} onRename={() => setRenaming(collection)} onDelete={() => setDeleting(collection)} />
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
