// One item of the grid: its thumbnail (loaded when the tile is on screen), with marks for videos, favourites and
// files on a drive that is not connected, and the check mark that selects it. A thumbnail that does not load
// leaves the file name and a broken-picture mark.
import { useEffect, useRef, useState, type MouseEvent } from 'react'
import { mediaErrorText, mediaUrl } from '../../api/client'
import { displayName, type ImageRecord } from '../../api/images'
import { useTileMenu } from '../../components/contextMenu/useTileMenu'
import { mediaKindOf } from '../../components/lightbox/directFile'
import { formatDuration } from '../../format'
import './Tile.css'

// The server's word for content that makes no thumbnail; it remembers that until the file changes.
export const THUMBNAIL_REFUSED = 'Thumbnail could not be made'

// The file status of an item whose drive was not there when it was last checked.
export const DRIVE_OFFLINE = 'drive_offline'
const OFFLINE_NOTE = 'Its drive is offline'

// Thumbnail URLs the server refused for their content, for the page's life. A URL names one content
// version, so a tile scrolled away and back does not ask again, and a changed file (a new URL) does.
// Other failures (a lost connection) are not remembered: the tile asks again when it comes back.
const refusedThumbnails = new Set<string>()

// A tile waits this long after its thumbnail failed before it asks the server why: one that a scroll carries past
// in a moment asks nothing, so a fast scroll over failing thumbnails sends no second request per tile.
export const FAILURE_REASON_DELAY_MS = 250

function BrokenPictureMark() {
  return (
    <svg className="tile-broken-mark" data-testid="tile-broken" viewBox="0 0 24 24" aria-hidden="true">
      <path
        d="M3 4h8l-2 5 3 3-2 4 2 4H3z M13 4h8v16h-6l-2-4 2-4-3-3z"
        fill="none"
        stroke="currentColor"
        strokeWidth="1.5"
        strokeLinejoin="round"
      />
      <circle cx="7" cy="8" r="1.5" fill="currentColor" />
    </svg>
  )
}

interface TileProps {
  item: ImageRecord
  // A click: the gallery opens the item, or (with Ctrl, Cmd or Shift) changes its selection.
  onOpen: (event: MouseEvent) => void
  // A click on the check mark (given: the tile has one).
  onToggle?: () => void
  selected?: boolean
  // Something is selected: every check mark shows, not only the one under the pointer.
  selecting?: boolean
  // The grid's roving Tab stop: 0 for the one tile the Tab key reaches, -1 for the others.
  tabIndex?: 0 | -1
  // False while something covers the grid (the lightbox): no tooltip of a tile may show over it.
  titled?: boolean
  // The context menu's Open: the item alone, whatever keys are held.
  onOpenItem?: () => void
}

export function Tile({ item, onOpen, onOpenItem, onToggle, tabIndex, titled = true, selected = false, selecting = false }: TileProps) {
  const src = mediaUrl(item.thumbnail_url)
  // A thumbnail that failed stays a plain tile; it is not asked for again while the tile lives and shows
  // that version. The server's reason follows when it has one.
  const [failed, setFailed] = useState<{ src: string; reason: string } | null>(null)
  const failure = failed?.src === src ? failed.reason : refusedThumbnails.has(src) ? THUMBNAIL_REFUSED : null
  const name = displayName(item)
  const video = mediaKindOf(item.filename) === 'video'
  const offline = item.file_status === DRIVE_OFFLINE
  const onError = () => setFailed({ src, reason: '' })
  const tile = useRef<HTMLButtonElement>(null)
  const menu = useTileMenu(onOpenItem ? item : null, video, () => onOpenItem?.(), tile)
  const askWhy = failed !== null && failed.src === src && failed.reason === ''
  useEffect(() => {
    if (!askWhy) return
    let live = true
    const timer = setTimeout(() => {
      void mediaErrorText(src).then((text) => {
        if (text === THUMBNAIL_REFUSED) refusedThumbnails.add(src)
        if (live) setFailed((current) => (current?.src === src ? { src, reason: text ?? '' } : current))
      })
    }, FAILURE_REASON_DELAY_MS)
    return () => {
      live = false
      clearTimeout(timer)
    }
  }, [askWhy, src])
  return (
    <>
      <button
        ref={tile}
        className="tile"
        data-testid="gallery-tile"
        data-id={item.id}
        data-filename={name}
        data-favorite={item.is_favorite === true}
        data-offline={offline}
        data-selected={selected}
        data-selecting={selecting}
        title={titled && !menu.open ? `${name}${offline ? `\n${OFFLINE_NOTE}` : ''}${failure ? `\n${failure}` : ''}` : undefined}
        tabIndex={tabIndex}
        onClick={onOpen}
        onContextMenu={menu.onContextMenu}
        onKeyDown={(event) => {
          if (menu.onKeyDown(event)) event.stopPropagation()
        }}
      >
        {failure !== null ? (
          <span className="tile-missing">
            <BrokenPictureMark />
            <span className="tile-missing-name">{name}</span>
          </span>
        ) : (
          <img src={src} alt={name} loading="lazy" decoding="async" draggable={false} onError={onError} />
        )}
        {video && (
          <span className="tile-badge" data-testid="tile-video">
            ▶{item.duration ? ` ${formatDuration(item.duration)}` : ''}
          </span>
        )}
        {onToggle && (
          // The mark is the pointer's way to select; the keyboard has Space on the tile, which is the control, and
          // screen readers hear the grid cell's selected state.
          <span
            className="tile-check"
            data-testid="tile-check"
            data-checked={selected}
            aria-hidden="true"
            onClick={(event) => {
              event.stopPropagation()
              onToggle()
            }}
          >
            ✓
          </span>
        )}
        {offline && (
          <span className="tile-offline" data-testid="tile-offline">
            Offline
          </span>
        )}
        {item.is_favorite && (
          <span className="tile-favorite" data-testid="tile-favorite" aria-label="Favourite">
            ♥
          </span>
        )}
      </button>
      {menu.menu}
    </>
  )
}
