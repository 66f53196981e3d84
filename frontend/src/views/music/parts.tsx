// What the music views share: the heart, and the view's context (what any row may ask of the view around it:
// open an album, put an item into a collection).
import { createContext, useContext } from 'react'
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
