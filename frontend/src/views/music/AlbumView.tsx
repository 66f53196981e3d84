// One album: its cover, title, artist, genre and year, and its tracks in playing order under disc headings when it
// has more than one disc. "Play album" plays it from the first track; a click on a track plays from there.
import { useAlbum, type TrackRecord } from '../../api/music'
import { errorMessage } from '../../errors'
import { formatCount } from '../../format'
import { usePlayer } from './player/context'
import { Cover } from '../../components/Cover'
import { useMusicView } from './parts'
import { TrackRow } from './TrackRow'

// The tracks by disc, in the order given (the server's disc and track order).
export function discsOf(tracks: TrackRecord[]): { disc: number; tracks: { track: TrackRecord; index: number }[] }[] {
  const discs: { disc: number; tracks: { track: TrackRecord; index: number }[] }[] = []
  tracks.forEach((track, index) => {
    const last = discs.at(-1)
    if (last && last.disc === track.disc_number) last.tracks.push({ track, index })
    else discs.push({ disc: track.disc_number, tracks: [{ track, index }] })
  })
  return discs
}

export function AlbumView({ id, onBack }: { id: number; onBack: () => void }) {
  const view = useMusicView()
  const player = usePlayer()
  const answer = useAlbum(id, view.libraryId)
  const album = answer.data?.album
  const tracks = answer.data?.tracks ?? []
  const discs = discsOf(tracks)
  const play = (index: number) => player.playFrom({ kind: 'album', id, libraryId: view.libraryId }, tracks, index)

  return (
    <section className="music-detail" data-testid="album-view" aria-label={album?.display_title ?? 'Album'}>
      <button type="button" className="button-quiet music-back" data-testid="music-back" onClick={onBack}>
        ← Back
      </button>
      {answer.error && (
        <p className="section-error" data-testid="album-error">
          {errorMessage(answer.error)}
        </p>
      )}
      {album && (
        <header className="music-detail-header">
          <Cover url={album.artwork_url} className="music-detail-cover" testId="music-cover" />
          <div className="music-detail-facts">
            <h2 className="music-detail-title" data-testid="album-view-title">
              {album.display_title}
            </h2>
            <p className="music-detail-artist">{album.artist}</p>
            <p className="music-detail-more">
              {[album.genre, album.year, formatCount(album.track_count, 'track', 'tracks')].filter((fact) => fact !== null).join(' · ')}
            </p>
            <div className="music-detail-actions">
              <button
                type="button"
                className="button button-primary"
                data-testid="album-play"
                disabled={tracks.length === 0}
                onClick={() => play(0)}
              >
                Play album
              </button>
              <button
                type="button"
                className="button"
                data-testid="album-add-to-collection"
                onClick={() => view.addToCollection({ type: 'album', id: album.id, name: album.display_title })}
              >
                Add to collection
              </button>
            </div>
          </div>
        </header>
      )}
      <div className="music-detail-tracks" role="table" aria-label="Tracks" aria-rowcount={tracks.length}>
        {discs.map(({ disc, tracks: onDisc }) => (
          <div key={disc} role="rowgroup" className="music-disc">
            {discs.length > 1 && (
              <h3 className="music-disc-heading" data-testid="disc-heading">
                Disc {disc}
              </h3>
            )}
            {onDisc.map(({ track, index }) => (
              <TrackRow key={track.id} track={track} position={index + 1} showAlbum={false} onPlay={() => play(index)} />
            ))}
          </div>
        ))}
      </div>
    </section>
  )
}
