// What the music views share: a cover with its placeholder, an action menu, the heart, and the view's context
// (what any row may ask of the view around it: open an album, put an item into a collection).
import { createContext, useContext, useEffect, useRef, useState, type KeyboardEvent } from 'react'
import { mediaUrl } from '../../api/client'
import { useSetTrackFavorite, type MusicItemType, type TrackRecord } from '../../api/music'
import { useToast } from '../../components/Toasts'
import { errorMessage } from '../../errors'

// An album or track that the "Add to collection" picker is asked to place.
export interface PickedMusicItem {
  type: MusicItemType
  id: number
  name: string
}

export interface MusicViewActions {
  // The library the view shows: undefined for the primary one.
  libraryId?: string
  openAlbum(id: number): void
  addToCollection(item: PickedMusicItem): void
}

export const MusicViewContext = createContext<MusicViewActions>({ openAlbum: () => {}, addToCollection: () => {} })

export function useMusicView(): MusicViewActions {
  return useContext(MusicViewContext)
}

// A cover, or a neutral placeholder when there is none or it does not load.
export function Cover({ url, className }: { url: string | null; className: string }) {
  const [failed, setFailed] = useState<string | null>(null)
  if (url === null || failed === url)
    return <span className={`${className} music-cover-empty`} data-testid="music-cover-empty" aria-hidden="true" />
  return <img className={className} data-testid="music-cover" src={mediaUrl(url)} alt="" loading="lazy" onError={() => setFailed(url)} />
}

export interface MenuAction {
  label: string
  testId: string
  run: () => void
}

// A "⋯" button with a short menu: arrows move in it, Escape closes it and gives the keyboard back to the button.
interface ActionMenuProps {
  label: string
  actions: MenuAction[]
  testId?: string
  className?: string
  // -1 in a grid whose tiles share one Tab stop.
  tabIndex?: number
}

export function ActionMenu({ label, actions, testId = 'music-menu', className = 'music-menu', tabIndex }: ActionMenuProps) {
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
      // The arrows are the menu's, not the grid's or list's around it.
      event.preventDefault()
      event.stopPropagation()
      const step = event.key === 'ArrowDown' ? 1 : -1
      items[(at + step + items.length) % items.length]?.focus()
    }
  }
  return (
    // A click inside the menu must not also reach the row under it (which would play).
    // eslint-disable-next-line jsx-a11y/click-events-have-key-events, jsx-a11y/no-static-element-interactions -- see above
    <div
      className={className}
      onClick={(event) => event.stopPropagation()}
      onBlur={(event) => !event.currentTarget.contains(event.relatedTarget) && setOpen(false)}
    >
      <button
        ref={toggle}
        type="button"
        className="button-quiet music-menu-toggle"
        data-testid={testId}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-label={label}
        tabIndex={tabIndex}
        onClick={() => setOpen((value) => !value)}
      >
        ⋯
      </button>
      {open && (
        <div ref={menu} className="music-menu-popup" role="menu" tabIndex={-1} onKeyDown={onKeyDown}>
          {actions.map((action) => (
            <button
              key={action.testId}
              type="button"
              role="menuitem"
              data-testid={action.testId}
              onClick={() => {
                setOpen(false)
                action.run()
              }}
            >
              {action.label}
            </button>
          ))}
        </div>
      )}
    </div>
  )
}

// The heart of a track: its favourite, set on the server and then on every cached record of the track.
export function FavoriteButton({ track }: { track: TrackRecord }) {
  const toast = useToast()
  const favorite = useSetTrackFavorite({ onError: (error) => toast(errorMessage(error), 'error') })
  return (
    <button
      type="button"
      className={track.is_favorite ? 'button-quiet music-heart music-heart-on' : 'button-quiet music-heart'}
      data-testid="track-favorite"
      aria-pressed={track.is_favorite}
      aria-label={track.is_favorite ? `Remove ${track.title} from favourites` : `Add ${track.title} to favourites`}
      disabled={favorite.isPending}
      onClick={(event) => {
        event.stopPropagation()
        favorite.mutate(track)
      }}
    >
      {track.is_favorite ? '♥' : '♡'}
    </button>
  )
}
