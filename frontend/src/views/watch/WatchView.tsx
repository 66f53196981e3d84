// The page a share link opens on another device: the one shared item, outside the app's frame (no navigation, no
// library stream, nothing that needs an account), following the sharer's playback through the link's event
// stream. The recipient may stop following and watch freely; following again jumps to where the sharer is.
import { useCallback, useEffect, useRef, useState } from 'react'
import { useParams } from 'react-router'
import {
  followDecision,
  getShareInfo,
  isGone,
  parseShareEvent,
  SHARE_GONE,
  SHARE_STOPPED,
  sharePaths,
  type ShareEvent,
  type ShareInfo,
} from '../../api/share'
import { mediaKindOf } from '../../components/lightbox/directFile'
import { errorMessage } from '../../errors'
import './WatchView.css'

export const TAP_TO_START = 'Tap to start'
export const CANNOT_PLAY = 'This browser cannot play this file. Open it in a media player, or download it.'
export const FOLLOW_LABEL = 'Follow the sharer'

type Load = { kind: 'loading' } | { kind: 'ready'; info: ShareInfo } | { kind: 'gone'; text: string } | { kind: 'failed'; text: string }

// The sharer's last word, and when it came: while playing, the sharer has moved on since.
interface SharerState {
  is_playing: boolean
  current_time: number | null
  receivedAt: number
}

function sharerPosition(sharer: SharerState, now: number): number | null {
  if (sharer.current_time === null) return null
  return sharer.is_playing ? sharer.current_time + (now - sharer.receivedAt) / 1000 : sharer.current_time
}

export default function WatchView() {
  const { token = '' } = useParams()
  const [load, setLoad] = useState<Load>({ kind: 'loading' })
  const [following, setFollowing] = useState(true)
  const [blocked, setBlocked] = useState(false)
  const [unplayable, setUnplayable] = useState(false)
  const player = useRef<HTMLVideoElement>(null)
  const sharer = useRef<SharerState | null>(null)
  const followingRef = useRef(following)

  useEffect(() => {
    let live = true
    getShareInfo(token).then(
      (info) => live && setLoad({ kind: 'ready', info }),
      (error: unknown) =>
        live && setLoad(isGone(error) ? { kind: 'gone', text: SHARE_GONE } : { kind: 'failed', text: errorMessage(error) }),
    )
    return () => {
      live = false
    }
  }, [token])

  // Brings the player to the sharer: `jump` seeks whatever the drift (following turned on again).
  const follow = useCallback((jump: boolean) => {
    const video = player.current
    const state = sharer.current
    if (!video || !state || !followingRef.current) return
    const position = sharerPosition(state, Date.now())
    const step = followDecision(
      { paused: video.paused, currentTime: video.currentTime },
      { is_playing: state.is_playing, current_time: position },
    )
    const seekTo = jump && position !== null ? Math.max(0, position) : step.seekTo
    if (seekTo !== null) video.currentTime = seekTo
    if (step.play === 'pause') video.pause()
    else if (step.play === 'play')
      void video.play().then(
        () => setBlocked(false),
        (error: unknown) => {
          // The browser wants a tap before it plays with sound.
          if (error instanceof DOMException && error.name === 'NotAllowedError') setBlocked(true)
        },
      )
  }, [])

  const ready = load.kind === 'ready'
  const isVideo = ready && mediaKindOf(load.info.image?.filename ?? '') === 'video'
  useEffect(() => {
    if (!ready) return
    const source = new EventSource(sharePaths.events(token))
    source.onmessage = (message: MessageEvent<string>) => {
      const event: ShareEvent | null = parseShareEvent(message.data)
      if (!event) return
      sharer.current = { ...event.data, receivedAt: Date.now() }
      follow(event.type === 'connected')
    }
    // The stream ended or broke: the link may be gone (the browser would otherwise reconnect on its own).
    source.onerror = () => {
      void getShareInfo(token).catch((error: unknown) => {
        if (!isGone(error)) return
        source.close()
        setLoad({ kind: 'gone', text: SHARE_STOPPED })
      })
    }
    return () => source.close()
  }, [ready, token, follow])

  const setFollow = (on: boolean) => {
    followingRef.current = on
    setFollowing(on)
    if (on) follow(true)
  }

  if (load.kind === 'loading')
    return (
      <main className="watch" data-testid="watch-view">
        <p className="watch-note" role="status">
          Loading…
        </p>
      </main>
    )
  if (load.kind !== 'ready')
    return (
      <main className="watch" data-testid="watch-view">
        <p className="watch-gone" data-testid="watch-gone" role="alert">
          {load.text}
        </p>
      </main>
    )

  const image = load.info.image
  const title = image ? image.original_filename || image.filename : 'Shared item'
  const media = sharePaths.media(token)
  const playlist = sharePaths.playlist(token)
  return (
    <main className="watch" data-testid="watch-view">
      <h1 className="watch-title" data-testid="watch-title">
        {title}
      </h1>
      <div className="watch-stage">
        {isVideo ? (
          <>
            {/* The shared file carries whatever subtitles it has; there are no others to offer. */}
            {/* eslint-disable-next-line jsx-a11y/media-has-caption -- see above */}
            <video
              ref={player}
              className="watch-video"
              data-testid="watch-video"
              src={media}
              controls
              playsInline
              preload="metadata"
              onLoadedMetadata={(event) => {
                // A file the browser opens but cannot draw (HEVC in Chromium plays only its sound).
                if (event.currentTarget.videoWidth === 0) setUnplayable(true)
                follow(true)
              }}
              onError={() => setUnplayable(true)}
              onPlay={() => setBlocked(false)}
            />
            {blocked && (
              <button
                type="button"
                className="watch-tap"
                data-testid="watch-tap"
                onClick={() => {
                  setBlocked(false)
                  void player.current?.play().catch(() => setBlocked(true))
                  follow(true)
                }}
              >
                {TAP_TO_START}
              </button>
            )}
          </>
        ) : (
          <img className="watch-image" data-testid="watch-image" src={media} alt={title} />
        )}
      </div>
      {unplayable && (
        <p className="watch-note" data-testid="watch-unplayable" role="alert">
          {CANNOT_PLAY}{' '}
          <a href={media} download={title} data-testid="watch-download">
            Download
          </a>
        </p>
      )}
      <div className="watch-controls">
        {isVideo && (
          <label className="watch-follow">
            <input
              type="checkbox"
              data-testid="watch-follow"
              checked={following}
              onChange={(event) => setFollow(event.currentTarget.checked)}
            />
            {FOLLOW_LABEL}
          </label>
        )}
        {isVideo && (
          <a className="watch-open" data-testid="watch-playlist" href={playlist}>
            Open in a media player
          </a>
        )}
      </div>
    </main>
  )
}
