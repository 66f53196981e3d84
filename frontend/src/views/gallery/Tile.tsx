// One item of the grid: its thumbnail (loaded when the tile is on screen), with marks for videos and
// favourites.
import { useState } from 'react'
import { mediaUrl } from '../../api/client'
import { displayName } from '../../api/imageCache'
import type { ImageRecord } from '../../api/types'
import { mediaKindOf } from '../../components/lightbox/directFile'
import { formatDuration } from '../../format'

export function Tile({ item, onOpen }: { item: ImageRecord; onOpen: () => void }) {
  // A thumbnail that failed stays a plain tile; it is not asked for again while the tile lives.
  const [broken, setBroken] = useState(false)
  const name = displayName(item)
  const video = mediaKindOf(item.filename) === 'video'
  return (
    <button
      className="tile"
      data-testid="gallery-tile"
      data-id={item.id}
      data-filename={name}
      data-favorite={item.is_favorite === true}
      title={name}
      onClick={onOpen}
    >
      {broken ? (
        <span className="tile-missing">{name}</span>
      ) : (
        <img
          src={mediaUrl(item.thumbnail_url)}
          alt={name}
          loading="lazy"
          decoding="async"
          draggable={false}
          onError={() => setBroken(true)}
        />
      )}
      {video && (
        <span className="tile-badge" data-testid="tile-video">
          ▶{item.duration ? ` ${formatDuration(item.duration)}` : ''}
        </span>
      )}
      {item.is_favorite && (
        <span className="tile-favorite" data-testid="tile-favorite" aria-label="Favourite">
          ♥
        </span>
      )}
    </button>
  )
}
