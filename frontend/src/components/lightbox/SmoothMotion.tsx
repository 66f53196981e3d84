// The player's "Smooth motion" switch and the smooth player it turns on: a processing session on SVP Manager's
// graph where the program has one, else the SVP add-on's interpolated HLS stream. Whatever cannot play smoothly
// (not needed, refused, cancelled) hands back to normal playback at the place it was asked for.
import { useEffect, useRef, useState } from 'react'
import type Hls from 'hls.js'
import { useQuery } from '@tanstack/react-query'
import { addonSettingsKeys, getSvp, overDefaults, SVP_DEFAULTS } from '../../api/addonSettings'
import {
  CPU_FALLBACK,
  FAILED_PREFIX,
  NOT_NEEDED_PREFIX,
  rememberSmoothMotion,
  SESSION_BADGE,
  smoothBadge,
  startSmoothMotion,
  stopSmoothMotion,
  type SmoothStart,
} from '../../api/smoothMotion'
import { openSession, SessionPlayer, sessionsSupported, type MediaEngine } from '../../api/svpSessions'
import { errorMessage } from '../../errors'
import { formatDuration } from '../../format'
import { useToast } from '../Toasts'
import { planSeek, transcodedEnd, videoTime } from './playback'
import { createHlsStream } from './hlsStream'
import { useSecondsSince } from './useSecondsSince'
import { SubtitlesButton, useSubtitleAttachment } from './Subtitles'
import type { SubtitlesController } from './useSubtitles'
import './VideoStage.css'

// What the page knows of the SVP add-on: whether to offer the switch, whether it is remembered on, the rate.
export interface SmoothMotionInfo {
  // Still reading the settings.
  pending: boolean
  installed: boolean
  enabled: boolean
  targetFps: number
}

// The `svp` section as Settings reads it, shared with its panel but not read again while a video plays.
export function useSmoothMotionInfo(): SmoothMotionInfo {
  const settings = useQuery({
    queryKey: addonSettingsKeys.svp,
    queryFn: getSvp,
    select: (answer) => overDefaults(answer, SVP_DEFAULTS),
  })
  const data = settings.data ?? SVP_DEFAULTS
  return {
    pending: settings.isPending,
    installed: settings.data?.status?.installed === true,
    enabled: settings.data?.enabled === true,
    targetFps: typeof data.target_fps === 'number' ? data.target_fps : SVP_DEFAULTS.target_fps,
  }
}

export function SmoothMotionSwitch({ on, onToggle }: { on: boolean; onToggle: () => void }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      className={on ? 'transcoded-button smooth-switch active' : 'transcoded-button smooth-switch'}
      data-testid="smooth-motion-switch"
      onClick={onToggle}
    >
      Smooth motion
    </button>
  )
}

// The media engine of sessions; tests give their own.
let sessionEngine: MediaEngine | undefined
let sessionIdlePollMs: number | undefined
export function setSessionEngineForTest(engine: MediaEngine | undefined, idlePollMs?: number): void {
  sessionEngine = engine
  sessionIdlePollMs = idlePollMs
}

interface SmoothRequest {
  startPosition: number
  // Only the first start of a switch-on tries a session; later ones (a seek out of the stream) are HLS plays.
  trySession: boolean
  serial: number
}

type Phase =
  | { kind: 'starting'; since: number }
  | { kind: 'stream'; stream: Extract<SmoothStart, { kind: 'stream' }> }
  | { kind: 'session'; player: SessionPlayer }

interface SmoothPlayerProps {
  filePath: string
  // Where in the video to begin.
  startAt: number
  targetFps: number
  // Back to normal playback at `position`; `failure` is the reason shown, or null (turned off, not needed, cancelled).
  onLeave: (position: number, failure: string | null) => void
  // The whole video's clock while it plays.
  onPosition?: (position: number, duration: number) => void
  muted?: boolean
  // How the video plays, for the info panel.
  onMode?: (mode: string) => void
  // The video's subtitles, laid on the HLS stream where it began; none for a direct file.
  subtitles?: SubtitlesController | null
}

function Starting({ since, onCancel }: { since: number; onCancel: () => void }) {
  const seconds = useSecondsSince(since)
  return (
    <div className="transcode-preparing" data-testid="smooth-starting" role="status">
      <span className="spinner transcode-spinner" aria-hidden="true" />
      <span data-testid="smooth-starting-text">Starting smooth motion… {seconds} s</span>
      <button className="lightbox-way-out" data-testid="smooth-cancel" onClick={onCancel}>
        Cancel
      </button>
    </div>
  )
}

export function SmoothPlayer({
  filePath,
  startAt,
  targetFps,
  onLeave,
  onPosition,
  muted = false,
  onMode,
  subtitles = null,
}: SmoothPlayerProps) {
  const toast = useToast()
  const [request, setRequest] = useState<SmoothRequest>({ startPosition: startAt, trySession: true, serial: 0 })
  const [phase, setPhase] = useState<Phase>(() => ({ kind: 'starting', since: Date.now() }))
  const [clock, setClock] = useState(startAt)
  const [duration, setDuration] = useState(0)
  const [segments, setSegments] = useState<number[]>([])
  const [paused, setPaused] = useState(false)
  const [scrub, setScrub] = useState<number | null>(null)
  const player = useRef<HTMLVideoElement>(null)
  const slider = useRef<HTMLInputElement>(null)
  // Set once this player has ended its smooth playback itself, so leaving sends nothing more.
  const ended = useRef(false)
  const session = useRef<SessionPlayer | null>(null)
  const latest = useRef({ onLeave, onPosition, toast })
  useEffect(() => {
    latest.current = { onLeave, onPosition, toast }
  })

  const leave = (position: number, failure: string | null) => {
    ended.current = true
    latest.current.onLeave(position, failure)
  }
  const leaveRef = useRef(leave)
  useEffect(() => {
    leaveRef.current = leave
  })

  // One start per request: a session first when asked, else (or when it cannot open) the HLS stream.
  useEffect(() => {
    const controller = new AbortController()
    const { startPosition } = request
    const playStream = () =>
      startSmoothMotion(filePath, startPosition, controller.signal).then(
        (answer) => {
          if (controller.signal.aborted) return
          if (answer.kind === 'superseded') return
          if (answer.kind === 'skipped') {
            latest.current.toast(NOT_NEEDED_PREFIX + answer.reason, 'info')
            leave(startPosition, null)
            return
          }
          setDuration(answer.duration)
          setPhase({ kind: 'stream', stream: answer })
        },
        (error: unknown) => {
          if (controller.signal.aborted) return
          const failure = FAILED_PREFIX + errorMessage(error)
          latest.current.toast(failure, 'error')
          leave(startPosition, failure)
        },
      )
    const video = player.current
    if (request.trySession && video && sessionsSupported()) {
      openSession(filePath, startPosition, controller.signal).then(
        (opened) => {
          if (controller.signal.aborted) {
            void new SessionPlayer(opened, startPosition, video, { onFallback: () => {} }).close(true)
            return
          }
          const sessionPlayer = new SessionPlayer(
            opened,
            startPosition,
            video,
            {
              onFallback: (position) => {
                if (session.current !== sessionPlayer) return
                session.current = null
                setPhase({ kind: 'starting', since: Date.now() })
                setClock(position)
                setRequest((previous) => ({ startPosition: position, trySession: false, serial: previous.serial + 1 }))
              },
              onDuration: (seconds) => setDuration(seconds),
            },
            sessionEngine,
            sessionIdlePollMs,
          )
          session.current = sessionPlayer
          setPhase({ kind: 'session', player: sessionPlayer })
          void sessionPlayer.run()
        },
        // No graph yet, or any other refusal: the HLS stream, without a word.
        () => {
          if (!controller.signal.aborted) void playStream()
        },
      )
    } else {
      void playStream()
    }
    return () => controller.abort()
  }, [filePath, request])

  // Leaving the item, closing the lightbox or leaving the page ends the smooth playback, with keepalive.
  useEffect(() => {
    // Mounted (again, where a development build tries its effects twice): this player owns its playback.
    ended.current = false
    const end = () => {
      if (ended.current) return
      ended.current = true
      if (session.current) void session.current.close(true)
      else void stopSmoothMotion(true)
    }
    window.addEventListener('pagehide', end)
    return () => {
      window.removeEventListener('pagehide', end)
      end()
    }
  }, [])

  const stream = phase.kind === 'stream' ? phase.stream : null
  // A processing session's element has a clock of its own: cues are laid on the HLS stream only.
  useSubtitleAttachment(stream ? subtitles : null, player, stream?.startPosition ?? 0)
  useEffect(() => {
    if (phase.kind === 'session') onMode?.(`Smooth motion (${SESSION_BADGE})`)
    else if (phase.kind === 'stream') onMode?.(`Smooth motion (HLS, ${targetFps} fps)`)
  }, [phase.kind, targetFps, onMode])
  useEffect(() => {
    const video = player.current
    if (!stream || !video) return
    let disposed = false
    let hls: Hls | null = null
    void import('hls.js/light').then(({ default: HlsPlayer }) => {
      if (disposed) return
      if (HlsPlayer.isSupported()) {
        // The stream begins where smooth motion was turned on; its own clock starts at 0.
        hls = createHlsStream(HlsPlayer, (lengths) => {
          if (!disposed) setSegments(lengths)
        })
        // A stream that cannot be played any further hands back to normal playback where it got to.
        hls.on(HlsPlayer.Events.ERROR, (_event, data) => {
          if (disposed || !data.fatal) return
          disposed = true
          const failure = FAILED_PREFIX + (data.error?.message || data.details)
          latest.current.toast(failure, 'error')
          void stopSmoothMotion()
          leaveRef.current(videoTime(video.currentTime, stream.startPosition), failure)
        })
        hls.loadSource(stream.playlistUrl)
        hls.attachMedia(video)
      } else {
        video.src = stream.playlistUrl
      }
    })
    return () => {
      disposed = true
      hls?.destroy()
    }
  }, [stream])

  const position = () => {
    const video = player.current
    if (phase.kind === 'session') return phase.player.position()
    if (phase.kind === 'stream' && video) return videoTime(video.currentTime, phase.stream.startPosition)
    return clock
  }

  const turnOff = () => {
    const at = position()
    ended.current = true
    void rememberSmoothMotion(false)
    const stopped = session.current ? session.current.close() : stopSmoothMotion()
    session.current = null
    void stopped.then(() => latest.current.onLeave(at, null))
  }

  const cancel = () => {
    ended.current = true
    void rememberSmoothMotion(false)
    const stopped = session.current ? session.current.close() : stopSmoothMotion()
    session.current = null
    void stopped
    latest.current.onLeave(request.startPosition, null)
  }

  // A drag only moves the clock; the seek is made when the slider is let go (its own "change" event), not on every
  // step of a drag, which would start a stream or a generation each time.
  const seek = (target: number) => {
    setScrub(null)
    const video = player.current
    if (!video) return
    if (phase.kind === 'session') {
      setClock(target)
      void phase.player.seek(target)
      return
    }
    if (phase.kind !== 'stream') return
    const plan = planSeek(target, phase.stream.startPosition, transcodedEnd(segments, phase.stream.startPosition), duration)
    if (plan.kind === 'within') {
      video.currentTime = plan.streamTime
      setClock(target)
    } else {
      // Outside what the stream holds: a new play there.
      setSegments([])
      setClock(plan.startPosition)
      setPhase({ kind: 'starting', since: Date.now() })
      setRequest((previous) => ({ startPosition: plan.startPosition, trySession: false, serial: previous.serial + 1 }))
    }
  }

  const seekRef = useRef(seek)
  useEffect(() => {
    seekRef.current = seek
  })
  useEffect(() => {
    const element = slider.current
    if (!element) return
    const onChange = () => seekRef.current(Number(element.value))
    element.addEventListener('change', onChange)
    return () => element.removeEventListener('change', onChange)
  }, [])

  const togglePlay = () => {
    const video = player.current
    if (!video) return
    if (video.paused) void video.play().catch(() => {})
    else video.pause()
  }

  const badge =
    phase.kind === 'session' ? (
      <span className="transcoded-badge smooth-badge" data-testid="smooth-badge">
        {SESSION_BADGE}
      </span>
    ) : phase.kind === 'stream' ? (
      <span className="transcoded-badge smooth-badge" data-testid="smooth-badge">
        {smoothBadge(targetFps)}
        {phase.stream.fallbackReason !== null && (
          <span className="smooth-cpu-fallback" data-testid="smooth-cpu-fallback" title={phase.stream.fallbackReason}>
            {' '}
            {CPU_FALLBACK}
          </span>
        )}
      </span>
    ) : null

  return (
    <div className="transcoded-player" data-testid="smooth-player" data-smooth={phase.kind}>
      {phase.kind === 'starting' && <Starting since={phase.since} onCancel={cancel} />}
      {/* The user's own files: the library holds no caption track to offer. */}
      {/* eslint-disable-next-line jsx-a11y/media-has-caption -- see above */}
      <video
        ref={player}
        data-testid="smooth-video"
        hidden={phase.kind === 'starting'}
        autoPlay
        playsInline
        muted={muted}
        onClick={togglePlay}
        onTimeUpdate={() => {
          const at = position()
          setClock(at)
          latest.current.onPosition?.(at, duration)
        }}
        onPlay={() => {
          setPaused(false)
          if (phase.kind === 'session') void phase.player.resume()
        }}
        onPause={() => {
          setPaused(true)
          if (phase.kind === 'session') void phase.player.pause()
        }}
      />
      <div className="transcoded-controls">
        <button className="transcoded-play" data-testid="smooth-play" aria-label={paused ? 'Play' : 'Pause'} onClick={togglePlay}>
          {paused ? '▶' : '❚❚'}
        </button>
        <span className="transcoded-clock" data-testid="smooth-clock">
          {formatDuration(scrub ?? clock)} / {formatDuration(duration)}
        </span>
        <div className="transcoded-timeline">
          <input
            ref={slider}
            className="transcoded-seek"
            data-testid="smooth-seek"
            type="range"
            aria-label="Position"
            min={0}
            max={duration > 0 ? duration : 0}
            step={0.1}
            value={Math.min(scrub ?? clock, duration > 0 ? duration : (scrub ?? clock))}
            onChange={(event) => {
              if (event.nativeEvent.type !== 'change') setScrub(Number(event.currentTarget.value))
            }}
          />
        </div>
        {badge}
        {subtitles && <SubtitlesButton subtitles={subtitles} />}
        <SmoothMotionSwitch on onToggle={turnOff} />
      </div>
    </div>
  )
}
