// The gallery of the library's images and videos: a virtual grid over the paged list, its filters and sort
// order in the address, the lightbox (in the address too: Back closes it, and the keyboard's place in the grid
// comes back to the tile that was open), and the Tags panel beside the grid. The lists it reads follow the
// library's live changes from the frame around the views (refresh.ts), whether or not a gallery is open.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent, type ReactNode } from 'react'
import { useLocation, useNavigate, useSearchParams } from 'react-router'
import { itemKey, useImageDetail, useImagePages, type ImageRecord } from '../../api/images'
import { useExtractionRefresh } from '../../api/metadata'
import { VirtualGrid, type TileFocus, type VirtualGridHandle } from '../../components/grid/VirtualGrid'
import { useGridSkipTarget } from '../../components/GridSkip'
import { pagesCovering, perPageFor } from '../../components/grid/layout'
import { MediaLightbox } from '../../components/lightbox/MediaLightbox'
import { useToast } from '../../components/Toasts'
import { formatCount } from '../../format'
import { FilterBar, TILE_SIZES } from './FilterBar'
import { listRequestParams, readGalleryQuery, withFilter, writeGalleryQuery, type GalleryFilters, type GalleryQuery } from './filters'
import { useClosesWhenHidden } from './hiddenItem'
import { parseItemKey, readOpenItem, recordOfDetail, withOpenItem } from './lightboxAddress'
import { TagsPanel } from './TagsPanel'
import { withTag } from './tagWords'
import { RecentlyDiscardedDialog } from './CurationDialogs'
import { useCurationActions } from './curationActions'
import { useRecentlyDiscarded } from './recentlyDiscarded'
import { SelectionBar, type BarDialog } from './SelectionBar'
import { useGallerySelection } from './selection'
import { Tile } from './Tile'
import './Gallery.css'

// The history entry the gallery added when it opened the lightbox: closing it goes back over that entry.
const LIGHTBOX_ENTRY = 'quillmarsh.lightbox'

const GAP = 6
const DEFAULT_TILE_SIZE = 180
const TILE_SIZE_KEY = 'quillmarsh.gallery.tileSize'
// A page size follows the window once resizing has settled, not at every step of it.
const PER_PAGE_SETTLE_MS = 300

function storedTileSize(): number {
  const stored = Number(localStorage.getItem(TILE_SIZE_KEY))
  return Number.isFinite(stored) && stored >= TILE_SIZES.min && stored <= TILE_SIZES.max ? stored : DEFAULT_TILE_SIZE
}

// The page size for the grid's width and the window's height, held steady while the window is resized.
function usePerPage(width: number | null, tileSize: number): number | null {
  const [perPage, setPerPage] = useState<number | null>(null)
  // The first width known sets it at once.
  if (perPage === null && width !== null) setPerPage(perPageFor(width, window.innerHeight, tileSize, GAP))
  useEffect(() => {
    if (width === null || perPage === null) return
    const timer = setTimeout(() => setPerPage(perPageFor(width, window.innerHeight, tileSize, GAP)), PER_PAGE_SETTLE_MS)
    return () => clearTimeout(timer)
  }, [width, tileSize, perPage])
  return perPage
}

interface GalleryProps {
  title: string
  // Filters the view always sends (the video gallery's media type).
  fixed?: GalleryFilters
  emptyText: string
  // The view's own controls in the header, and what it shows above the filters.
  headerActions?: ReactNode
  above?: ReactNode
}

const NO_FIXED_FILTERS: GalleryFilters = {}

// What a tile's clicks do, read at the click: the tiles hold one object for the gallery's life, so a scroll step
// or a new page of the list renders again only the tiles whose own props changed.
interface TileActions {
  open(index: number, event: MouseEvent): void
  openItem(index: number): void
  toggle(index: number): void
}

interface GalleryTileProps {
  index: number
  item: ImageRecord
  actions: { current: TileActions }
  selected: boolean
  selecting: boolean
  tabIndex: 0 | -1
  titled: boolean
}

const GalleryTile = memo(function GalleryTile({ index, item, actions, selected, selecting, tabIndex, titled }: GalleryTileProps) {
  return (
    <Tile
      item={item}
      selected={selected}
      selecting={selecting}
      onOpen={(event) => actions.current.open(index, event)}
      onOpenItem={() => actions.current.openItem(index)}
      onToggle={() => actions.current.toggle(index)}
      tabIndex={tabIndex}
      titled={titled}
    />
  )
})

export function Gallery({ title, fixed = NO_FIXED_FILTERS, emptyText, headerActions, above }: GalleryProps) {
  const toast = useToast()
  const [search, setSearch] = useSearchParams()
  const query = useMemo<GalleryQuery>(() => {
    const read = readGalleryQuery(search)
    return { ...read, filters: { ...read.filters, ...fixed } }
  }, [search, fixed])
  // The router draws a new address in a transition, which a loaded machine may hold back: a change made
  // meanwhile starts from the address last asked for, not from the one still shown, or it would undo the one
  // before it.
  // An address drawn that was not asked for here (Back, a link) ends every wait.
  const asked = useRef<string[]>([])
  useEffect(() => {
    const shown = asked.current.indexOf(search.toString())
    asked.current = shown < 0 ? [] : asked.current.slice(shown + 1)
  }, [search])
  const changeQuery = (change: (current: GalleryQuery) => GalleryQuery) => {
    const last = asked.current.at(-1)
    const read = readGalleryQuery(last === undefined ? search : new URLSearchParams(last))
    const params = writeGalleryQuery(change({ ...read, filters: { ...read.filters, ...fixed } }))
    for (const key of Object.keys(fixed)) params.delete(key)
    asked.current.push(params.toString())
    setSearch(params, { replace: true })
  }

  const [tagsOpen, setTagsOpen] = useState(false)
  const addTag = (key: 'tags' | 'exclude_tags', name: string) =>
    changeQuery((current) => withFilter(current, key, withTag(current.filters[key], name)))
  // A chip of the lightbox: the gallery shows that tag's items (the new list closes the lightbox).
  const showTag = (name: string) => changeQuery((current) => withFilter(current, 'tags', name))

  const [tileSize, setTileSize] = useState(storedTileSize)
  const [width, setWidth] = useState<number | null>(null)
  const perPage = usePerPage(width, tileSize)
  const [seed] = useState(() => Math.floor(Math.random() * 2 ** 31))
  // Filters and sort order: a new list starts at the top with the lightbox closed.
  const identity = useMemo(() => writeGalleryQuery(query).toString(), [query])

  // The pages that hold the tiles in the DOM; it changes only when a scroll reaches another page, so the steps in
  // between render the grid alone.
  const [range, setRange] = useState<{ identity: string; perPage: number; pages: number[] } | null>(null)
  const location = useLocation()
  const navigate = useNavigate()
  const open = useMemo(() => readOpenItem(search), [search])
  const openIndex = open?.index ?? null
  const grid = useRef<VirtualGridHandle>(null)

  const pages = useMemo(() => {
    if (perPage === null) return []
    const covered = range && range.identity === identity && range.perPage === perPage ? range.pages : []
    const wanted = new Set<number>(covered.length > 0 ? covered : [1])
    if (openIndex !== null) wanted.add(Math.floor(openIndex / perPage) + 1)
    return [...wanted].sort((a, b) => a - b)
  }, [range, identity, perPage, openIndex])

  const list = useImagePages(
    perPage === null ? null : (page: number) => listRequestParams(query, page, perPage, seed),
    pages,
  )
  // The same list asked again in pages of another size (the tile size or the window changed) keeps its length
  // meanwhile, so the grid does not shrink under the place the user looks at.
  const [knownTotal, setKnownTotal] = useState<{ identity: string; total: number } | null>(null)
  if (list.total !== null && (knownTotal?.identity !== identity || knownTotal.total !== list.total))
    setKnownTotal({ identity, total: list.total })
  const total = list.total ?? (knownTotal?.identity === identity ? knownTotal.total : 0)
  // The page's skip link leads to the grid while it has tiles and no lightbox covers it.
  useGridSkipTarget(openIndex === null && total > 0, () => grid.current?.focusStop())

  const onRangeChange = useCallback(
    (first: number, last: number) => {
      if (perPage === null) return
      const pages = pagesCovering(first, last, perPage)
      setRange((current) =>
        current?.identity === identity &&
        current.perPage === perPage &&
        current.pages.length === pages.length &&
        current.pages.every((page, at) => page === pages[at])
          ? current
          : { identity, perPage, pages },
      )
    },
    [identity, perPage],
  )

  const shownError = useRef<Error | null>(null)
  useEffect(() => {
    if (list.error && list.error !== shownError.current) toast(list.error.message, 'error')
    shownError.current = list.error
  }, [list.error, toast])

  // Finished metadata extractions refresh the records (and an open info panel) of their folders.
  useExtractionRefresh()

  const fromGallery = (location.state as Record<string, unknown> | null)?.[LIGHTBOX_ENTRY] === true
  const openItem = (index: number) => {
    const item = list.itemAt(index)
    setSearch(withOpenItem(search, { index, key: item ? itemKey(item) : null }), {
      state: { [LIGHTBOX_ENTRY]: true },
    })
  }
  const stepTo = useCallback(
    (index: number) => {
      const item = list.itemAt(index)
      setSearch(withOpenItem(search, { index, key: item ? itemKey(item) : null }), {
        replace: true,
        state: location.state,
      })
    },
    [list, search, setSearch, location.state],
  )
  const closeLightbox = useCallback(() => {
    if (fromGallery) void navigate(-1)
    else setSearch(withOpenItem(search, null), { replace: true })
  }, [fromGallery, navigate, search, setSearch])

  // The keyboard comes back to the tile of the item that was open, however the lightbox closed (Escape, Back),
  // once the list is there to show it.
  const previousOpen = useRef(openIndex)
  const returnFocusTo = useRef<number | null>(null)
  useEffect(() => {
    if (openIndex === null && previousOpen.current !== null) returnFocusTo.current = previousOpen.current
    previousOpen.current = openIndex
    if (returnFocusTo.current === null || openIndex !== null || total === 0) return
    grid.current?.focusIndex(Math.min(returnFocusTo.current, total - 1))
    returnFocusTo.current = null
  }, [openIndex, total])

  // The item the address names; when the list holds another one at its place (a new random order, a change of
  // the library), the named item's own record.
  const listed = openIndex === null ? undefined : list.itemAt(openIndex)
  const named = open?.key ? parseItemKey(open.key) : null
  const moved = named !== null && listed !== undefined && itemKey(listed) !== open?.key
  const detail = useImageDetail(moved && named ? named : undefined)
  // The list's last record of the open item, for what its detail record does not say once it has moved.
  const [lastListed, setLastListed] = useState<ImageRecord | null>(null)
  if (listed && !moved && open?.key && itemKey(listed) === open.key && lastListed !== listed) setLastListed(listed)
  const known = lastListed && open?.key && itemKey(lastListed) === open.key ? lastListed : null
  const shownItem = moved ? (detail.data && named ? recordOfDetail(detail.data, named, known) : undefined) : listed
  useClosesWhenHidden(open?.key ?? (listed ? itemKey(listed) : null), closeLightbox)

  const selection = useGallerySelection(list.itemAt, total, openIndex === null, identity)
  const actions = useCurationActions()
  const [barDialog, setBarDialog] = useState<BarDialog | null>(null)
  const [discardedOpen, setDiscardedOpen] = useState(false)
  const discarded = useRecentlyDiscarded()

  // The focused tile's keys: Space selects it, Enter opens it (a plain click may be selecting), and Delete asks to
  // delete the selection, or this tile when nothing is selected.
  const onTileKeyDown = (index: number, event: KeyboardEvent) => {
    if (event.altKey || event.ctrlKey || event.metaKey) return false
    if (event.key === ' ' && !event.shiftKey) selection.toggle(index)
    else if (event.key === 'Enter') openItem(index)
    else if (event.key === 'Delete') {
      if (selection.size === 0) selection.toggle(index)
      setBarDialog('delete')
    } else return false
    return true
  }

  const tileActions = useRef<TileActions>({ open: () => {}, openItem: () => {}, toggle: () => {} })
  useLayoutEffect(() => {
    tileActions.current = {
      open: (index, event) => {
        if (!selection.click(index, event)) openItem(index)
      },
      openItem: (index) => openItem(index),
      toggle: (index) => selection.toggle(index),
    }
  })

  const renderTile = (index: number, focus: TileFocus) => {
    const item = list.itemAt(index)
    return item ? (
      <GalleryTile
        key={itemKey(item)}
        index={index}
        item={item}
        actions={tileActions}
        selected={selection.has(item)}
        selecting={selection.size > 0}
        tabIndex={focus.tabIndex}
        titled={openIndex === null}
      />
    ) : (
      <div className="tile tile-pending" role="button" aria-disabled="true" aria-label="Loading" tabIndex={focus.tabIndex} />
    )
  }

  return (
    <section className="gallery" data-testid="gallery">
      {/* Nothing under the open lightbox takes the focus, the pointer or a screen reader's attention. */}
      <div className="gallery-main" inert={openIndex !== null}>
        <header className="gallery-header">
          <h1 className="view-heading" data-testid="view-heading">
            {title}
          </h1>
          <span className="gallery-count" data-testid="gallery-count">
            {list.total === null ? '' : formatCount(list.total, 'item', 'items')}
          </span>
          {discarded.length > 0 && (
            <button
              type="button"
              className="button-quiet gallery-discarded"
              data-testid="open-recently-discarded"
              onClick={() => setDiscardedOpen(true)}
            >
              Recently discarded ({discarded.length})
            </button>
          )}
          {headerActions}
        </header>
        {above}
        <FilterBar
          query={query}
          fixed={fixed}
          onChange={changeQuery}
          tileSize={tileSize}
          tagsOpen={tagsOpen}
          onToggleTags={() => setTagsOpen((open) => !open)}
          onTileSize={(size) => {
            setTileSize(size)
            localStorage.setItem(TILE_SIZE_KEY, String(size))
          }}
        />
        <div className="gallery-body">
          <VirtualGrid
            ref={grid}
            count={total}
            tileSize={tileSize}
            gap={GAP}
            renderTile={renderTile}
            onRangeChange={onRangeChange}
            onWidthChange={setWidth}
            resetKey={identity}
            label={title}
            onTileKeyDown={onTileKeyDown}
            onFocusMove={(from, to, event) => {
              if (event.shiftKey) selection.extend(from, to)
            }}
            isSelected={(index) => {
              const item = list.itemAt(index)
              return item !== undefined && selection.has(item)
            }}
          />
          {list.total === 0 && !list.loading && (
            <p className="gallery-empty" data-testid="gallery-empty">
              {emptyText}
            </p>
          )}
          {tagsOpen && (
            <TagsPanel
              onRequire={(name) => addTag('tags', name)}
              onExclude={(name) => addTag('exclude_tags', name)}
              onClose={() => setTagsOpen(false)}
            />
          )}
        </div>
        <SelectionBar selection={selection} actions={actions} dialog={barDialog} onDialog={setBarDialog} />
        {discardedOpen && <RecentlyDiscardedDialog onRestore={actions.restore} onClose={() => setDiscardedOpen(false)} />}
      </div>
      {openIndex !== null && (
        <MediaLightbox
          item={shownItem}
          index={openIndex}
          total={Math.max(total, openIndex + 1)}
          onNavigate={stepTo}
          onClose={closeLightbox}
          onTagClick={showTag}
        />
      )}
    </section>
  )
}
