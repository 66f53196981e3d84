// One track as a row: number, title, artist, album, year, duration, the heart and the row menu. A click plays from
// this row on (the number cell is the keyboard's way to the same); the menu offers Play next, Add to queue and Add to
// collection, and the view may add its own actions (a collection's Remove).
import type { CSSProperties } from 'react'
import type { TrackRecord } from '../../api/music'
import { formatDuration } from '../../format'
import { usePlayer } from './player/context'
import { ActionMenu, type MenuAction } from '../../components/ActionMenu'
import { FavoriteButton, useMusicView } from './parts'

interface TrackRowProps {
  track: TrackRecord
  // The row's place in its list (1-based), for screen readers.
  position: number
  onPlay: () => void
  // The album column opens the album; an album's own listing leaves it out.
  showAlbum?: boolean
  extraActions?: MenuAction[]
  style?: CSSProperties
}

export function TrackRow({ track, position, onPlay, showAlbum = true, extraActions = [], style }: TrackRowProps) {
  const player = usePlayer()
  const view = useMusicView()
  const playing = player.current?.id === track.id && player.current.library_id === track.library_id
  const actions: MenuAction[] = [
    { label: 'Play next', testId: 'track-play-next', run: () => player.playNext(track) },
    { label: 'Add to queue', testId: 'track-enqueue', run: () => player.enqueue([track]) },
    {
      label: 'Add to collection',
      testId: 'track-add-to-collection',
      run: () => view.addToCollection({ type: 'track', id: track.id, name: track.title }),
    },
    ...extraActions,
  ]
  return (
    // The row is the pointer's way to play; the keyboard's is the number cell's button.
    // eslint-disable-next-line jsx-a11y/click-events-have-key-events, jsx-a11y/interactive-supports-focus -- see above
    <div
      className={playing ? 'music-track-row music-track-playing' : 'music-track-row'}
      role="row"
      aria-rowindex={position}
      data-testid="track-row"
      data-track-id={track.id}
      style={style}
      onClick={onPlay}
    >
      <span role="cell" className="music-track-number">
        <button
          type="button"
          className="music-track-play"
          data-testid="track-play"
          aria-label={`Play ${track.title}`}
          onClick={(event) => {
            event.stopPropagation()
            onPlay()
          }}
        >
          <span className="music-track-number-text">{track.track_number > 0 ? track.track_number : ''}</span>
          <span className="music-track-play-icon" aria-hidden="true">
            ▶
          </span>
        </button>
      </span>
      <span role="cell" className="music-track-title" data-testid="track-title" title={track.title}>
        {track.title}
      </span>
      <span role="cell" className="music-track-artist" title={track.artist}>
        {track.artist}
      </span>
      {showAlbum && (
        <span role="cell" className="music-track-album">
          <button
            type="button"
            className="music-link"
            data-testid="track-album"
            title={track.album}
            onClick={(event) => {
              event.stopPropagation()
              view.openAlbum(track.album_id)
            }}
          >
            {track.album}
          </button>
        </span>
      )}
      <span role="cell" className="music-track-year">
        {track.year ?? ''}
      </span>
      <span role="cell" className="music-track-duration">
        {track.duration === null ? '' : formatDuration(track.duration)}
      </span>
      <span role="cell" className="music-track-heart">
        <FavoriteButton track={track} />
      </span>
      <span role="cell" className="music-track-menu">
        <ActionMenu label={`More for ${track.title}`} actions={actions} testId="track-menu" className="music-menu" />
      </span>
    </div>
  )
}

// A row whose page has not answered yet: its place is held so the list keeps its length.
export function PendingRow({ position, style }: { position: number; style?: CSSProperties }) {
  return (
    <div className="music-track-row music-track-pending" role="row" aria-rowindex={position} aria-busy="true" style={style}>
      <span role="cell" className="music-track-placeholder" />
    </div>
  )
}
