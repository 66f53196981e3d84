// Test-only: the native video records as the program writes them.
import type { ImageRecord } from '../api/images'
import type { NativePresentation, NativeVideoSnapshot } from '../nativeVideo/records'
import { imagePaths, imageRecord } from './images'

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

// The lightbox's items of the native video tests: a library video, then a picture.
export const NATIVE_TEST_VIDEO: ImageRecord = imageRecord(7, {
  filename: 'clip.mp4',
  file_path: '/videos/clip.mp4',
  duration: 1200,
  ...imagePaths(7, 'directory_id=1&library_id=lib-1&file_hash=hash7'),
})
export const NATIVE_TEST_PICTURE: ImageRecord = imageRecord(8, {
  filename: 'next.png',
  ...imagePaths(8, 'directory_id=1&library_id=lib-1'),
})
