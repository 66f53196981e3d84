// The gallery of the library's images and videos: a virtual grid over the paged list, its filters and sort
// order in the address, live updates from the event stream, and the lightbox.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react'
import { useSearchParams } from 'react-router'
import { useCoalescer } from '../../api/coalesce'
import { useLibraryEvents } from '../../api/events'
import { itemKey, useImageListUpdates, useImagePages } from '../../api/images'
import { VirtualGrid, type VirtualGridHandle } from '../../components/grid/VirtualGrid'
import { pagesCovering, perPageFor } from '../../components/grid/layout'
import { MediaLightbox } from '../../components/lightbox/MediaLightbox'
import { useToast } from '../../components/Toasts'
import { formatCount } from '../../format'
import { FilterBar, TILE_SIZES } from './FilterBar'
import { listRequestParams, readGalleryQuery, writeGalleryQuery, type GalleryFilters, type GalleryQuery } from './filters'
import { combineRefresh, GALLERY_EVENTS, galleryRefreshFor } from './refresh'
import { Tile } from './Tile'
import './Gallery.css'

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
}

const NO_FIXED_FILTERS: GalleryFilters = {}

export function Gallery({ title, fixed = NO_FIXED_FILTERS, emptyText }: GalleryProps) {
  const lists = useImageListUpdates()
  const toast = useToast()
  const [search, setSearch] = useSearchParams()
  const query = useMemo<GalleryQuery>(() => {
    const read = readGalleryQuery(search)
    return { ...read, filters: { ...read.filters, ...fixed } }
  }, [search, fixed])
  const setQuery = (next: GalleryQuery) => {
    const params = writeGalleryQuery(next)
    for (const key of Object.keys(fixed)) params.delete(key)
    setSearch(params, { replace: true })
  }

  const [tileSize, setTileSize] = useState(storedTileSize)
  const [width, setWidth] = useState<number | null>(null)
  const perPage = usePerPage(width, tileSize)
  const [seed] = useState(() => Math.floor(Math.random() * 2 ** 31))
  // Filters and sort order: a new list starts at the top with the lightbox closed.
  const identity = useMemo(() => writeGalleryQuery(query).toString(), [query])

  const [range, setRange] = useState<{ identity: string; first: number; last: number } | null>(null)
  const [openIndex, setOpenIndex] = useState<number | null>(null)
  const [listShown, setListShown] = useState(identity)
  if (listShown !== identity) {
    setListShown(identity)
    setOpenIndex(null)
  }
  const grid = useRef<VirtualGridHandle>(null)

  const pages = useMemo(() => {
    if (perPage === null) return []
    const covered = range && range.identity === identity ? pagesCovering(range.first, range.last, perPage) : []
    const wanted = new Set<number>(covered.length > 0 ? covered : [1])
    if (openIndex !== null) wanted.add(Math.floor(openIndex / perPage) + 1)
    return [...wanted].sort((a, b) => a - b)
  }, [range, identity, perPage, openIndex])

  const list = useImagePages(
    perPage === null ? null : (page: number) => listRequestParams(query, page, perPage, seed),
    pages,
  )
  const total = list.total ?? 0

  const onRangeChange = useCallback((first: number, last: number) => setRange({ identity, first, last }), [identity])

  const shownError = useRef<Error | null>(null)
  useEffect(() => {
    if (list.error && list.error !== shownError.current) toast(list.error.message, 'error')
    shownError.current = list.error
  }, [list.error, toast])

  const refresh = useCoalescer(combineRefresh, lists.refresh)
  useLibraryEvents(GALLERY_EVENTS, (event) => {
    lists.show(event)
    const kind = galleryRefreshFor(event)
    if (kind) refresh.request(kind)
  })

  const closeLightbox = useCallback(() => {
    if (openIndex !== null) grid.current?.scrollToIndex(openIndex)
    setOpenIndex(null)
  }, [openIndex])

  const renderTile = (index: number) => {
    const item = list.itemAt(index)
    return item ? (
      <Tile key={itemKey(item)} item={item} onOpen={() => setOpenIndex(index)} />
    ) : (
      <div className="tile tile-pending" />
    )
  }

  return (
    <section className="gallery" data-testid="gallery">
      <header className="gallery-header">
        <h1 className="view-heading" data-testid="view-heading">
          {title}
        </h1>
        <span className="gallery-count" data-testid="gallery-count">
          {list.total === null ? '' : formatCount(list.total, 'item', 'items')}
        </span>
      </header>
      <FilterBar
        query={query}
        fixed={fixed}
        onChange={setQuery}
        tileSize={tileSize}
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
        />
        {list.total === 0 && !list.loading && (
          <p className="gallery-empty" data-testid="gallery-empty">
            {emptyText}
          </p>
        )}
      </div>
      {openIndex !== null && (
        <MediaLightbox
          item={list.itemAt(openIndex)}
          index={openIndex}
          total={total}
          onNavigate={setOpenIndex}
          onClose={closeLightbox}
        />
      )}
    </section>
  )
}
