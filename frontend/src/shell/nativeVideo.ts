// The program's native video commands and the records they and its window events carry. Their failures reach the
// caller, which shows them and lets the page's own player play.
import type { DesktopPlayerMode } from '../api/settings'
import { readCapabilities, readSnapshot, type NativeVideoSnapshot } from '../nativeVideo/records'
import { invoke } from './core'

export type * from '../nativeVideo/records'

export interface NativeOpenRequest {
  // The library's id of the item; direct files carry negative ids.
  itemId: number
  path: string
  // Seconds; 0 from the beginning.
  resumePosition: number
}

export const nativeVideoCapabilities = async () => readCapabilities(await invoke<unknown>('native_video_capabilities'))

export const nativeVideoSetDesktopPlayerMode = async (mode: DesktopPlayerMode) =>
  readCapabilities(await invoke<unknown>('native_video_set_desktop_player_mode', { mode }))

export const nativeVideoOpen = async (request: NativeOpenRequest) =>
  readSnapshot(await invoke<unknown>('native_video_open', { ...request }))

export const nativeVideoShowImage = async (itemId: number) =>
  readSnapshot(await invoke<unknown>('native_video_show_image', { itemId }))

// The snapshot, or null when `generation` is no longer the current one (or nothing changed).
async function optionalSnapshot(cmd: string, generation: number): Promise<NativeVideoSnapshot | null> {
  const answer = await invoke<unknown>(cmd, { generation })
  return answer === null ? null : readSnapshot(answer)
}

export const nativeVideoFirstFrame = (generation: number) => optionalSnapshot('native_video_first_frame', generation)
export const nativeVideoRendererFailed = (generation: number) =>
  optionalSnapshot('native_video_renderer_failed', generation)

// False when `generation` is no longer the current one.
export const nativeVideoReleaseViewport = async (generation: number) =>
  (await invoke<unknown>('native_video_release_viewport', { generation })) === true

// The rectangle of the page's video area, in the web view's CSS pixels (the window's logical pixels at zoom 1).
export interface NativeViewportRequest {
  x: number
  y: number
  width: number
  height: number
  visible: boolean
}

export const nativeVideoSetViewport = async (request: NativeViewportRequest) => {
  await invoke<unknown>('native_video_set_viewport', { request: { ...request } })
}

export const nativeVideoSetPaused = async (paused: boolean) => {
  await invoke<unknown>('native_video_set_paused', { paused })
}
