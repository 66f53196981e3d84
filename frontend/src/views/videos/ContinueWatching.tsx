// Where the user left the library's videos: the "Continue watching" row over the video gallery, the history
// panel of every unfinished video, and the lightbox a tile opens (it resumes where the video was left).
import { useState } from 'react'
import { useImageDetail } from '../../api/images'
import {
  addressOf,
  PANEL_LIMIT,
  ROW_LIMIT,
  thumbnailUrl,
  useClearWatchHistory,
  useContinueWatching,
  useForgetPosition,
  type WatchRecord,
} from '../../api/watchHistory'
import { ConfirmDialog, Dialog } from '../../components/Dialog'
import { MediaLightbox } from '../../components/lightbox/MediaLightbox'
import { lastWatchedText, timeLeftText, watchedShare } from '../../components/lightbox/watchReport'
import { useToast } from '../../components/Toasts'
import { errorMessage } from '../../errors'
import { formatCount } from '../../format'
import { recordOfDetail } from '../gallery/lightboxAddress'
import './ContinueWatching.css'

export function recordKey(record: WatchRecord): string {
  return `${record.library_id}/${record.directory_id}/${record.image_id}`
}

interface WatchTileProps {
  record: WatchRecord
  onOpen: (record: WatchRecord) => void
}

function WatchTile({ record, onOpen }: WatchTileProps) {
  const toast = useToast()
  const forget = useForgetPosition({ onError: (error) => toast(errorMessage(error), 'error') })
  const share = watchedShare(record.progress)
  return (
    <li className="watch-tile" data-testid="watch-tile" data-image-id={record.image_id} data-progress={share.toFixed(3)}>
      <button type="button" className="watch-tile-open" data-testid="watch-tile-open" onClick={() => onOpen(record)}>
        <img className="watch-tile-thumbnail" src={thumbnailUrl(record)} alt="" loading="lazy" decoding="async" />
        <span className="watch-tile-bar" aria-hidden="true">
          <span className="watch-tile-bar-fill" data-testid="watch-tile-bar" style={{ width: `${(share * 100).toFixed(1)}%` }} />
        </span>
        <span className="watch-tile-text">
          <span data-testid="watch-tile-left">{timeLeftText(record)}</span>
          <span className="watch-tile-when" data-testid="watch-tile-when">
            {lastWatchedText(record.last_watched)}
          </span>
        </span>
      </button>
      <button
        type="button"
        className="watch-tile-forget"
        data-testid="watch-tile-forget"
        aria-label="Forget this position"
        title="Forget this position"
        disabled={forget.isPending}
        onClick={() => forget.mutate(record)}
      >
        ×
      </button>
    </li>
  )
}

// The row; nothing at all while no video is unfinished.
export function ContinueWatchingRow({ onOpen }: { onOpen: (record: WatchRecord) => void }) {
  const list = useContinueWatching(ROW_LIMIT)
  const items = list.data?.items ?? []
  if (items.length === 0) return null
  return (
    <section className="continue-watching" data-testid="continue-watching" aria-label="Continue watching">
      <h2 className="continue-watching-heading">Continue watching</h2>
      <ul className="continue-watching-tiles">
        {items.map((record) => (
          <WatchTile key={recordKey(record)} record={record} onOpen={onOpen} />
        ))}
      </ul>
    </section>
  )
}

function HistoryEntry({ record, onOpen }: WatchTileProps) {
  const toast = useToast()
  const forget = useForgetPosition({ onError: (error) => toast(errorMessage(error), 'error') })
  return (
    <li className="history-entry" data-testid="history-entry" data-image-id={record.image_id}>
      <button type="button" className="history-entry-open" onClick={() => onOpen(record)}>
        <img className="history-entry-thumbnail" src={thumbnailUrl(record)} alt="" loading="lazy" decoding="async" />
        <span className="history-entry-text">
          <span>{timeLeftText(record)}</span>
          <span className="history-entry-when">{lastWatchedText(record.last_watched)}</span>
        </span>
      </button>
      <button
        type="button"
        className="button-quiet"
        data-testid="history-entry-remove"
        disabled={forget.isPending}
        onClick={() => forget.mutate(record)}
      >
        Remove
      </button>
    </li>
  )
}

// Every unfinished video, each to remove, and the whole history to clear.
export function HistoryPanel({ onOpen, onClose }: { onOpen: (record: WatchRecord) => void; onClose: () => void }) {
  const toast = useToast()
  const list = useContinueWatching(PANEL_LIMIT)
  const [confirming, setConfirming] = useState(false)
  const clear = useClearWatchHistory({
    onSuccess: (answer) => {
      setConfirming(false)
      toast(`Cleared ${formatCount(answer.deleted, 'position', 'positions')}`, 'success')
    },
    onError: (error) => {
      setConfirming(false)
      toast(errorMessage(error), 'error')
    },
  })
  const items = list.data?.items ?? []
  // The question takes the panel's place while it is asked: two dialogs would each hold the keyboard.
  if (confirming)
    return (
      <ConfirmDialog
        title="Clear watch history?"
        confirmLabel="Clear watch history"
        danger
        busy={clear.isPending}
        testId="watch-history-clear-confirm"
        onConfirm={() => clear.mutate()}
        onCancel={() => setConfirming(false)}
      >
        Every saved position is forgotten: videos start from the beginning again.
      </ConfirmDialog>
    )
  return (
    <Dialog
      title="Watch history"
      testId="watch-history-panel"
      onClose={onClose}
      actions={
        <>
          <button
            type="button"
            className="button"
            data-testid="watch-history-clear"
            disabled={clear.isPending}
            onClick={() => setConfirming(true)}
          >
            Clear watch history
          </button>
          <button type="button" className="button button-primary" data-testid="dialog-close" onClick={onClose}>
            Close
          </button>
        </>
      }
      >
      {list.error && <p className="section-error">{errorMessage(list.error)}</p>}
      {list.isSuccess && items.length === 0 && <p data-testid="watch-history-empty">No unfinished videos.</p>}
      <ul className="history-entries">
        {items.map((record) => (
          <HistoryEntry key={recordKey(record)} record={record} onOpen={onOpen} />
        ))}
      </ul>
    </Dialog>
  )
}

// The lightbox of a video opened from the row or the panel: its record is the one the image route gives (which
// counts the view the user is making).
export function WatchedVideoLightbox({ record, onClose }: { record: WatchRecord; onClose: () => void }) {
  const address = addressOf(record)
  const detail = useImageDetail(address)
  const item = detail.data ? recordOfDetail(detail.data, address) : undefined
  return <MediaLightbox item={item} index={0} total={1} onNavigate={() => {}} onClose={onClose} />
}
