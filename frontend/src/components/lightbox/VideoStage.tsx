// The lightbox's video: the file itself where the browser plays it, else the program's HLS transcode of it. A file
// the browser fails on (its format, its codec, or a picture it cannot draw) moves to the transcode; a file the
// server cannot give keeps the server's reason. Direct play is turned down by the program's loudness measure;
// the transcode carries that already. In the desktop window with its own player chosen, the window may draw the
// video itself over the stage; when its player gives up, the page's takes over where it was.
import { useEffect, useRef, useState } from 'react'
import type Hls from 'hls.js'
import type { ErrorData } from 'hls.js'
import { mediaErrorText } from '../../api/client'
import type { ImageAddress } from '../../api/images'
import {
  getAudioGain,
  presetLabel,
  QUALITY_PRESETS,
  startTranscode,
  stopTranscode,
  type QualityPreset,
  type StartedStream,
} from '../../api/transcode'
import { rememberSmoothMotion } from '../../api/smoothMotion'
import { errorMessage } from '../../errors'
import { formatDuration } from '../../format'
import {
  gainFactor,
  initialRoute,
  planSeek,
  transcodeAfterError,
  transcodeAfterMetadata,
  transcodedEnd,
  transcodedShare,
  videoTime,
  watchStalls,
  type PlaybackRoute,
} from './playback'
import { SmoothMotionSwitch, SmoothPlayer, useSmoothMotionInfo } from './SmoothMotion'
import { usePositionReport, useResumePoint } from './useWatchHistory'
import type { PositionReporter } from './watchReport'
import { createHlsStream } from './hlsStream'
import { useNativeStart, type NativeOpenTarget } from '../../nativeVideo/NativeVideo'
import { NativeVideoArea } from '../../nativeVideo/NativeVideoArea'
import { useSecondsSince } from './useSecondsSince'
import { useSubtitles, type SubtitlesController } from './useSubtitles'
import { SubtitlesButton, useSubtitleAttachment } from './Subtitles'
import { useShell } from '../../shell/context'
import { useSvpVideoHost, type SvpMedia } from '../../shell/svpHost'
import { useToast } from '../Toasts'
import { probedFrameRate, SvpHostControls } from './SvpHostControls'
import './VideoStage.css'

export const DIRECT_MODE = 'Direct'
export const NATIVE_MODE = 'Native player'
export const STREAM_NOT_FOUND = 'Stream not found'
export const NO_STREAM_PLAYER = 'This browser cannot play the transcoded stream.'

export function transcodedMode(preset: QualityPreset): string {
  return `Transcoded (HLS, ${presetLabel(preset)})`
}

function browserCanPlay(type: string): string {
  return document.createElement('video').canPlayType(type)
}

// How long the note of a resumed video stays.
export const RESUME_CHIP_MS = 8_000

// What the players share of the watch history: where to start, and where the video is.
interface Watching {
  // The position to start at, or null for the beginning.
  resumeAt: number | null
  // Null for a file outside the library: it is not reported. The player tells it the whole video's clock.
  reporter: PositionReporter | null
  // False when playback comes back from smooth motion: that is no resume to tell of.
  chip: boolean
}

// "Resumed at 12:34 · Start over", for a few seconds.
function ResumeChip({ at, onStartOver }: { at: number; onStartOver: () => void }) {
  const [shown, setShown] = useState(true)
  useEffect(() => {
    const timer = setTimeout(() => setShown(false), RESUME_CHIP_MS)
    return () => clearTimeout(timer)
  }, [])
  if (!shown) return null
  return (
    <div className="resume-chip" data-testid="resume-chip" role="status">
      <span data-testid="resume-chip-text">Resumed at {formatDuration(at)}</span>
      <span aria-hidden="true"> · </span>
      <button
        type="button"
        className="resume-start-over"
        data-testid="resume-start-over"
        onClick={() => {
          setShown(false)
          onStartOver()
        }}
      >
        Start over
      </button>
    </div>
  )
}

interface VideoStageProps {
  filename: string
  // The file's URL, absolute where media URLs are.
  src: string
  // The library's path of the file; without one the program cannot transcode it.
  filePath: string | null
  // The file failed and will not be transcoded: the server's reason, or null when the server gives the file.
  onFailed: (serverReason: string | null) => void
  // "Direct" or "Transcoded (HLS, <quality>)", for the info panel.
  onMode: (mode: string) => void
  onEnded?: () => void
  // The library's locator of the video, whose position is resumed and reported; null for a file outside it.
  watch?: ImageAddress | null
  // The item as the desktop window's player opens it, when the window may (its own file on this computer).
  native?: NativeOpenTarget | null
  // The item as SVP Manager's video host plays it in the page's own player (the desktop window with the player
  // with frame interpolation chosen); null otherwise.
  svp?: SvpMedia | null
}

// Smooth motion on from a place of the video, or off (null); undefined until the remembered switch is read.
type SmoothState = { at: number } | null | undefined

export function VideoStage({
  filename,
  src,
  filePath,
  onFailed,
  onMode,
  onEnded,
  watch = null,
  native = null,
  svp = null,
}: VideoStageProps) {
  const [route, setRoute] = useState<PlaybackRoute>(() => (filePath ? initialRoute(filename, browserCanPlay) : 'direct'))
  // The subtitles outlive a move between the players (to the transcode, into smooth motion and back).
  const subtitles = useSubtitles({ filePath, imageId: watch?.id ?? null, inLibrary: filePath !== null && watch !== null })
  // With the window's player chosen, the window is told first, and says where the page's player starts.
  const { startAt: resumeAt, moved, drawing, takeOver } = useNativeStart(native, useResumePoint(watch))
  const reporter = usePositionReport(watch)
  const smoothInfo = useSmoothMotionInfo()
  const [smoothChoice, setSmooth] = useState<SmoothState>(undefined)
  // Where normal playback takes up again after smooth motion, and a new player for each return.
  const [returned, setReturned] = useState<{ at: number; serial: number } | null>(null)
  // The window's player gave up: the page's takes over from where it was, as after smooth motion.
  const [takenOver, setTakenOver] = useState(0)
  if (moved !== null && moved.serial !== takenOver) {
    setTakenOver(moved.serial)
    setReturned((previous) => ({ at: moved.at, serial: (previous?.serial ?? 0) + 1 }))
  }
  useEffect(() => {
    if (drawing !== null) onMode(NATIVE_MODE)
  }, [drawing, onMode])
  const toHls = () => {
    if (filePath) setRoute('hls')
    return filePath !== null
  }
  // The window draws the video itself, over the area the page keeps for it; its own controls replace the page's.
  if (drawing !== null)
    return <NativeVideoArea key={drawing} generation={drawing} reporter={reporter} onEnded={onEnded} onTakeOver={takeOver} />
  // The video starts where it was left, so it waits for the program to say where that was, and whether smooth
  // motion is remembered on.
  if (resumeAt === undefined || (filePath !== null && smoothInfo.pending))
    return <div className="lightbox-pending" data-testid="resume-pending" />
  const smooth: SmoothState =
    smoothChoice !== undefined
      ? smoothChoice
      : filePath !== null && smoothInfo.installed && smoothInfo.enabled
        ? { at: resumeAt ?? 0 }
        : null
  if (smooth && filePath)
    return (
      <SmoothPlayer
        filePath={filePath}
        startAt={smooth.at}
        targetFps={smoothInfo.targetFps}
        onMode={onMode}
        subtitles={subtitles}
        onPosition={(position, duration) => reporter?.track({ position, duration })}
        onLeave={(position) => {
          setSmooth(null)
          setReturned((previous) => ({ at: position, serial: (previous?.serial ?? 0) + 1 }))
        }}
      />
    )
  const turnOn = (position: number) => {
    void rememberSmoothMotion(true)
    setSmooth({ at: position })
  }
  const smoothSwitch = filePath !== null && smoothInfo.installed ? turnOn : null
  const watching: Watching = { resumeAt: returned ? returned.at : resumeAt, reporter, chip: returned === null }
  if (route === 'hls' && filePath)
    return (
      <TranscodedPlayer
        key={returned?.serial ?? 0}
        filePath={filePath}
        onMode={onMode}
        onEnded={onEnded}
        watching={watching}
        smoothSwitch={smoothSwitch}
        subtitles={subtitles}
      />
    )
  return (
    <DirectPlayer
      key={returned?.serial ?? 0}
      smoothSwitch={smoothSwitch}
      src={src}
      filePath={filePath}
      onTranscode={toHls}
      onFailed={onFailed}
      onMode={onMode}
      onEnded={onEnded}
      watching={watching}
      subtitles={subtitles}
      svp={svp}
    />
  )
}

interface DirectPlayerProps {
  src: string
  filePath: string | null
  // Moves to the transcode; false when it cannot.
  onTranscode: () => boolean
  onFailed: (serverReason: string | null) => void
  onMode: (mode: string) => void
  onEnded?: () => void
  watching: Watching
  // The "Smooth motion" switch's action; null when the add-on is not installed.
  smoothSwitch?: SmoothSwitchSlot
  subtitles?: SubtitlesController | null
  svp?: SvpMedia | null
}

// Turns smooth motion on from a place of the video.
type SmoothSwitchSlot = ((position: number) => void) | null

function DirectPlayer({
  src,
  filePath,
  onTranscode,
  onFailed,
  onMode,
  onEnded,
  watching,
  smoothSwitch = null,
  subtitles = null,
  svp = null,
}: DirectPlayerProps) {
  const player = useRef<HTMLVideoElement>(null)
  const shell = useShell()
  const toast = useToast()
  const svpHost = useSvpVideoHost(svp ? shell : null, svp, player, {
    frameRate: probedFrameRate,
    notify: (text) => toast(text, 'error'),
  })
  useSubtitleAttachment(subtitles, player, 0)
  const { resumeAt, reporter, chip } = watching
  // The resume seek is made once, when the element knows the video's length.
  const resumed = useRef(false)
  const track = (video: HTMLVideoElement) => reporter?.track({ position: video.currentTime, duration: video.duration })
  useEffect(() => onMode(DIRECT_MODE), [onMode])
  // Once per item: the program's measure of how far to turn the sound down. A refusal (callers on the local
  // network cannot ask) leaves the volume as it is.
  useEffect(() => {
    if (!filePath) return
    let current = true
    void getAudioGain(filePath).then((gain) => {
      if (current && gain !== null && player.current) player.current.volume *= gainFactor(gain)
    })
    return () => {
      current = false
    }
  }, [filePath])
  const onError = () => {
    const code = player.current?.error?.code ?? null
    void mediaErrorText(src).then((reason) => {
      if (transcodeAfterError(code, reason === null) && onTranscode()) return
      onFailed(reason)
    })
  }
  return (
    <>
      {resumeAt !== null && chip && (
        <ResumeChip
          at={resumeAt}
          onStartOver={() => {
            if (player.current) player.current.currentTime = 0
          }}
        />
      )}
      {/* The library holds no caption track of its own; the Whisper tracks are added as they are made. */}
      {/* eslint-disable-next-line jsx-a11y/media-has-caption -- see above */}
      <video
        ref={player}
        data-testid="lightbox-video"
        data-playback="direct"
        data-svp-host-id={svpHost.hostId ?? undefined}
        src={src}
        controls
        autoPlay
        playsInline
        preload="metadata"
        onError={onError}
        onLoadedMetadata={(event) => {
          const video = event.currentTarget
          if (transcodeAfterMetadata(video.videoWidth)) {
            onTranscode()
            return
          }
          if (resumeAt !== null && !resumed.current) {
            resumed.current = true
            video.currentTime = resumeAt
          }
          track(video)
        }}
        onTimeUpdate={(event) => track(event.currentTarget)}
        onPlay={(event) => {
          track(event.currentTarget)
          reporter?.playing()
        }}
        onPause={(event) => {
          track(event.currentTarget)
          reporter?.paused()
        }}
        onSeeked={(event) => {
          track(event.currentTarget)
          reporter?.seeked()
        }}
        onEnded={(event) => {
          track(event.currentTarget)
          void reporter?.report()
          onEnded?.()
        }}
      />
      {(smoothSwitch || subtitles || svp) && (
        <div className="smooth-switch-bar">
          {svp && shell && <SvpHostControls host={svpHost} />}
          {subtitles && <SubtitlesButton subtitles={subtitles} />}
          {smoothSwitch && <SmoothMotionSwitch on={false} onToggle={() => smoothSwitch(player.current?.currentTime ?? 0)} />}
        </div>
      )}
    </>
  )
}

type Phase =
  | { kind: 'preparing'; since: number }
  | { kind: 'playing'; stream: StartedStream }
  | { kind: 'failed'; detail: string }
  | { kind: 'cancelled' }

interface StartRequest {
  startPosition: number
  preset: QualityPreset
  serial: number
}

function Preparing({ since, onCancel }: { since: number; onCancel: () => void }) {
  const seconds = useSecondsSince(since)
  return (
    <div className="transcode-preparing" data-testid="transcode-preparing" role="status">
      <span className="spinner transcode-spinner" aria-hidden="true" />
      <span data-testid="transcode-preparing-text">Preparing stream… {seconds} s</span>
      <button className="lightbox-way-out" data-testid="transcode-cancel" onClick={onCancel}>
        Cancel
      </button>
    </div>
  )
}

interface TranscodedPlayerProps {
  filePath: string
  onMode: (mode: string) => void
  onEnded?: () => void
  watching: Watching
  smoothSwitch?: SmoothSwitchSlot
  subtitles?: SubtitlesController | null
}

// A transcode of the file played with hls.js (the browser's own HLS only where hls.js cannot run), with its own
// controls: the stream may begin part-way into the video and is still being made, so its clock, its length and
// where a seek can go are the video's, not the element's.
function TranscodedPlayer({ filePath, onMode, onEnded, watching, smoothSwitch = null, subtitles = null }: TranscodedPlayerProps) {
  const { resumeAt, reporter, chip } = watching
  const [request, setRequest] = useState<StartRequest>({ startPosition: resumeAt ?? 0, preset: null, serial: 0 })
  const [phase, setPhase] = useState<Phase>(() => ({ kind: 'preparing', since: Date.now() }))
  const [clock, setClock] = useState(resumeAt ?? 0)
  const [scrub, setScrub] = useState<number | null>(null)
  const [segments, setSegments] = useState<number[]>([])
  const [paused, setPaused] = useState(false)
  const [muted, setMuted] = useState(false)
  const frame = useRef<HTMLDivElement>(null)
  const player = useRef<HTMLVideoElement>(null)
  const pending = useRef<AbortController | null>(null)
  // A stream the program stopped (idle too long) is started again once; a second loss is shown.
  const restartedAfterLoss = useRef(false)
  const stream = phase.kind === 'playing' ? phase.stream : null
  // The stream's own clock begins where the stream does; the cues count from the file's beginning.
  useSubtitleAttachment(subtitles, player, stream?.startPosition ?? 0)

  // The program keeps the whole video's clock: the stream's own time plus where the stream began, and the play
  // answer's length.
  const track = (video: HTMLVideoElement, started: StartedStream) => {
    const time = videoTime(video.currentTime, started.startPosition)
    reporter?.track({ position: time, duration: started.duration })
    return time
  }
  const restart = (startPosition: number, preset: QualityPreset, afterLoss = false) => {
    if (!afterLoss) restartedAfterLoss.current = false
    reporter?.moved(startPosition)
    setSegments([])
    setClock(startPosition)
    setPhase({ kind: 'preparing', since: Date.now() })
    setRequest((previous) => ({ startPosition, preset, serial: previous.serial + 1 }))
  }
  const restartRef = useRef(restart)
  useEffect(() => {
    restartRef.current = restart
  })

  // One play per request; a newer request, a cancel or leaving the item abandons it.
  useEffect(() => {
    const controller = new AbortController()
    pending.current = controller
    startTranscode(filePath, request.startPosition, request.preset, controller.signal).then(
      (started) => {
        if (!controller.signal.aborted) setPhase({ kind: 'playing', stream: started })
      },
      (error: unknown) => {
        if (!controller.signal.aborted) setPhase({ kind: 'failed', detail: errorMessage(error) })
      },
    )
    return () => controller.abort()
  }, [filePath, request])

  // Stepping to another item, closing the lightbox or leaving the view ends the stream; so does leaving the page.
  useEffect(() => {
    const onPageHide = () => void stopTranscode(true)
    window.addEventListener('pagehide', onPageHide)
    return () => {
      window.removeEventListener('pagehide', onPageHide)
      void stopTranscode()
    }
  }, [])

  useEffect(() => {
    if (stream) onMode(transcodedMode(request.preset))
  }, [stream, request.preset, onMode])

  useEffect(() => {
    const video = player.current
    if (!stream || !video) return
    let disposed = false
    let hls: Hls | null = null
    let recoveredMedia = false
    let checkingLoss = false
    let stopWatching = () => {}
    const fail = (detail: string) => {
      if (!disposed) setPhase({ kind: 'failed', detail })
    }
    const onHlsError = (data: ErrorData) => {
      const url = data.frag?.url ?? data.context?.url ?? data.url
      if (data.response?.code === 404 && url) {
        if (checkingLoss) return
        checkingLoss = true
        void mediaErrorText(url).then((reason) => {
          if (disposed) return
          if (reason === STREAM_NOT_FOUND && !restartedAfterLoss.current) {
            restartedAfterLoss.current = true
            restartRef.current(videoTime(video.currentTime, stream.startPosition), request.preset, true)
          } else if (data.fatal || reason === STREAM_NOT_FOUND) {
            fail(reason ?? data.details)
          } else {
            // hls.js tries the file again itself.
            checkingLoss = false
          }
        })
        return
      }
      if (!data.fatal) return
      if (data.type === 'mediaError' && !recoveredMedia && hls) {
        recoveredMedia = true
        hls.recoverMediaError()
        return
      }
      fail(data.error?.message || data.details)
    }
    void import('hls.js/light').then(({ default: HlsPlayer }) => {
      if (disposed) return
      if (HlsPlayer.isSupported()) {
        hls = createHlsStream(HlsPlayer, (lengths) => {
          if (!disposed) setSegments(lengths)
        })
        hls.on(HlsPlayer.Events.ERROR, (_event, data) => onHlsError(data))
        hls.loadSource(stream.playlistUrl)
        hls.attachMedia(video)
        stopWatching = watchStalls(video)
      } else if (video.canPlayType('application/vnd.apple.mpegurl') !== '') {
        video.src = stream.playlistUrl
        stopWatching = watchStalls(video)
      } else {
        fail(NO_STREAM_PLAYER)
      }
    }, (error: unknown) => fail(errorMessage(error)))
    return () => {
      disposed = true
      stopWatching()
      hls?.destroy()
    }
  }, [stream, request.preset])

  // A drag only moves the clock (the "input" events); the seek is made when the slider is let go, or a key moved
  // it (its "change" event), not on every step of a drag, which would start a stream each time. React reports
  // both as one change, and leaves out a "change" whose value an "input" already gave, so the element's own
  // event is listened to.
  const commitSeek = (target: number) => {
    setScrub(null)
    const video = player.current
    if (!stream || !video) return
    const end = transcodedEnd(segments, stream.startPosition)
    const plan = planSeek(target, stream.startPosition, end, stream.duration)
    if (plan.kind === 'within') {
      video.currentTime = plan.streamTime
      setClock(videoTime(plan.streamTime, stream.startPosition))
      reporter?.track({ position: videoTime(plan.streamTime, stream.startPosition), duration: stream.duration })
    } else {
      restart(plan.startPosition, request.preset)
    }
    reporter?.seeked()
  }

  const commitSeekRef = useRef(commitSeek)
  useEffect(() => {
    commitSeekRef.current = commitSeek
  })
  const slider = useRef<HTMLInputElement>(null)
  useEffect(() => {
    const element = slider.current
    if (!element) return
    const onChange = () => commitSeekRef.current(Number(element.value))
    element.addEventListener('change', onChange)
    return () => element.removeEventListener('change', onChange)
  }, [stream])

  const cancel = () => {
    pending.current?.abort()
    void stopTranscode()
    setPhase({ kind: 'cancelled' })
  }

  if (phase.kind === 'preparing') return <Preparing since={phase.since} onCancel={cancel} />
  if (phase.kind === 'failed' || phase.kind === 'cancelled')
    return (
      <div className="lightbox-failure" data-testid="transcode-failed" role="alert">
        <span data-testid="transcode-failed-reason">
          {phase.kind === 'failed' ? `Could not transcode: ${phase.detail}` : 'Transcoding was cancelled.'}
        </span>
        <span className="lightbox-ways-out">
          <button className="lightbox-way-out" data-testid="transcode-retry" onClick={() => restart(clock, request.preset)}>
            Retry
          </button>
        </span>
      </div>
    )

  const duration = phase.stream.duration
  const end = transcodedEnd(segments, phase.stream.startPosition)
  const shown = scrub ?? clock
  const togglePlay = () => {
    const video = player.current
    if (!video) return
    if (video.paused) void video.play().catch(() => {})
    else video.pause()
  }
  return (
    <div ref={frame} className="transcoded-player" data-testid="transcoded-player">
      {/* The library holds no caption track of its own; the Whisper tracks are added as they are made. */}
      {/* eslint-disable-next-line jsx-a11y/media-has-caption -- see above */}
      <video
        ref={player}
        data-testid="lightbox-video"
        data-playback="hls"
        autoPlay
        playsInline
        onClick={togglePlay}
        onTimeUpdate={(event) => setClock(track(event.currentTarget, phase.stream))}
        onPlay={(event) => {
          track(event.currentTarget, phase.stream)
          setPaused(false)
          reporter?.playing()
        }}
        onPause={(event) => {
          track(event.currentTarget, phase.stream)
          setPaused(true)
          reporter?.paused()
        }}
        onSeeked={(event) => {
          track(event.currentTarget, phase.stream)
          reporter?.seeked()
        }}
        onVolumeChange={(event) => setMuted(event.currentTarget.muted)}
        onEnded={(event) => {
          track(event.currentTarget, phase.stream)
          void reporter?.report()
          onEnded?.()
        }}
      />
      {resumeAt !== null && chip && request.serial === 0 && (
        <ResumeChip at={resumeAt} onStartOver={() => commitSeekRef.current(0)} />
      )}
      <div className="transcoded-controls">
        <button
          className="transcoded-play"
          data-testid="transcoded-play"
          aria-label={paused ? 'Play' : 'Pause'}
          onClick={togglePlay}
        >
          {paused ? '▶' : '❚❚'}
        </button>
        <span className="transcoded-clock" data-testid="transcoded-clock">
          {formatDuration(shown)} / {formatDuration(duration)}
        </span>
        <div className="transcoded-timeline">
          <div
            className="transcoded-progress"
            data-testid="transcoded-progress"
            data-transcoded-seconds={end.toFixed(1)}
            style={{ width: `${(transcodedShare(end, duration) * 100).toFixed(2)}%` }}
          />
          <input
            ref={slider}
            className="transcoded-seek"
            data-testid="transcoded-seek"
            type="range"
            aria-label="Position"
            min={0}
            max={duration > 0 ? duration : 0}
            step={0.1}
            value={Math.min(shown, duration > 0 ? duration : shown)}
            onChange={(event) => {
              if (event.nativeEvent.type !== 'change') setScrub(Number(event.currentTarget.value))
            }}
          />
        </div>
        <button
          className="transcoded-button"
          data-testid="transcoded-mute"
          aria-pressed={muted}
          onClick={() => {
            if (player.current) player.current.muted = !player.current.muted
          }}
        >
          {muted ? 'Unmute' : 'Mute'}
        </button>
        <button
          className="transcoded-button"
          data-testid="transcoded-fullscreen"
          onClick={() => {
            if (document.fullscreenElement) void document.exitFullscreen().catch(() => {})
            else void frame.current?.requestFullscreen().catch(() => {})
          }}
        >
          Full screen
        </button>
        <span className="transcoded-badge" data-testid="transcoded-badge">
          Transcoded
        </span>
        <select
          className="transcoded-quality"
          data-testid="transcoded-quality"
          aria-label="Quality"
          value={request.preset ?? ''}
          onChange={(event) => {
            const value = event.currentTarget.value
            const preset = QUALITY_PRESETS.find((entry) => (entry.preset ?? '') === value)?.preset ?? null
            restart(clock, preset)
          }}
        >
          {QUALITY_PRESETS.map((entry) => (
            <option key={entry.label} value={entry.preset ?? ''}>
              {entry.label}
            </option>
          ))}
        </select>
        {subtitles && <SubtitlesButton subtitles={subtitles} />}
        {smoothSwitch && <SmoothMotionSwitch on={false} onToggle={() => smoothSwitch(clock)} />}
      </div>
    </div>
  )
}
