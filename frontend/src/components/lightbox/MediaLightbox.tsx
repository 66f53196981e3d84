// A library item over the views, as a modal dialog: the full image or the video player (the browser seeks with
// byte ranges), stepping with the arrow keys (unless the player has the keyboard: then they seek), Escape to
// close, favourite and rating. The keyboard stays inside while it is open. What the browser cannot show (a TIFF
// picture, a missing file) says why and offers a way out: the preview, the original as a download, and in the
// desktop window the file in its folder. A file deleted from disk can be removed from the library (the program
// removes its record only once it has confirmed the file gone); a file on a drive that is not connected is only
// said to be offline: nothing is offered that would lose the item.
import {
  lazy,
  Suspense,
  useCallback,
  useEffect,
  useId,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
} from 'react'
import { isRemoteTarget } from '../../api/base'
import { apiTarget, mediaErrorText, mediaUrl } from '../../api/client'
import { usePrimaryLibraryId } from '../../api/libraries'
import { useRememberedLink } from '../../api/share'
import {
  displayName,
  itemKey,
  RATINGS,
  useImageDetail,
  useImageListUpdates,
  useItemRecordUpdates,
  useSetRating,
  useToggleFavorite,
  type ImageRecord,
} from '../../api/images'
import { useReportItemMissing } from '../../api/maintenance'
import { useVideoPlayback } from '../../api/settings'
import { errorMessage } from '../../errors'
import { formatBytes, formatDuration } from '../../format'
import { useNativeImageShown } from '../../nativeVideo/NativeVideo'
import { NativeLightboxContext, type NativeLightboxControls } from '../../nativeVideo/NativeVideoArea'
import { useShell } from '../../shell/context'
import { libraryMediaKey } from '../../shell/svpHost'
import { useToast } from '../Toasts'
import { AdjustPanel, canAdjust } from './AdjustPanel'
import { AutoAdvance } from './AutoAdvance'
import { AddToCollection } from '../collections/AddToCollection'
import { useShareSync } from '../share/useShareSync'
import { DeleteImageDialog } from './DeleteImageDialog'
import { mediaKindOf } from './directFile'
import { InfoPanel } from './InfoPanel'
import { PublishDialog } from './PublishDialog'
import { RATING_LABELS } from './ratings'
import { TagChips } from './TagChips'
import { VideoStage } from './VideoStage'
import './lightbox.css'
import './MediaLightbox.css'

// Loaded when first opened: the QR code and the cast remote are not needed to show an item.
const ShareDialog = lazy(async () => ({ default: (await import('../share/ShareDialog')).ShareDialog }))
const CastPanel = lazy(async () => ({ default: (await import('../cast/CastPanel')).CastPanel }))

interface MediaLightboxProps {
  // The item at `index`, undefined while its page loads.
  item: ImageRecord | undefined
  index: number
  total: number
  onNavigate: (index: number) => void
  onClose: () => void
  // A tag chip was clicked: the gallery shows that tag (and closes the lightbox).
  onTagClick?: (name: string) => void
}

// The note over the preview of a picture the browser does not draw.
export const TIFF_NOTE = 'Browsers cannot draw TIFF pictures: this is a preview.'
export const UNDRAWABLE_NOTE = 'This browser cannot draw this picture: this is a preview.'
export const UNPLAYABLE_VIDEO = 'This video cannot be played here: the browser does not play its format.'
export const UNDRAWABLE_PICTURE = 'This picture cannot be shown here: the browser cannot draw it and no preview could be made.'
export const DRIVE_OFFLINE_NOTE = 'The drive that holds this file is offline. Connect it and try again.'

// The server's words for a file it cannot serve: the drive above it is not there, or only the file is gone.
const DRIVE_OFFLINE_TEXT = 'Drive is offline'
const FILE_GONE_TEXT = 'File not found on disk'

function isTyping(target: EventTarget | null): boolean {
  return target instanceof HTMLElement && (target.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName))
}

const SEEK_SECONDS = 5

// A player with the keyboard takes the arrows (seeking) and Space (play and pause) for itself. The lightbox does
// that itself rather than leave it to the engine's controls, which differ (WebKitGTK's do not seek): the same keys
// in the browser and in the window. True when the key was the player's.
function playerKey(event: KeyboardEvent): boolean {
  const player = event.target
  if (!(player instanceof HTMLMediaElement)) return false
  if (event.key === 'ArrowLeft' || event.key === 'ArrowRight') {
    const step = event.key === 'ArrowLeft' ? -SEEK_SECONDS : SEEK_SECONDS
    const end = Number.isFinite(player.duration) ? player.duration : Infinity
    player.currentTime = Math.min(end, Math.max(0, player.currentTime + step))
  } else if (event.key === ' ') {
    if (player.paused) void player.play().catch(() => {})
    else player.pause()
  } else {
    return true
  }
  event.preventDefault()
  return true
}

function isTiff(filename: string): boolean {
  return /\.tiff?$/i.test(filename)
}

const FOCUSABLE = 'a[href], button:not([disabled]), video[controls], audio[controls], input, select, textarea, [tabindex="0"]'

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

// The ways out of a file the lightbox cannot show: the original as a download, and in the desktop window the
// folder that holds it (the path is the program's own record of the item, never one the page makes up).
function WaysOut({ item, src }: { item: ImageRecord; src: string }) {
  const shell = useShell()
  const toast = useToast()
  const path = item.file_path
  return (
    <span className="lightbox-ways-out">
      <a className="lightbox-way-out" data-testid="lightbox-download" href={src} download={displayName(item)}>
        Download
      </a>
      {shell && path && (
        <button
          className="lightbox-way-out"
          data-testid="lightbox-show-in-folder"
          onClick={() => void shell.showInFolder(path).catch((error: unknown) => toast(errorMessage(error), 'error'))}
        >
          Show in folder
        </button>
      )}
    </span>
  )
}

// Removing the record of an item whose file is gone from disk: the item leaves the library when the program
// confirms it gone, else the program's reason shows ("File still exists", ...).
function RemoveFromLibrary({ item, paths, onRemoved }: { item: ImageRecord; paths: string[]; onRemoved: () => void }) {
  const toast = useToast()
  const [kept, setKept] = useState<string | null>(null)
  const report = useReportItemMissing({
    onSuccess: (answer) => {
      if (answer.marked_missing) {
        toast(`Removed ${displayName(item)} from the library`, 'success')
        onRemoved()
      } else {
        setKept(answer.message ?? 'The file could not be confirmed missing')
      }
    },
    onError: (error) => setKept(errorMessage(error)),
  })
  return (
    <span className="lightbox-remove">
      <button
        className="lightbox-way-out"
        data-testid="lightbox-remove-missing"
        disabled={report.isPending}
        onClick={() => {
          setKept(null)
          report.mutate({ item, paths })
        }}
      >
        Remove from library
      </button>
      {kept !== null && (
        <span className="lightbox-remove-kept" data-testid="lightbox-remove-message" role="status">
          {kept}
        </span>
      )}
    </span>
  )
}

type Stage =
  | { kind: 'media' }
  | { kind: 'preview'; note: string }
  | { kind: 'failed'; reason: string }
  | { kind: 'offline' }
  | { kind: 'gone'; reason: string }

interface MediaStageProps {
  item: ImageRecord
  // The item's recorded files (the detail record's, else the list's one path).
  paths: string[]
  onShown: (size: ShownSize) => void
  onRemoved: () => void
  onEnded?: () => void
  // How a video plays ("Direct" or "Transcoded (HLS, <quality>)").
  onVideoMode: (mode: string) => void
}

// The file itself; a TIFF picture (or another the browser does not draw) as its preview with a note; when the
// file cannot be shown at all, the server's reason (a file deleted on disk, an offline drive) instead of a broken
// picture that asks again and again. A picture reports the size it is shown at.
function MediaStage({ item, paths, onShown, onRemoved, onEnded, onVideoMode }: MediaStageProps) {
  const video = mediaKindOf(item.filename) === 'video'
  const initial = (): Stage => (!video && isTiff(item.filename) ? { kind: 'preview', note: TIFF_NOTE } : { kind: 'media' })
  const [stage, setStage] = useState<Stage>(initial)
  // Each try of an offline file's drive is a new element, so the browser asks again.
  const [attempt, setAttempt] = useState(0)
  const src = mediaUrl(item.url)
  // `text`: the server's reason for not giving the file, or null when it gives it.
  const showFailure = (text: string | null) => {
    if (text === DRIVE_OFFLINE_TEXT) setStage({ kind: 'offline' })
    else if (text === FILE_GONE_TEXT) setStage({ kind: 'gone', reason: text })
    else if (text !== null) setStage({ kind: 'failed', reason: text })
    else if (video) setStage({ kind: 'failed', reason: UNPLAYABLE_VIDEO })
    else setStage({ kind: 'preview', note: UNDRAWABLE_NOTE })
  }
  const onError = () => void mediaErrorText(src).then(showFailure)
  // The desktop window's player opens the library's own files; another server's paths are not this computer's.
  const local = video && item.file_path !== null && !isRemoteTarget(apiTarget())
  // With the player with frame interpolation chosen in the window, the page's own player plays the video: the web
  // view's media pipeline is the video host that SVP Manager drives.
  const shell = useShell()
  const playback = useVideoPlayback()
  const svpChosen = shell !== null && playback.data?.desktop_player_mode === 'native_svp'
  const native = local && !svpChosen ? { itemId: item.id, path: item.file_path! } : null
  const svp = local && svpChosen ? { path: item.file_path!, mediaKey: libraryMediaKey(item) } : null
  useNativeImageShown(video ? null : item.id)
  if (stage.kind === 'offline')
    return (
      <div className="lightbox-failure lightbox-offline" data-testid="lightbox-offline" role="alert">
        <span data-testid="lightbox-offline-note">{DRIVE_OFFLINE_NOTE}</span>
        <span className="lightbox-ways-out">
          <button
            className="lightbox-way-out"
            data-testid="lightbox-retry"
            onClick={() => {
              setAttempt((count) => count + 1)
              setStage(initial())
            }}
          >
            Try again
          </button>
        </span>
      </div>
    )
  if (stage.kind === 'failed' || stage.kind === 'gone')
    return (
      <div className="lightbox-failure" data-testid="lightbox-error" role="alert">
        <span data-testid="lightbox-error-reason">{stage.reason}</span>
        <WaysOut item={item} src={src} />
        {stage.kind === 'gone' && <RemoveFromLibrary item={item} paths={paths} onRemoved={onRemoved} />}
      </div>
    )
  if (stage.kind === 'preview')
    return (
      <figure className="lightbox-preview" data-testid="lightbox-preview">
        <img
          data-testid="lightbox-preview-image"
          src={mediaUrl(item.thumbnail_url)}
          alt={displayName(item)}
          decoding="async"
          onError={() => setStage({ kind: 'failed', reason: UNDRAWABLE_PICTURE })}
        />
        <figcaption className="lightbox-preview-note">
          <span data-testid="lightbox-preview-note">{stage.note}</span>
          <WaysOut item={item} src={src} />
        </figcaption>
      </figure>
    )
  // Whether the window's player or the page's plays it is known once the stored choice is read.
  if (video && shell !== null && local && playback.isPending) return <div className="lightbox-pending" data-testid="resume-pending" />
  if (video)
    return (
      <VideoStage
        key={attempt}
        filename={item.filename}
        src={src}
        filePath={item.file_path}
        onFailed={showFailure}
        onMode={onVideoMode}
        onEnded={onEnded}
        watch={item.directory_id !== null ? item : null}
        native={native}
        svp={svp}
      />
    )
  return (
    <img
      key={attempt}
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

export function MediaLightbox({ item, index, total, onNavigate, onClose, onTagClick }: MediaLightboxProps) {
  const toast = useToast()
  const [shown, setShown] = useState<ShownSize | null>(null)
  // The item whose video ended, which auto-advance counts down from.
  const [ended, setEnded] = useState<string | null>(null)
  const advance = useCallback(() => onNavigate(index + 1), [onNavigate, index])
  const detail = useImageDetail(item)
  // The tagger's tags and the detector's faces show while the item is open.
  useItemRecordUpdates(item)
  const onError = (error: Error) => toast(errorMessage(error), 'error')
  const favorite = useToggleFavorite({ onError })
  const rating = useSetRating({ onError })
  const dialog = useRef<HTMLDivElement>(null)
  const titleId = useId()
  const lists = useImageListUpdates()
  // The Adjust panel and the delete question belong to the item they were opened for: a step closes them.
  const [adjusting, setAdjusting] = useState<string | null>(null)
  const [deleting, setDeleting] = useState<string | null>(null)
  const currentKey = item ? itemKey(item) : null
  const adjustOpen = currentKey !== null && adjusting === currentKey && canAdjust(item!.filename)
  const deleteOpen = currentKey !== null && deleting === currentKey
  // The collection picker, like the delete question, belongs to the item it was opened for.
  const [picking, setPicking] = useState<string | null>(null)
  const pickerOpen = currentKey !== null && picking === currentKey
  // Sharing and casting belong to the item too. A share names an item of the primary library, where the program
  // looks every shared image up; another server's items are that server's to share.
  const primaryLibrary = usePrimaryLibraryId()
  const shareable =
    item !== undefined &&
    item.directory_id !== null &&
    item.library_id !== null &&
    item.library_id === primaryLibrary &&
    !isRemoteTarget(apiTarget())
  // A cast plays a watched folder's file: direct files are outside every one, so the program would refuse them.
  const castable = item !== undefined && mediaKindOf(item.filename) === 'video' && item.file_path !== null && item.directory_id !== null && !isRemoteTarget(apiTarget())
  const [sharing, setSharing] = useState<string | null>(null)
  const shareOpen = shareable && sharing === currentKey
  const [casting, setCasting] = useState<string | null>(null)
  const castOpen = castable && casting === currentKey
  const liveLink = useRememberedLink(shareable ? currentKey : null)
  // Publishing freezes a picture of the primary library, the only one the program posts from.
  const publishable = item !== undefined && item.directory_id !== null && item.library_id !== null && item.library_id === primaryLibrary
  const [publishing, setPublishing] = useState<string | null>(null)
  const publishOpen = publishable && publishing === currentKey
  useShareSync(dialog, liveLink?.token ?? null, shareable ? currentKey : null)
  // A deleted item's place is taken by the next one; after the last, the previous one shows, or nothing.
  const onDeleted = () => {
    setDeleting(null)
    if (index < total - 1) return
    if (index > 0) onNavigate(index - 1)
    else onClose()
  }
  // The info panel stays open while the user steps; the `i` key opens and closes it.
  const [infoOpen, setInfoOpen] = useState(false)
  // How the current video plays, for the info panel; it belongs to the item it was reported for.
  const [videoMode, setVideoMode] = useState<{ key: string; mode: string } | null>(null)
  const reportVideoMode = useCallback(
    (mode: string) => currentKey !== null && setVideoMode({ key: currentKey, mode }),
    [currentKey],
  )
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== 'i' || event.ctrlKey || event.metaKey || event.altKey || isTyping(event.target)) return
      event.preventDefault()
      setInfoOpen((open) => !open)
    }
    window.addEventListener('keydown', onKeyDown)
    return () => window.removeEventListener('keydown', onKeyDown)
  }, [])

  // The keyboard moves into the dialog when it opens, and is held there: whatever takes the focus outside
  // (a click on the title bar, a script) hands it back.
  useEffect(() => {
    const element = dialog.current
    if (!element) return
    if (!element.contains(document.activeElement)) element.focus({ preventScroll: true })
    const onFocusIn = (event: FocusEvent) => {
      if (event.target instanceof Node && !element.contains(event.target)) element.focus({ preventScroll: true })
    }
    // The window's own video player takes the keyboard while it shows, and gives it back when it goes: the keys
    // are the dialog's again.
    const onWindowFocus = () => {
      if (!element.contains(document.activeElement)) element.focus({ preventScroll: true })
    }
    document.addEventListener('focusin', onFocusIn)
    window.addEventListener('focus', onWindowFocus)
    return () => {
      document.removeEventListener('focusin', onFocusIn)
      window.removeEventListener('focus', onWindowFocus)
    }
  }, [])

  // Tab and Shift+Tab go round the dialog's controls.
  const trapTab = (event: ReactKeyboardEvent<HTMLDivElement>) => {
    if (event.key !== 'Tab' || !dialog.current) return
    const stops = [...dialog.current.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((stop) => stop.offsetParent !== null)
    if (stops.length === 0) {
      event.preventDefault()
      return
    }
    const first = stops[0]
    const last = stops[stops.length - 1]
    const current = document.activeElement
    if (event.shiftKey && (current === first || current === dialog.current)) {
      event.preventDefault()
      last.focus()
    } else if (!event.shiftKey && current === last) {
      event.preventDefault()
      first.focus()
    }
  }

  // The keys act on what is on screen: the place and callbacks of the last render that reached the DOM (a step
  // renders as a transition, whose effects may run a moment after the new item shows).
  const askDelete = () => currentKey !== null && setDeleting(currentKey)
  const questionOpen = deleteOpen || pickerOpen || shareOpen || castOpen || publishOpen
  const latest = useRef({ index, total, onNavigate, onClose, askDelete, deleteOpen: questionOpen })
  useLayoutEffect(() => {
    latest.current = { index, total, onNavigate, onClose, askDelete, deleteOpen: questionOpen }
  })

  // Where the window's own player is, for the info panel, in whole seconds as it shows them.
  const [nativeClock, setNativeClock] = useState<{ key: string; position: number; duration: number } | null>(null)
  const playback = useVideoPlayback()
  const countdown = item !== undefined && ended === itemKey(item) && index < total - 1 && playback.data?.auto_advance_enabled === true
  // The window's player lies over the stage: whatever the page shows over it must move it aside.
  const covered = questionOpen || castOpen || countdown
  const nativeControls = useMemo<NativeLightboxControls>(
    () => ({
      close: () => latest.current.onClose(),
      previous: () => {
        const { index, onNavigate } = latest.current
        if (index > 0) onNavigate(index - 1)
      },
      next: () => {
        const { index, total, onNavigate } = latest.current
        if (index < total - 1) onNavigate(index + 1)
      },
      onPosition: (position, duration) => {
        if (currentKey === null) return
        const whole = { key: currentKey, position: Math.round(position), duration: Math.round(duration) }
        setNativeClock((previous) =>
          previous !== null &&
          previous.key === whole.key &&
          previous.position === whole.position &&
          previous.duration === whole.duration
            ? previous
            : whole,
        )
      },
      covered,
    }),
    [currentKey, covered],
  )

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      const { index, total, onNavigate, onClose, askDelete, deleteOpen } = latest.current
      // The question (or picker) over the lightbox has the keyboard.
      if (deleteOpen) return
      if (event.key === 'Escape') {
        event.preventDefault()
        onClose()
      } else if (isTyping(event.target) || playerKey(event)) {
        return
      } else if (event.key === ' ' && event.target === dialog.current) {
        // Space on the dialog itself plays or pauses its video, as it would on the player.
        const player = dialog.current?.querySelector('video')
        if (!player) return
        event.preventDefault()
        if (player.paused) void player.play().catch(() => {})
        else player.pause()
      } else if (event.key === 'Delete') {
        event.preventDefault()
        askDelete()
      } else if (event.key === 'ArrowLeft' && index > 0) {
        event.preventDefault()
        onNavigate(index - 1)
      } else if (event.key === 'ArrowRight' && index < total - 1) {
        event.preventDefault()
        onNavigate(index + 1)
      }
    }
    // Chromium's player plays or pauses again on the key's release; the press was handled already.
    const onKeyUp = (event: KeyboardEvent) => {
      if (event.key === ' ' && event.target instanceof HTMLMediaElement) {
        event.preventDefault()
        event.stopPropagation()
      }
    }
    window.addEventListener('keydown', onKeyDown)
    window.addEventListener('keyup', onKeyUp, true)
    return () => {
      window.removeEventListener('keydown', onKeyDown)
      window.removeEventListener('keyup', onKeyUp, true)
    }
  }, [])

  // The paths the program holds for the item: its detail record's files once read, else the list's one path.
  const recordedPaths = detail.data?.files.map((file) => file.path) ?? (item?.file_path ? [item.file_path] : [])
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
    // The dialog takes the focus when it opens and holds Tab inside; its own keys are its controls'.
    // eslint-disable-next-line jsx-a11y/no-noninteractive-element-interactions -- see above
    <div
      ref={dialog}
      className="lightbox"
      data-testid="media-lightbox"
      role="dialog"
      aria-modal="true"
      aria-labelledby={titleId}
      tabIndex={-1}
      onKeyDown={trapTab}
    >
      <div className="lightbox-header">
        <div className="lightbox-heading">
          <span className="lightbox-title" id={titleId} data-testid="lightbox-title">
            {item ? displayName(item) : 'Loading'}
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
          <button
            className={infoOpen ? 'lightbox-info-button active' : 'lightbox-info-button'}
            data-testid="lightbox-info"
            aria-pressed={infoOpen}
            title="Info (i)"
            onClick={() => setInfoOpen((open) => !open)}
          >
            Info
          </button>
          {item && canAdjust(item.filename) && (
            <button
              className={adjustOpen ? 'lightbox-action active' : 'lightbox-action'}
              data-testid="lightbox-adjust"
              aria-pressed={adjustOpen}
              onClick={() => setAdjusting(adjustOpen ? null : itemKey(item))}
            >
              Adjust
            </button>
          )}
          {shareable && (
            <button
              className={liveLink ? 'lightbox-action active' : 'lightbox-action'}
              data-testid="lightbox-share"
              data-shared={liveLink !== null}
              title={liveLink ? 'Shared: a link to this item is live' : undefined}
              onClick={() => currentKey !== null && setSharing(currentKey)}
            >
              Share
            </button>
          )}
          {castable && (
            <button
              className={castOpen ? 'lightbox-action active' : 'lightbox-action'}
              data-testid="lightbox-cast"
              aria-pressed={castOpen}
              onClick={() => currentKey !== null && setCasting(castOpen ? null : currentKey)}
            >
              Cast
            </button>
          )}
          <button
            className="lightbox-action"
            data-testid="lightbox-add-to-collection"
            disabled={!item}
            onClick={() => currentKey !== null && setPicking(currentKey)}
          >
            Add to collection
          </button>
          {publishable && (
            <button className="lightbox-action" data-testid="lightbox-publish" onClick={() => currentKey !== null && setPublishing(currentKey)}>
              Publish…
            </button>
          )}
          <button className="lightbox-action" data-testid="lightbox-delete" disabled={!item} onClick={askDelete}>
            Delete
          </button>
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
            aria-label="Favourite"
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
      {/* The list's record stands in for the item's tags until its detail is read. */}
      <TagChips tags={detail.data?.tags ?? item?.tags ?? []} onPick={onTagClick} />
      <div className="lightbox-body">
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
          {item && adjustOpen ? (
            <AdjustPanel
              key={itemKey(item)}
              item={item}
              onClose={() => setAdjusting(null)}
              onStale={() => {
                void detail.refetch()
                lists.refresh('merge')
              }}
            />
          ) : item ? (
            <NativeLightboxContext.Provider value={nativeControls}>
              <MediaStage
                key={itemKey(item)}
                item={item}
                paths={recordedPaths}
                onShown={setShown}
                onRemoved={onClose}
                onEnded={() => setEnded(itemKey(item))}
                onVideoMode={reportVideoMode}
              />
            </NativeLightboxContext.Provider>
          ) : (
            <div className="lightbox-pending">Loading…</div>
          )}
          {item && castOpen && (
            <Suspense fallback={null}>
              <CastPanel
                key={itemKey(item)}
                item={item}
                pauseLocal={() => dialog.current?.querySelector('video')?.pause()}
                onClose={() => setCasting(null)}
              />
            </Suspense>
          )}
          {item && ended === itemKey(item) && index < total - 1 && (
            <AutoAdvance onAdvance={advance} onCancel={() => setEnded(null)} />
          )}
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
        {infoOpen && (
          <InfoPanel
            item={item}
            detail={detail.data}
            videoMode={videoMode !== null && videoMode.key === currentKey ? videoMode.mode : null}
            videoPosition={nativeClock !== null && nativeClock.key === currentKey ? nativeClock : null}
            onOpenInStudio={onClose}
          />
        )}
      </div>
      {item && shareOpen && (
        <Suspense fallback={null}>
          <ShareDialog item={item} onClose={() => setSharing(null)} />
        </Suspense>
      )}
      {item && publishOpen && <PublishDialog key={currentKey} item={item} onClose={() => setPublishing(null)} />}
      {item && pickerOpen && <AddToCollection items={[item]} onClose={() => setPicking(null)} />}
      {item && deleteOpen && <DeleteImageDialog item={item} onDeleted={onDeleted} onCancel={() => setDeleting(null)} />}
    </div>
  )
}
