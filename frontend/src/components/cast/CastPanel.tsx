// Casting the lightbox's video: the receivers the cast add-on finds, then, once one took the video, the player as
// a remote for it (play and pause, a seek bar with the receiver's position, volume, stop). The live state comes from
// the page's one status stream; when the cast ends elsewhere (the receiver stopped, the add-on went away) the
// remote says so.
import { useEffect, useRef, useState, type ReactNode } from 'react'
import { Link, useInRouterContext } from 'react-router'
import {
  ADDON_NOT_RUNNING,
  ADDON_STOPPED,
  ADDONS_SETTINGS_PATH,
  CASTING_ENDED,
  castEnded,
  showsCast,
  NO_RECEIVERS,
  remoteState,
  useCastControl,
  useCastDevices,
  useCastPlay,
  useCastStatus,
  useCastStop,
  useRefreshCastDevices,
  type CastDevice,
  type CastStatusEvent,
  type RemoteState,
} from '../../api/cast'
import { errorMessage } from '../../errors'
import { formatDuration } from '../../format'
import { Dialog } from '../Dialog'
import { useToast } from '../Toasts'
import './CastPanel.css'

export interface CastItem {
  id: number
  directory_id: number | null
  file_path: string | null
}

// How long a slider rests before its value is sent (a drag sends once, at its end).
export const SLIDER_SETTLE_MS = 300

function AddonsLink({ children }: { children: ReactNode }) {
  const routed = useInRouterContext()
  return routed ? (
    <Link to={ADDONS_SETTINGS_PATH} data-testid="cast-addons-link">
      {children}
    </Link>
  ) : (
    <a href={ADDONS_SETTINGS_PATH} data-testid="cast-addons-link">
      {children}
    </a>
  )
}

function deviceFacts(device: CastDevice): string {
  return [device.type === 'chromecast' ? 'Chromecast' : device.type === 'dlna' ? 'DLNA' : device.type, device.model]
    .filter((fact): fact is string => Boolean(fact))
    .join(' · ')
}

interface PickerProps {
  starting: string | null
  onPick: (device: CastDevice) => void
  onClose: () => void
}

function CastPicker({ starting, onPick, onClose }: PickerProps) {
  const toast = useToast()
  const devices = useCastDevices()
  const refresh = useRefreshCastDevices({ onError: (error) => toast(errorMessage(error), 'error') })
  const list = devices.data
  const notRunning = list?.addon_status === 'not_running'
  const busy = starting !== null
  return (
    <Dialog
      title="Cast to a receiver"
      onClose={onClose}
      busy={busy}
      testId="cast-picker"
      actions={
        <>
          <button type="button" className="button" data-testid="cast-cancel" disabled={busy} onClick={onClose}>
            Cancel
          </button>
          {!notRunning && (
            <button
              type="button"
              className="button"
              data-testid="cast-refresh"
              disabled={busy || refresh.isPending}
              onClick={() => refresh.mutate()}
            >
              {refresh.isPending && <span className="cast-spinner" data-testid="cast-refreshing" aria-hidden="true" />}
              Search again
            </button>
          )}
        </>
      }
    >
      {starting !== null ? (
        <p className="cast-starting" data-testid="cast-starting" role="status">
          <span className="cast-spinner" aria-hidden="true" />
          Starting on {starting}…
        </p>
      ) : devices.isPending ? (
        <p className="cast-note" role="status">
          Looking for receivers…
        </p>
      ) : devices.isError ? (
        <p className="cast-note" data-testid="cast-devices-error" role="alert">
          {errorMessage(devices.error)}
        </p>
      ) : notRunning ? (
        <p className="cast-note" data-testid="cast-addon-missing">
          <AddonsLink>{ADDON_NOT_RUNNING}</AddonsLink>
        </p>
      ) : list && list.devices.length === 0 ? (
        <p className="cast-note" data-testid="cast-no-receivers">
          {NO_RECEIVERS}
        </p>
      ) : (
        <ul className="cast-devices" data-testid="cast-devices" aria-busy={refresh.isPending}>
          {list?.devices.map((device) => (
            <li key={device.id}>
              <button
                type="button"
                className="cast-device"
                data-testid={`cast-device-${device.id}`}
                onClick={() => onPick(device)}
              >
                <span className="cast-device-name">{device.name || device.id}</span>
                <span className="cast-device-facts">{deviceFacts(device)}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </Dialog>
  )
}

// A value the user moves: shown at once, sent once it rests.
function useSettledValue(send: (value: number) => void): [number | null, (value: number) => void] {
  const [moving, setMoving] = useState<number | null>(null)
  const latest = useRef(send)
  useEffect(() => {
    latest.current = send
  })
  useEffect(() => {
    if (moving === null) return
    const timer = setTimeout(() => {
      latest.current(moving)
      setMoving(null)
    }, SLIDER_SETTLE_MS)
    return () => clearTimeout(timer)
  }, [moving])
  return [moving, setMoving]
}

interface RemoteProps {
  deviceName: string
  // The state the play answer left, until the status stream tells more.
  started: { duration: number | null; mediaUrl: string | null }
  onClose: () => void
}

function CastRemote({ deviceName, started, onClose }: RemoteProps) {
  const toast = useToast()
  const status = useCastStatus()
  const state: RemoteState = status.event ? remoteState(status.event) : { kind: 'idle' }
  // Only this remote's cast, once seen running, ends it: the stream's events may predate the play.
  const seen = useRef(false)
  const latest = useRef({ toast, onClose })
  useEffect(() => {
    latest.current = { toast, onClose }
  })
  const kind = state.kind
  const runs = showsCast(state, started.mediaUrl)
  useEffect(() => {
    if (runs) seen.current = true
    else if (kind !== 'addon_stopped' && castEnded(seen.current, state)) {
      seen.current = false
      latest.current.toast(CASTING_ENDED, 'info')
      latest.current.onClose()
    }
  })
  const stoppedByAddon = kind === 'addon_stopped'
  // What a play or pause button press made of the state, until the stream's next event tells.
  const [pressed, setPressed] = useState<{ paused: boolean; event: CastStatusEvent | null } | null>(null)
  const [volume, setVolume] = useState(1)
  const onError = (error: Error) => toast(errorMessage(error), 'error')
  const control = useCastControl({ onError })
  const stop = useCastStop({
    onSuccess: () => {
      toast(CASTING_ENDED, 'info')
      onClose()
    },
    onError,
  })
  const [seeking, seekTo] = useSettledValue((value) => control.mutate({ action: 'seek', value }))
  const [moving, moveVolume] = useSettledValue((value) => {
    setVolume(value)
    control.mutate({ action: 'volume', value })
  })
  const active = state.kind === 'active' ? state : null
  const paused =
    pressed !== null && (pressed.event === status.event || !active) ? pressed.paused : (active?.paused ?? false)
  const duration = active?.duration ?? started.duration ?? null
  const position = seeking ?? active?.position ?? 0
  const name = active?.deviceName ?? deviceName
  return (
    <section className="cast-remote" data-testid="cast-remote" aria-label="Cast remote">
      <p className="cast-remote-title" data-testid="cast-remote-title">
        Playing on {name}
      </p>
      {stoppedByAddon && (
        <p className="cast-note" data-testid="cast-addon-stopped" role="alert">
          {ADDON_STOPPED}
        </p>
      )}
      {active?.liveError && (
        <p className="cast-note" data-testid="cast-live-error">
          {active.liveError}
        </p>
      )}
      <div className="cast-remote-controls">
        <button
          type="button"
          className="button"
          data-testid="cast-toggle"
          disabled={control.isPending || stoppedByAddon}
          onClick={() =>
            control.mutate(
              { action: paused ? 'resume' : 'pause' },
              { onSuccess: () => setPressed({ paused: !paused, event: status.event }) },
            )
          }
        >
          {paused ? 'Play' : 'Pause'}
        </button>
        <input
          type="range"
          className="cast-seek"
          data-testid="cast-seek"
          aria-label="Position"
          min={0}
          max={duration && duration > 0 ? duration : Math.max(position, 1)}
          step={1}
          value={position}
          disabled={stoppedByAddon}
          onChange={(event) => seekTo(Number(event.currentTarget.value))}
        />
        <span className="cast-time" data-testid="cast-time">
          {formatDuration(position)}
          {duration ? ` / ${formatDuration(duration)}` : ''}
        </span>
        <label className="cast-volume">
          Volume
          <input
            type="range"
            data-testid="cast-volume"
            min={0}
            max={1}
            step={0.05}
            value={moving ?? volume}
            disabled={stoppedByAddon}
            onChange={(event) => moveVolume(Number(event.currentTarget.value))}
          />
        </label>
        <button type="button" className="button button-danger" data-testid="cast-stop" disabled={stop.isPending} onClick={() => stop.mutate()}>
          Stop casting
        </button>
        {stoppedByAddon && (
          <button type="button" className="button" data-testid="cast-remote-close" onClick={onClose}>
            Close
          </button>
        )}
      </div>
    </section>
  )
}

interface CastPanelProps {
  item: CastItem
  // Pauses the local player once the receiver starts.
  pauseLocal: () => void
  onClose: () => void
}

type Phase =
  | { kind: 'picking' }
  | { kind: 'starting'; device: CastDevice }
  | { kind: 'remote'; name: string; duration: number | null; mediaUrl: string | null }

export function CastPanel({ item, pauseLocal, onClose }: CastPanelProps) {
  const toast = useToast()
  const status = useCastStatus()
  const running = status.event ? remoteState(status.event) : null
  // A cast of this very item already runs: the panel opens as its remote.
  const [phase, setPhase] = useState<Phase>(() =>
    running?.kind === 'active' && running.imageId === item.id
      ? { kind: 'remote', name: running.deviceName, duration: running.duration, mediaUrl: running.mediaUrl }
      : { kind: 'picking' },
  )
  const play = useCastPlay({
    onSuccess: (answer) => {
      setPhase((current) =>
        current.kind === 'starting'
          ? { kind: 'remote', name: current.device.name || current.device.id, duration: answer.duration, mediaUrl: answer.media_url }
          : current,
      )
    },
    onError: (error) => {
      toast(errorMessage(error), 'error')
      setPhase({ kind: 'picking' })
    },
  })
  if (phase.kind === 'remote')
    return (
      <CastRemote
        deviceName={phase.name}
        started={{ duration: phase.duration, mediaUrl: phase.mediaUrl }}
        onClose={onClose}
      />
    )
  return (
    <CastPicker
      starting={phase.kind === 'starting' ? phase.device.name || phase.device.id : null}
      onClose={onClose}
      onPick={(device) => {
        if (!item.file_path) return
        setPhase({ kind: 'starting', device })
        pauseLocal()
        play.mutate({ device_id: device.id, file_path: item.file_path, directory_id: item.directory_id, image_id: item.id })
      }}
    />
  )
}
