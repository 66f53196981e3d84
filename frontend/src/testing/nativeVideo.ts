// Test-only: the native video records as the program writes them.
import type { NativePresentation, NativeVideoSnapshot } from '../nativeVideo/records'

// A snapshot of a selection just opened: the playback values at their reset values.
export function snapshot(
  generation: number,
  presentation: NativePresentation,
  position: number,
  itemId: number | null = 7,
): NativeVideoSnapshot {
  return {
    generation,
    presentation,
    position,
    item_id: itemId,
    playback: {
      item_id: itemId,
      generation,
      position,
      duration: 0,
      paused: false,
      volume: 1,
      muted: false,
      speed: 1,
      selected_audio_track: null,
      selected_subtitle_track: null,
      subtitle_delay: 0,
      svp_enabled: false,
      svp_preset: null,
      svp_target_fps: 60,
      display_mode: 'fit',
    },
  }
}
