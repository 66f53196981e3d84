// Settings > Video: the desktop player, auto-advance after a video ends, the ways to the Whisper and SVP settings,
// and the native player's switches. Each change is sent alone and the section then shows what the server answered
// (it clamps the delay). The stored player choice goes to the desktop window at once, and the note under it says
// what the window's record makes of it.
import { useState } from 'react'
import { Link } from 'react-router'
import {
  AUTO_ADVANCE_DELAY,
  DESKTOP_PLAYER_MODES,
  useUpdateVideoPlayback,
  useVideoPlayback,
  type DesktopPlayerMode,
  type VideoPlayback,
} from '../../../api/settings'
import { useToast } from '../../../components/Toasts'
import { errorMessage } from '../../../errors'
import { useNativeVideoCapabilities, useNativeVideoSession } from '../../../nativeVideo/NativeVideo'
import { NATIVE_ERROR_PREFIX, playerNote } from '../../../nativeVideo/session'
import '../SettingsPanels.css'

const PLAYER_LABELS: Record<DesktopPlayerMode, string> = {
  react: 'In the page',
  native: 'Native player',
  native_svp: 'Native player with frame interpolation',
}

export const SVP_MANAGER_NOTE =
  'SVP Manager can pause and interpolate videos in this window when the program runs with QUILLMARSH_ENABLE_NATIVE_SVP=1 and the web view\'s SVP hook is installed.'

const NATIVE_SWITCHES: { key: 'native_video_force_copy' | 'native_video_diagnostics'; label: string }[] = [
  { key: 'native_video_force_copy', label: 'Copy video frames (compatibility)' },
  { key: 'native_video_diagnostics', label: 'Native video diagnostics' },
]

export default function VideoSection() {
  const toast = useToast()
  const playback = useVideoPlayback()
  const session = useNativeVideoSession()
  const note = playerNote(useNativeVideoCapabilities())
  const update = useUpdateVideoPlayback({
    onError: (error) => toast(errorMessage(error), 'error'),
    // The stored choice, as the server answered it, reaches the window (nothing is sent in a browser).
    onSuccess: (answer, change) => {
      if (change.desktop_player_mode === undefined) return
      session
        .setMode(answer.desktop_player_mode)
        .catch((error: unknown) => toast(NATIVE_ERROR_PREFIX + errorMessage(error), 'error'))
    },
  })
  // What is typed in the delay field until it is sent; then the field shows the stored value again.
  const [draft, setDraft] = useState<string | null>(null)

  if (playback.isPending) return <p className="view-purpose">Loading…</p>
  if (playback.isError) return <p className="section-error">{errorMessage(playback.error)}</p>
  const shown = <Key extends keyof VideoPlayback>(key: Key): VideoPlayback[Key] =>
    update.isPending && update.variables[key] !== undefined ? (update.variables[key] as VideoPlayback[Key]) : playback.data[key]
  const delay = draft ?? String(shown('auto_advance_delay'))
  const sendDelay = () => {
    if (draft === null) return
    const value = Number(draft)
    setDraft(null)
    if (draft.trim() !== '' && Number.isFinite(value) && value !== playback.data.auto_advance_delay)
      update.mutate({ auto_advance_delay: Math.round(value) })
  }

  return (
    <div className="settings-panels" data-testid="video-section">
      <section className="settings-panel">
        <h3>Player</h3>
        <label className="settings-field">
          Desktop video player{' '}
          <select
            data-testid="video-player-mode"
            value={shown('desktop_player_mode')}
            disabled={update.isPending}
            onChange={(event) => update.mutate({ desktop_player_mode: event.target.value as DesktopPlayerMode })}
          >
            {DESKTOP_PLAYER_MODES.map((mode) => (
              <option key={mode} value={mode}>
                {PLAYER_LABELS[mode]}
              </option>
            ))}
          </select>
        </label>
        {note !== null && (
          <span className="settings-note" data-testid="video-player-note">
            {note}
          </span>
        )}
        {shown('desktop_player_mode') === 'native_svp' && (
          <span className="settings-note" data-testid="video-player-svp-note">
            {SVP_MANAGER_NOTE}
          </span>
        )}
      </section>
      <section className="settings-panel">
        <h3>Auto-advance</h3>
        <label className="check">
          <input
            type="checkbox"
            data-testid="video-auto-advance"
            checked={shown('auto_advance_enabled')}
            disabled={update.isPending}
            onChange={(event) => update.mutate({ auto_advance_enabled: event.target.checked })}
          />
          Go on to the next item when a video ends
        </label>
        <label className="settings-field">
          Delay (seconds){' '}
          <input
            type="number"
            data-testid="video-auto-advance-delay"
            min={AUTO_ADVANCE_DELAY.min}
            max={AUTO_ADVANCE_DELAY.max}
            step={1}
            value={delay}
            disabled={update.isPending}
            onChange={(event) => setDraft(event.target.value)}
            onBlur={sendDelay}
            onKeyDown={(event) => event.key === 'Enter' && sendDelay()}
          />
        </label>
      </section>
      <section className="settings-panel">
        <h3>Subtitles and frame interpolation</h3>
        <span className="settings-note">Their add-ons keep their own settings.</span>
        <Link className="settings-link-inline" to="/settings/addon-settings#whisper-subtitles" data-testid="video-whisper-link">
          Whisper subtitle settings
        </Link>
        <Link className="settings-link-inline" to="/settings/addon-settings#svp" data-testid="video-svp-link">
          SVP interpolation settings
        </Link>
      </section>
      <section className="settings-panel">
        <h3>Native player</h3>
        {NATIVE_SWITCHES.map(({ key, label }) => (
          <label key={key} className="check">
            <input
              type="checkbox"
              data-testid={`video-${key}`}
              checked={shown(key)}
              disabled={update.isPending}
              onChange={(event) => update.mutate({ [key]: event.target.checked })}
            />
            {label} <span className="settings-note">(takes effect at next start)</span>
          </label>
        ))}
      </section>
    </div>
  )
}
