// One board's posts, a page at a time and narrowed by tags, with the pictures coming through the program's own
// server. When the board cannot be reached the server answers the last copy of the same search and says so; the
// banner tells the user. Each tile's menu, like the open post, imports the post into a watched folder.
import { useState, type FormEvent } from 'react'
import { assetUrl, BROWSE_PAGE_SIZE, tileKind, useBrowse, useSources, type BrowseQuery, type RemoteItem } from '../../../api/online'
import { ActionMenu } from '../../../components/ActionMenu'
import { errorMessage } from '../../../errors'
import { formatCount } from '../../../format'
import ImportDialog from './ImportDialog'
import PostView from './PostView'
import { staleBanner } from './text'

interface BrowseViewProps {
  sourceId: string
  query: BrowseQuery
  onQuery: (query: BrowseQuery) => void
  onBack: () => void
}

interface TileProps {
  sourceId: string
  item: RemoteItem
  onOpen: () => void
  onImport: () => void
}

function Tile({ sourceId, item, onOpen, onImport }: TileProps) {
  // A picture that does not come (the board is away, the file is gone) leaves the post's number, not a broken image.
  const [failed, setFailed] = useState(false)
  const kind = failed ? null : tileKind(item)
  return (
    <li className="online-tile-cell">
      <button
        type="button"
        className="online-tile"
        data-testid="online-tile"
        data-post-id={item.remote_post_id}
        title={item.tags.join(' ')}
        onClick={onOpen}
      >
        {kind ? (
          <img
            src={assetUrl(sourceId, item.remote_post_id, kind)}
            alt={`Post ${item.remote_post_id}`}
            loading="lazy"
            decoding="async"
            onError={() => setFailed(true)}
          />
        ) : (
          <span className="online-tile-empty">{`Post ${item.remote_post_id}`}</span>
        )}
      </button>
      <ActionMenu
        label={`More for post ${item.remote_post_id}`}
        testId="online-tile-menu"
        className="online-tile-menu"
        actions={[{ label: 'Import…', testId: 'online-tile-import', run: onImport }]}
      />
    </li>
  )
}

export default function BrowseView({ sourceId, query, onQuery, onBack }: BrowseViewProps) {
  const sources = useSources()
  const source = sources.data?.sources.find((entry) => entry.source_id === sourceId)
  const name = source?.display_name ?? sourceId
  const browse = useBrowse(sourceId, query)
  const [typed, setTyped] = useState(query.q)
  const [open, setOpen] = useState<RemoteItem | null>(null)
  const [importing, setImporting] = useState<RemoteItem | null>(null)
  const page = browse.data
  const items = page?.items ?? []

  const search = (event: FormEvent) => {
    event.preventDefault()
    setOpen(null)
    // The same search again asks the board again (it may be back); the address alone would not change.
    if (typed === query.q && query.page === 1) void browse.refetch()
    else onQuery({ q: typed, page: 1 })
  }
  const go = (next: number) => {
    setOpen(null)
    onQuery({ q: query.q, page: next })
  }
  // The board's count says where the last page is; without one, a page with posts may have a next one.
  const hasNext = page ? (page.total !== null ? query.page * BROWSE_PAGE_SIZE < page.total : items.length > 0) : false

  return (
    <div className="online-section online-browse" data-testid="online-browse" data-source-id={sourceId}>
      <div className="online-browse-heading">
        <button type="button" className="button" data-testid="online-browse-back" onClick={onBack}>
          Back to sources
        </button>
        <h3 data-testid="online-browse-name">{name}</h3>
      </div>
      <form className="online-search" data-testid="online-search" onSubmit={search}>
        <input
          type="search"
          aria-label="Tags"
          placeholder="Tags"
          data-testid="online-search-input"
          value={typed}
          onChange={(event) => setTyped(event.target.value)}
        />
        <button type="submit" className="button" data-testid="online-search-submit">
          Search
        </button>
      </form>
      {page?.stale && (
        <p className="online-stale" role="status" data-testid="online-stale">
          {staleBanner(name)}
        </p>
      )}
      {browse.isError && (
        <p className="online-error" role="alert" data-testid="online-browse-error">
          {errorMessage(browse.error)}
        </p>
      )}
      {browse.isPending && <p className="settings-note">Loading posts…</p>}
      {open ? (
        <PostView sourceId={sourceId} item={open} onClose={() => setOpen(null)} onImport={() => setImporting(open)} />
      ) : (
        page && (
          <>
            {page.total !== null && (
              <p className="settings-note" data-testid="online-browse-total">
                {formatCount(page.total, 'post', 'posts')}
              </p>
            )}
            {items.length === 0 ? (
              <p className="settings-note" data-testid="online-browse-empty">
                No posts.
              </p>
            ) : (
              <ul className="online-grid" data-testid="online-grid" data-page={page.page}>
                {items.map((item) => (
                  <Tile
                    key={item.remote_post_id}
                    sourceId={sourceId}
                    item={item}
                    onOpen={() => setOpen(item)}
                    onImport={() => setImporting(item)}
                  />
                ))}
              </ul>
            )}
          </>
        )
      )}
      {!open && (
        <div className="online-pager" data-testid="online-pager">
          <button type="button" className="button" data-testid="online-previous" disabled={query.page <= 1} onClick={() => go(query.page - 1)}>
            Previous
          </button>
          <span data-testid="online-page">{`Page ${query.page}`}</span>
          <button type="button" className="button" data-testid="online-next" disabled={!hasNext} onClick={() => go(query.page + 1)}>
            Next
          </button>
        </div>
      )}
      {importing && <ImportDialog sourceId={sourceId} item={importing} onClose={() => setImporting(null)} />}
    </div>
  )
}
