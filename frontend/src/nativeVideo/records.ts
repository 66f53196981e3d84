// The records of the desktop window's native video player, as its commands answer them and its window events
// carry them, with the readers that check what arrives. Free of the bridge, so the page in a browser needs nothing
// more than these types.
import type { DesktopPlayerMode } from '../api/settings'
import { DESKTOP_PLAYER_MODES } from '../api/settings'

// What the window can do with videos, as the program reports it; every answer is the whole record.
export interface NativeVideoCapabilities {
  desktop_shell: boolean
  native_renderer_available: boolean
  safe_mode: boolean
  desktop_player_mode: DesktopPlayerMode
}

export const PRESENTATIONS = ['react_image', 'preparing_native', 'native_video', 'web_fallback', 'cast_receiver'] as const
// What the video area shows for the current selection: an image the page draws, a native video being prepared or
// playing, the page's own player taking over, or a cast receiver.
export type NativePresentation = (typeof PRESENTATIONS)[number]

export type NativeDisplayMode = 'fit' | 'fill' | 'original'

export interface NativePlayback {
  item_id: number | null
  generation: number
  position: number
  duration: number
  paused: boolean
  volume: number
  muted: boolean
  speed: number
  selected_audio_track: string | null
  selected_subtitle_track: string | null
  subtitle_delay: number
  svp_enabled: boolean
  svp_preset: string | null
  svp_target_fps: number
  display_mode: NativeDisplayMode
}

// One selection's state: `generation` numbers the selection, `position` is where the page's player resumes when
// the presentation is "web_fallback".
export interface NativeVideoSnapshot {
  generation: number
  presentation: NativePresentation
  position: number
  item_id: number | null
  playback: NativePlayback
}

export interface NativeTrack {
  id: string
  language: string | null
  label: string
  is_default: boolean
  is_forced: boolean
  source_type: 'embedded' | 'sidecar' | 'whisper' | 'cast'
  cue_format: string | null
  cue_path: string | null
  generation_status: 'ready' | 'pending' | 'generating' | 'failed'
  delay_seconds: number
  style: {
    font_family: string | null
    font_size: number | null
    text_color: string | null
    outline_color: string | null
    background_color: string | null
    safe_area_percent: number | null
  } | null
}

// A number of the helper's report may arrive as null where it was not finite.
type Reported = number | null

// What the player process reports, and the on-screen controls' own navigation and close actions.
export type NativeVideoEvent =
  | { type: 'ready'; protocol_version: number }
  | { type: 'capabilities_changed'; zero_cpu_copy: boolean; copy_mode: string; interpolation_engines: string[]; svp_status: string | null }
  | { type: 'media_opened'; generation: number; duration: Reported }
  | { type: 'first_frame_ready'; generation: number }
  | {
      type: 'playback_state'
      generation: number
      position: Reported
      duration: Reported
      paused: boolean
      volume: Reported
      muted: boolean
      speed: Reported
      selected_audio_track: string | null
      selected_subtitle_track: string | null
      subtitle_delay: Reported
      interpolation_engine: string
      interpolation_preset: string | null
      interpolation_target_fps: number
    }
  | { type: 'playback_ended'; generation: number; position: Reported }
  | { type: 'track_list'; generation: number; audio: NativeTrack[]; subtitles: NativeTrack[] }
  | { type: 'subtitle_track_added'; generation: number; track: NativeTrack }
  | { type: 'subtitle_text'; generation: number; lines: string[] }
  | { type: 'navigate_previous'; generation: number }
  | { type: 'navigate_next'; generation: number }
  | { type: 'close_requested'; generation: number }
  | { type: 'hud_visibility_changed'; generation: number; visible: boolean }
  | {
      type: 'diagnostics'
      generation: number
      produced_fps: Reported
      presented_fps: Reported
      dropped_frames: number
      zero_cpu_copy: boolean
      fallback_reason: string | null
      decoder: string | null
      hardware_device: string | null
      source_fps: Reported
      queue_depth: number | null
      queue_latency_ms: Reported
      accepted_frames: number | null
      draw_completed_frames: number | null
      av_drift_ms: Reported
      interpolation_engine: string | null
      surface_mode: string | null
      width: number | null
      height: number | null
      first_frame_latency_ms: Reported
      seek_latency_ms: Reported
    }
  | { type: 'recoverable_error'; generation: number | null; message: string }
  | { type: 'fatal_error'; generation: number | null; message: string }
  | { type: 'gpu_path_changed'; generation: number | null; zero_cpu_copy: boolean; copy_mode: string; fallback_reason: string | null }

// The player process was restarted once, at the same place, for this selection.
export interface NativeVideoRecovered {
  generation: number
  reason: 'helper_exit'
}

// The window events of the native player and their payloads.
export interface NativeVideoEvents {
  'native-video-snapshot': NativeVideoSnapshot
  'native-video-event': NativeVideoEvent
  // The error's text.
  'native-video-runtime-error': string
  'native-video-runtime-recovered': NativeVideoRecovered
  // Whether the player process ended successfully; no restart followed.
  'native-video-runtime-exited': boolean
}

const isRecord = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === 'object' && !Array.isArray(value)
const isNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value)
const isMode = (value: unknown): value is DesktopPlayerMode =>
  typeof value === 'string' && (DESKTOP_PLAYER_MODES as readonly string[]).includes(value)

export function readCapabilities(value: unknown): NativeVideoCapabilities {
  if (
    !isRecord(value) ||
    typeof value.desktop_shell !== 'boolean' ||
    typeof value.native_renderer_available !== 'boolean' ||
    typeof value.safe_mode !== 'boolean' ||
    !isMode(value.desktop_player_mode)
  )
    throw new Error('The program sent an unreadable native video capability record')
  return {
    desktop_shell: value.desktop_shell,
    native_renderer_available: value.native_renderer_available,
    safe_mode: value.safe_mode,
    desktop_player_mode: value.desktop_player_mode,
  }
}

// The snapshot as the page relies on it: its generation, presentation, position and item; the playback values
// come as the program wrote them.
export function readSnapshot(value: unknown): NativeVideoSnapshot {
  if (
    !isRecord(value) ||
    !isNumber(value.generation) ||
    typeof value.presentation !== 'string' ||
    !(PRESENTATIONS as readonly string[]).includes(value.presentation) ||
    !isNumber(value.position) ||
    !(value.item_id === null || isNumber(value.item_id)) ||
    !isRecord(value.playback)
  )
    throw new Error('The program sent an unreadable native video snapshot')
  return value as unknown as NativeVideoSnapshot
}
