// One collection: its head, a page of its members in the user's order (the page number is in the address), the
// lightbox over that page, moving a member by dragging it (or Alt+arrow keys), and removing selected members.
import { useCallback, useEffect, useMemo, useRef, useState, type DragEvent, type KeyboardEvent, type MouseEvent } from 'react'
import { Link, useLocation, useParams, useSearchParams } from 'react-router'
import {
  COLLECTION_PER_PAGE,
  isMissing,
  memberKey,
  moved,
  removalBody,
  useCollection,
  useRemoveFromCollection,
  useReorderCollection,
  type CollectionEntry,
  type CollectionMember,
  type MediaType,
} from '../../api/collections'
import { mediaUrl } from '../../api/client'
import { displayName, type ImageRecord } from '../../api/images'
import { MediaLightbox } from '../../components/lightbox/MediaLightbox'
import { useTileMenu } from '../../components/contextMenu/useTileMenu'
import { mediaKindOf } from '../../components/lightbox/directFile'
import { useToast } from '../../components/Toasts'
import { errorMessage } from '../../errors'
import { formatCount, formatDuration } from '../../format'
import './Collection.css'

const TYPE_LABELS: Record<MediaType, string> = { image: 'Images', video: 'Videos' }

function pageOf(search: URLSearchParams): number {
  const page = Number(search.get('page'))
  return Number.isInteger(page) && page >= 1 ? page : 1
}

// The lightbox shows a member as the gallery's record of it.
export function recordOfEntry(entry: CollectionEntry): ImageRecord {
  return {
    ...entry,
    file_status: 'present',
    directory_name: null,
    created_at: null,
    tags: [],
  }
}

// The collection's type as the card passed it (null: a legacy collection); undefined when the view was opened
// by its address and learns it from the first answer.
function passedType(state: unknown): MediaType | null | undefined {
  if (state && typeof state === 'object' && 'mediaType' in state) {
    const type = (state as { mediaType: unknown }).mediaType
    return type === 'image' || type === 'video' ? type : null
  }
  return undefined
}

interface MemberTileProps {
  member: CollectionMember
  selected: boolean
  dragging: boolean
  onClick: (event: MouseEvent) => void
  onKeyDown: (event: KeyboardEvent) => void
  onOpenItem: () => void
  onDragStart: () => void
  onDragEnd: () => void
  onDrop: () => void
}

function MemberTile({ member, selected, dragging, onClick, onKeyDown, onOpenItem, onDragStart, onDragEnd, onDrop }: MemberTileProps) {
  const [failed, setFailed] = useState(false)
  const missing = isMissing(member)
  const name = missing ? 'Missing item' : displayName(member)
  const video = !missing && mediaKindOf(member.filename) === 'video'
  const tile = useRef<HTMLButtonElement>(null)
  const menu = useTileMenu(missing ? null : member, video, onOpenItem, tile)
  return (
    <li
      className="member"
      data-selected={selected}
      data-dragging={dragging}
      onDragOver={(event: DragEvent) => event.preventDefault()}
      onDrop={(event: DragEvent) => {
        event.preventDefault()
        onDrop()
      }}
    >
      <button
        className="member-tile"
        data-testid="collection-tile"
        data-id={member.id}
        data-missing={missing}
        aria-pressed={selected}
        title={menu.open ? undefined : name}
        draggable
        onDragStart={(event: DragEvent) => {
          event.dataTransfer.effectAllowed = 'move'
          event.dataTransfer.setData('text/plain', memberKey(member))
          onDragStart()
        }}
        onDragEnd={onDragEnd}
        ref={tile}
        onClick={onClick}
        onContextMenu={menu.onContextMenu}
        onKeyDown={(event) => {
          if (!menu.onKeyDown(event)) onKeyDown(event)
        }}
      >
        {missing || failed ? (
          <span className="member-missing">{missing ? 'Missing item' : name}</span>
        ) : (
          <img src={mediaUrl(member.thumbnail_url)} alt="" loading="lazy" draggable={false} onError={() => setFailed(true)} />
        )}
        {video && (
          <span className="member-badge" data-testid="collection-tile-video">
            ▶{member.duration ? ` ${formatDuration(member.duration)}` : ''}
          </span>
        )}
      </button>
      <span className="member-name">{name}</span>
      {menu.menu}
    </li>
  )
}

// Another collection is a new view: nothing of the one before (its type, selection, page) carries over.
export default function CollectionView() {
  const { id } = useParams()
  return <CollectionPage key={id} id={Number(id)} />
}

function CollectionPage({ id }: { id: number }) {
  const toast = useToast()
  const location = useLocation()
  const [search, setSearch] = useSearchParams()
  const page = pageOf(search)
  const [learned, setLearned] = useState<MediaType | null | undefined>(() => passedType(location.state))
  // Until the type is known the collection is asked without one; a typed answer then asks again with it, so the
  // count matches the card and discarded files stay hidden.
  const valid = Number.isInteger(id)
  const untyped = useCollection(id, page, null, valid && (learned === undefined || learned === null))
  const typed = useCollection(id, page, learned ?? 'image', valid && learned !== undefined && learned !== null)
  if (learned === undefined && untyped.data) setLearned(untyped.data.media_type)
  const detail = learned === null || learned === undefined ? untyped : typed
  const data = detail.data ?? (learned === undefined ? undefined : untyped.data)
  const type = learned ?? null

  const [selected, setSelected] = useState<Set<string>>(new Set())
  const [anchor, setAnchor] = useState<number | null>(null)
  const [dragFrom, setDragFrom] = useState<number | null>(null)
  const [open, setOpen] = useState<number | null>(null)
  const reorder = useReorderCollection()
  const remove = useRemoveFromCollection()

  const members = useMemo(() => data?.images ?? [], [data])
  const viewable = useMemo(() => members.filter((member): member is CollectionEntry => !isMissing(member)), [members])
  const totalPages = Math.max(1, Math.ceil((data?.item_count ?? 0) / COLLECTION_PER_PAGE))

  // A new page starts with nothing selected.
  const pageIdentity = `${id}/${page}`
  const [shownPage, setShownPage] = useState(pageIdentity)
  if (shownPage !== pageIdentity) {
    setShownPage(pageIdentity)
    setSelected(new Set())
    setAnchor(null)
    setOpen(null)
  }

  useEffect(() => {
    if (open !== null) return
    const onKeyDown = (event: globalThis.KeyboardEvent) => {
      if (event.key === 'Escape') setSelected(new Set())
    }
    window.addEventListener('keydown', onKeyDown)
    return () => window.removeEventListener('keydown', onKeyDown)
  }, [open])

  const goTo = useCallback(
    (next: number, replace = false) => setSearch(next === 1 ? {} : { page: String(next) }, { state: location.state, replace }),
    [setSearch, location.state],
  )
  // A page left empty (its last items removed, or an address past the end) gives way to the last page.
  const pastTheEnd = data !== undefined && members.length === 0 && page > totalPages
  useEffect(() => {
    if (pastTheEnd) goTo(totalPages, true)
  }, [pastTheEnd, totalPages, goTo])

  const move = (from: number, to: number) => {
    // Only the answer of the collection's own type can be changed in place (the first, untyped one is replaced).
    if (!detail.data || from === to || to < 0 || to >= members.length) return
    reorder.mutate(
      { id, page, type, members: moved(members, from, to) },
      { onError: (error) => toast(errorMessage(error), 'error') },
    )
  }

  const onTileClick = (index: number) => (event: MouseEvent) => {
    const key = memberKey(members[index])
    if (event.shiftKey && anchor !== null) {
      const [first, last] = anchor < index ? [anchor, index] : [index, anchor]
      setSelected((current) => new Set([...current, ...members.slice(first, last + 1).map(memberKey)]))
      return
    }
    if (event.ctrlKey || event.metaKey || event.shiftKey) {
      setSelected((current) => {
        const next = new Set(current)
        if (next.has(key)) next.delete(key)
        else next.add(key)
        return next
      })
      setAnchor(index)
      return
    }
    const member = members[index]
    if (!isMissing(member)) setOpen(viewable.indexOf(member))
  }

  // Alt+arrow moves the tile that has the keyboard: the drag for those who do not use a pointer.
  const onTileKey = (index: number) => (event: KeyboardEvent) => {
    if (!event.altKey) return
    const step = event.key === 'ArrowLeft' ? -1 : event.key === 'ArrowRight' ? 1 : 0
    if (step === 0) return
    event.preventDefault()
    move(index, index + step)
  }

  const removeSelected = () => {
    const chosen = members.filter((member) => selected.has(memberKey(member)))
    remove.mutate(
      { id, body: removalBody(chosen) },
      {
        onSuccess: () => {
          setSelected(new Set())
          toast(`Removed ${formatCount(chosen.length, 'item', 'items')}`, 'success')
        },
        onError: (error) => toast(errorMessage(error), 'error'),
      },
    )
  }

  if (!valid) return <p className="section-error">No such collection</p>

  return (
    <section className="collection" data-testid="collection">
      <div className="collection-main" inert={open !== null}>
        <Link className="collection-back" to="/collections">
          ← Collections
        </Link>
        {detail.error && !data && (
          <>
            <h1 className="view-heading" data-testid="view-heading">
              Collection
            </h1>
            <p className="section-error" data-testid="collection-error">
              {errorMessage(detail.error)}
            </p>
          </>
        )}
        {data && (
          <header className="collection-head">
            <h1 className="view-heading" data-testid="view-heading">
              {data.name}
            </h1>
            {data.description && <p className="collection-description">{data.description}</p>}
            <p className="collection-facts">
              <span data-testid="collection-item-count">{formatCount(data.item_count, 'item', 'items')}</span>
              {data.media_type && <span data-testid="collection-media-type"> · {TYPE_LABELS[data.media_type]}</span>}
            </p>
          </header>
        )}
        {selected.size > 0 && (
          <div className="collection-selection" role="toolbar" aria-label="Selection" data-testid="collection-selection">
            <span>{selected.size} selected</span>
            <button className="button button-danger" data-testid="collection-remove" disabled={remove.isPending} onClick={removeSelected}>
              Remove
            </button>
            <button className="button" onClick={() => setSelected(new Set())}>
              Clear
            </button>
          </div>
        )}
        {data && members.length === 0 && <p className="collection-empty">No items on this page</p>}
        <ul className="collection-grid" aria-label="Items" aria-describedby="collection-move-hint">
          {members.map((member, index) => (
            <MemberTile
              key={memberKey(member)}
              member={member}
              selected={selected.has(memberKey(member))}
              dragging={dragFrom === index}
              onClick={onTileClick(index)}
              onKeyDown={onTileKey(index)}
              onOpenItem={() => {
                if (!isMissing(member)) setOpen(viewable.indexOf(member))
              }}
              onDragStart={() => setDragFrom(index)}
              onDragEnd={() => setDragFrom(null)}
              onDrop={() => {
                if (dragFrom !== null) move(dragFrom, index)
                setDragFrom(null)
              }}
            />
          ))}
        </ul>
        <p className="collection-hint" id="collection-move-hint">
          Drag an item, or press Alt+arrow keys, to move it. Ctrl+click or Shift+click selects.
        </p>
        {data && (
          <nav className="collection-pager" aria-label="Pages">
            <button className="button" data-testid="collection-previous" disabled={page <= 1} onClick={() => goTo(page - 1)}>
              Previous
            </button>
            <span data-testid="collection-page">
              Page {page} of {totalPages}
            </span>
            <button className="button" data-testid="collection-next" disabled={!data.has_more} onClick={() => goTo(page + 1)}>
              Next
            </button>
          </nav>
        )}
      </div>
      {open !== null && viewable[open] && (
        <MediaLightbox
          item={recordOfEntry(viewable[open])}
          index={open}
          total={viewable.length}
          onNavigate={setOpen}
          onClose={() => setOpen(null)}
        />
      )}
    </section>
  )
}
