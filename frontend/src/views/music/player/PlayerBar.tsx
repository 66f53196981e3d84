// The player bar under every view while a track is loaded: the track, the transport buttons, the seek slider
// and time, the volume, the heart, and the queue and related panels.
import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from 'react'
import { mediaUrl } from '../../../api/client'
import type { TrackRecord } from '../../../api/music'
import { formatDuration, formatNumber } from '../../../format'
import { usePlayerInternals, type PlayerInternals } from './PlayerProvider'
import { listenAll } from './listenAll'
import { upcoming } from './queue'
import './PlayerBar.css'

// The element's position and length, followed as it plays and seeks.
function usePlayback(player: PlayerInternals | null, fallbackDuration: number | null) {
  const [time, setTime] = useState(0)
  const [duration, setDuration] = useState<number | null>(null)
  const ready = player?.audioReady ?? false
  const audioElement = player?.audioElement
  useEffect(() => {
    const audio = ready ? audioElement?.() : null
    if (!audio) return
    const onTime = () => setTime(audio.currentTime)
    const onDuration = () => setDuration(Number.isFinite(audio.duration) ? audio.duration : null)
    const onEmptied = () => {
      setTime(0)
      setDuration(null)
    }
    return listenAll(audio, { timeupdate: onTime, seeked: onTime, durationchange: onDuration, loadedmetadata: onDuration, emptied: onEmptied })
  }, [ready, audioElement])
  return { time, duration: duration ?? fallbackDuration ?? 0 }
}

// The transport's pictures, drawn here: the type's glyphs for them are missing from many systems' fonts.
const ICON_PATHS = {
  previous: 'M6 5h2v14H6zM20 5v14L9 12z',
  next: 'M16 5h2v14h-2zM4 5v14l11-7z',
  play: 'M8 5v14l11-7z',
  pause: 'M7 5h4v14H7zM13 5h4v14h-4z',
}

function Icon({ name }: { name: keyof typeof ICON_PATHS }) {
  return (
    <svg className="player-icon" viewBox="0 0 24 24" aria-hidden="true" focusable="false">
      <path d={ICON_PATHS[name]} fill="currentColor" />
    </svg>
  )
}

function Cover({ track }: { track: TrackRecord }) {
  if (!track.artwork_url) return <div className="player-cover player-cover-empty" data-testid="player-cover" aria-hidden />
  return <img className="player-cover" data-testid="player-cover" src={mediaUrl(track.artwork_url)} alt="" />
}

function TrackLine({ track }: { track: TrackRecord }) {
  return (
    <span className="player-track-line">
      <span className="player-track-title">{track.title}</span>
      <span className="player-track-artist">{track.artist}</span>
    </span>
  )
}

// A queue that follows a long listing can hold thousands of tracks; the panel shows the next ones.
export const QUEUE_ROWS_SHOWN = 100

function QueuePanel({ player }: { player: PlayerInternals }) {
  const first = player.queue.index + 1
  const next = upcoming(player.queue)
  const shown = next.slice(0, QUEUE_ROWS_SHOWN)
  return (
    <section className="player-panel" data-testid="player-queue" aria-label="Queue">
      <div className="player-panel-head">
        <h2 className="player-panel-title">Queue</h2>
        <label className="check">
          <input
            type="checkbox"
            data-testid="continue-related"
            checked={player.continueRelated}
            onChange={(event) => player.setContinueRelated(event.target.checked)}
          />
          Continue with related tracks
        </label>
        <button type="button" className="button-quiet" data-testid="queue-clear" disabled={next.length === 0} onClick={player.clear}>
          Clear
        </button>
      </div>
      {next.length === 0 ? (
        <p className="player-panel-empty">Nothing queued</p>
      ) : (
        <ol className="player-list">
          {shown.map((track, offset) => (
            <li key={`${first + offset}:${track.id}`} className="player-list-row" data-testid="queue-row">
              <button type="button" className="player-list-play" onClick={() => player.jump(first + offset)}>
                <TrackLine track={track} />
              </button>
              <button
                type="button"
                className="button-quiet"
                data-testid="queue-remove"
                aria-label={`Remove ${track.title}`}
                onClick={() => player.remove(first + offset)}
              >
                Remove
              </button>
            </li>
          ))}
        </ol>
      )}
      {next.length > shown.length && (
        <p className="player-panel-empty" data-testid="queue-more">
          and {formatNumber(next.length - shown.length)} more
        </p>
      )}
    </section>
  )
}

type RelatedState = { status: 'loading' } | { status: 'done'; tracks: TrackRecord[]; reason: string | null } | { status: 'failed'; text: string }

function RelatedPanel({ player, trackId }: { player: PlayerInternals; trackId: number }) {
  const [state, setState] = useState<{ trackId: number; value: RelatedState } | null>(null)
  const { related } = player
  useEffect(() => {
    let live = true
    related()
      .then((answer) => live && setState({ trackId, value: { status: 'done', ...answer } }))
      .catch((error: unknown) => live && setState({ trackId, value: { status: 'failed', text: error instanceof Error ? error.message : String(error) } }))
    return () => {
      live = false
    }
    // Asked again for each track, not for each change of the queue.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- see above
  }, [trackId])
  const value: RelatedState = state?.trackId === trackId ? state.value : { status: 'loading' }
  return (
    <section className="player-panel" data-testid="player-related" aria-label="Related tracks">
      <div className="player-panel-head">
        <h2 className="player-panel-title">Related</h2>
        {value.status === 'done' && value.tracks.length > 0 && (
          <button type="button" className="button" data-testid="related-play-all" onClick={() => player.playRelated(value.tracks)}>
            Play these next
          </button>
        )}
      </div>
      {value.status === 'loading' && <p className="player-panel-empty">Loading…</p>}
      {value.status === 'failed' && <p className="player-panel-empty">{value.text}</p>}
      {value.status === 'done' && value.tracks.length === 0 && (
        <p className="player-panel-empty" data-testid="related-reason">
          {value.reason ?? 'No further related tracks in this library'}
        </p>
      )}
      {value.status === 'done' && value.tracks.length > 0 && (
        <ol className="player-list">
          {value.tracks.map((track, position) => (
            <li key={track.id} className="player-list-row" data-testid="related-row">
              <button type="button" className="player-list-play" onClick={() => player.playRelated(value.tracks.slice(position))}>
                <TrackLine track={track} />
              </button>
            </li>
          ))}
        </ol>
      )}
    </section>
  )
}

// Toasts stand above the bar while it shows, so a report never hides the buttons it is about.
function useLiftsToasts(bar: RefObject<HTMLDivElement | null>, shown: boolean) {
  useLayoutEffect(() => {
    const element = bar.current
    if (!shown || !element) return
    const root = document.documentElement
    const lift = () => root.style.setProperty('--player-bar-height', `${element.offsetHeight}px`)
    lift()
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(lift)
    observer?.observe(element)
    return () => {
      observer?.disconnect()
      root.style.removeProperty('--player-bar-height')
    }
  }, [bar, shown])
}

export function PlayerBar() {
  const player = usePlayerInternals()
  const [panel, setPanel] = useState<'queue' | 'related' | null>(null)
  const track = player?.current ?? null
  const { time, duration } = usePlayback(player, track?.duration ?? null)
  const bar = useRef<HTMLDivElement>(null)
  useLiftsToasts(bar, track !== null)
  if (!player || !track) return null
  const togglePanel = (which: 'queue' | 'related') => setPanel((open) => (open === which ? null : which))
  return (
    <div className="player" data-testid="player-bar">
      {panel === 'queue' && <QueuePanel player={player} />}
      {panel === 'related' && <RelatedPanel player={player} trackId={track.id} />}
      <div className="player-bar" ref={bar}>
        <div className="player-now">
          <Cover track={track} />
          <div className="player-now-text">
            <span className="player-title" data-testid="player-title">
              {track.title}
            </span>
            <span className="player-artist" data-testid="player-artist">
              {track.artist}
            </span>
          </div>
          <button
            type="button"
            className={track.is_favorite ? 'player-heart active' : 'player-heart'}
            data-testid="player-favorite"
            aria-pressed={track.is_favorite}
            aria-label="Favourite"
            title={track.is_favorite ? 'Remove from favourites' : 'Add to favourites'}
            onClick={player.toggleFavorite}
          >
            {track.is_favorite ? '♥' : '♡'}
          </button>
        </div>
        <div className="player-transport">
          <div className="player-buttons">
            <button type="button" className="player-button" data-testid="player-previous" aria-label="Previous" onClick={player.previous}>
              <Icon name="previous" />
            </button>
            <button
              type="button"
              className="player-button player-button-main"
              data-testid="player-toggle"
              aria-label={player.playing ? 'Pause' : 'Play'}
              onClick={player.toggle}
            >
              <Icon name={player.playing ? 'pause' : 'play'} />
            </button>
            <button type="button" className="player-button" data-testid="player-next" aria-label="Next" onClick={player.next}>
              <Icon name="next" />
            </button>
          </div>
          <div className="player-seek">
            <span className="player-time" data-testid="player-time">
              {formatDuration(Math.floor(time))}
            </span>
            <input
              type="range"
              className="player-seek-slider"
              data-testid="player-seek"
              aria-label="Seek"
              min={0}
              max={duration > 0 ? duration : 0}
              step="any"
              value={Math.min(time, duration)}
              disabled={!(duration > 0)}
              onChange={(event) => {
                player.seek(Number(event.target.value))
              }}
            />
            <span className="player-time" data-testid="player-duration">
              {formatDuration(duration)}
            </span>
          </div>
        </div>
        <div className="player-side">
          <input
            type="range"
            className="player-volume"
            data-testid="player-volume"
            aria-label="Volume"
            min={0}
            max={1}
            step={0.01}
            value={player.volume}
            onChange={(event) => player.setVolume(Number(event.target.value))}
          />
          <button
            type="button"
            className={panel === 'related' ? 'button-quiet active' : 'button-quiet'}
            data-testid="player-related-toggle"
            aria-expanded={panel === 'related'}
            onClick={() => togglePanel('related')}
          >
            Related
          </button>
          <button
            type="button"
            className={panel === 'queue' ? 'button-quiet active' : 'button-quiet'}
            data-testid="player-queue-toggle"
            aria-expanded={panel === 'queue'}
            onClick={() => togglePanel('queue')}
          >
            Queue ({upcoming(player.queue).length})
          </button>
        </div>
      </div>
    </div>
  )
}
