// A library item over the views: the full image or the video player (the browser seeks with byte ranges),
// stepping with the arrow keys, Escape to close, favourite and rating.
import { useEffect, useState } from 'react'
import { mediaErrorText, mediaUrl } from '../../api/client'
import {
  displayName,
  itemKey,
  RATINGS,
  useImageDetail,
  useSetRating,
  useToggleFavorite,
  type ImageRecord,
} from '../../api/images'
import { errorMessage } from '../../errors'
import { formatBytes, formatDuration } from '../../format'
import { useToast } from '../Toasts'
import { mediaKindOf } from './directFile'
import { RATING_LABELS } from './ratings'
import './lightbox.css'
import './MediaLightbox.css'

interface MediaLightboxProps {
  // The item at `index`, undefined while its page loads.
  item: ImageRecord | undefined
  index: number
  total: number
  onNavigate: (index: number) => void
  onClose: () => void
}

function isTyping(target: EventTarget | null): boolean {
  return target instanceof HTMLElement && (target.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName))
}

interface ShownSize {
  key: string
  width: number
  height: number
}

// The stored size, and the size shown where the browser turned the picture upright (its EXIF orientation):
// "1200 × 600 (shown 600 × 1200)".
function sizeFact(item: ImageRecord, shown: ShownSize | null): string | null {
  if (!item.width || !item.height) return null
  const stored = `${item.width} × ${item.height}`
  const turned =
    shown !== null &&
    shown.key === itemKey(item) &&
    item.width !== item.height &&
    shown.width === item.height &&
    shown.height === item.width
  return turned ? `${stored} (shown ${shown.width} × ${shown.height})` : stored
}

// The file itself; when it cannot be shown, the server's reason (a file deleted on disk, an offline drive)
// instead of a broken picture that asks again and again. A picture reports the size it is shown at.
function MediaStage({ item, onShown }: { item: ImageRecord; onShown: (size: ShownSize) => void }) {
  const [failure, setFailure] = useState<string | null>(null)
  const src = mediaUrl(item.url)
  const onError = () => {
    void mediaErrorText(src).then((text) => setFailure(text ?? 'This file cannot be shown'))
  }
  if (failure !== null)
    return (
      <div className="lightbox-failure" data-testid="lightbox-error" role="alert">
        {failure}
      </div>
    )
  if (mediaKindOf(item.filename) === 'video')
    // The user's own files: the library holds no caption track to offer.
    // eslint-disable-next-line jsx-a11y/media-has-caption -- see above
    return <video data-testid="lightbox-video" src={src} controls autoPlay playsInline preload="metadata" onError={onError} />
  return (
    <img
      data-testid="lightbox-image"
      src={src}
      alt={displayName(item)}
      decoding="async"
      onError={onError}
      onLoad={(event) => {
        const { naturalWidth: width, naturalHeight: height } = event.currentTarget
        onShown({ key: itemKey(item), width, height })
      }}
    />
  )
}

export function MediaLightbox({ item, index, total, onNavigate, onClose }: MediaLightboxProps) {
  const toast = useToast()
  const [shown, setShown] = useState<ShownSize | null>(null)
  const detail = useImageDetail(item)
  const onError = (error: Error) => toast(errorMessage(error), 'error')
  const favorite = useToggleFavorite({ onError })
  const rating = useSetRating({ onError })

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.preventDefault()
        onClose()
      } else if (isTyping(event.target)) {
        return
      } else if (event.key === 'ArrowLeft' && index > 0) {
        event.preventDefault()
        onNavigate(index - 1)
      } else if (event.key === 'ArrowRight' && index < total - 1) {
        event.preventDefault()
        onNavigate(index + 1)
      }
    }
    window.addEventListener('keydown', onKeyDown)
    return () => window.removeEventListener('keydown', onKeyDown)
  }, [index, total, onNavigate, onClose])

  const isFavorite = detail.data?.is_favorite ?? item?.is_favorite ?? false
  const currentRating = detail.data?.rating ?? item?.rating ?? null
  const facts = item
    ? [
        sizeFact(item, shown),
        item.duration ? formatDuration(item.duration) : null,
        item.file_size ? formatBytes(item.file_size) : null,
        item.directory_name,
      ].filter((fact): fact is string => Boolean(fact))
    : []

  return (
    <div className="lightbox" data-testid="media-lightbox" role="dialog" aria-label={item ? displayName(item) : 'Loading'}>
      <div className="lightbox-header">
        <div className="lightbox-heading">
          <span className="lightbox-title" data-testid="lightbox-title">
            {item ? displayName(item) : ''}
          </span>
          <span className="lightbox-facts">
            <span data-testid="lightbox-position">
              {index + 1} / {total}
            </span>
            {facts.map((fact) => (
              <span key={fact}>{fact}</span>
            ))}
          </span>
        </div>
        <div className="lightbox-actions">
          <div className="rating-buttons" role="group" aria-label="Rating">
            {RATINGS.map((value) => (
              <button
                key={value}
                className={currentRating === value ? 'rating-button active' : 'rating-button'}
                data-testid={`lightbox-rating-${value}`}
                aria-pressed={currentRating === value}
                disabled={!item || rating.isPending}
                onClick={() => item && rating.mutate({ target: item, value })}
              >
                {RATING_LABELS[value]}
              </button>
            ))}
          </div>
          <button
            className={isFavorite ? 'favorite-button active' : 'favorite-button'}
            data-testid="lightbox-favorite"
            aria-pressed={isFavorite}
            title={isFavorite ? 'Remove from favourites' : 'Add to favourites'}
            disabled={!item || favorite.isPending}
            onClick={() => item && favorite.mutate(item)}
          >
            {isFavorite ? '♥' : '♡'}
          </button>
          <button className="lightbox-close" data-testid="lightbox-close" aria-label="Close" onClick={onClose}>
            ×
          </button>
        </div>
      </div>
      <div className="lightbox-stage">
        <button
          className="lightbox-step lightbox-previous"
          aria-label="Previous"
          data-testid="lightbox-previous"
          disabled={index <= 0}
          onClick={() => onNavigate(index - 1)}
        >
          ‹
        </button>
        {item ? <MediaStage key={itemKey(item)} item={item} onShown={setShown} /> : <div className="lightbox-pending">Loading…</div>}
        <button
          className="lightbox-step lightbox-next"
          aria-label="Next"
          data-testid="lightbox-next"
          disabled={index >= total - 1}
          onClick={() => onNavigate(index + 1)}
        >
          ›
        </button>
      </div>
    </div>
  )
}
