// Playing a library video through the program's HLS transcoder, and what the program tells about a video file:
// its streams, its loudness and its size.
import { apiRequest, mediaUrl, queryString } from './client'

// The quality menu of transcoded playback: the label shown and the preset sent (null: none, the source's size).
export const QUALITY_PRESETS = [
  { label: 'Auto', preset: null },
  { label: '1080p', preset: '1080p' },
  { label: '720p', preset: '720p' },
  { label: '480p', preset: '480p' },
  { label: 'Copy streams', preset: 'apple_remux' },
] as const

export type QualityPreset = (typeof QUALITY_PRESETS)[number]['preset']

export function presetLabel(preset: QualityPreset): string {
  return QUALITY_PRESETS.find((entry) => entry.preset === preset)?.label ?? 'Auto'
}

export interface TranscodeStart {
  success: boolean
  stream_id: string
  stream_url: string
  duration: number | null
  start_position: number | null
  source_resolution: { width: number; height: number }
  message: string
}

export interface StartedStream {
  streamId: string
  // The playlist, absolute where media URLs are.
  playlistUrl: string
  // Seconds of the whole video, and where in it the stream begins.
  duration: number
  startPosition: number
}

// A stop still on its way: a play waits for it, so the stop cannot end the stream the play starts.
let pendingStop: Promise<unknown> = Promise.resolve()

export async function startTranscode(
  filePath: string,
  startPosition: number,
  preset: QualityPreset,
  signal?: AbortSignal,
): Promise<StartedStream> {
  await pendingStop
  // Abandoned while the stop went out: a play sent now would only be superseded.
  signal?.throwIfAborted()
  const answer = await apiRequest<TranscodeStart>('POST', '/settings/transcode/play', {
    body: { file_path: filePath, start_position: startPosition, quality_preset: preset },
    // The program has its own limit on how long the first segment may take.
    timeoutMs: null,
    signal,
    // "Not a video" and a superseded start come as the program's own words.
    plainTextErrors: true,
  })
  return {
    streamId: answer.stream_id,
    playlistUrl: mediaUrl(answer.stream_url),
    duration: answer.duration ?? 0,
    startPosition: answer.start_position ?? startPosition,
  }
}

// Ends this client's streams; `keepalive` when the page is going away.
export function stopTranscode(keepalive = false): Promise<void> {
  const stop = apiRequest<unknown>('POST', '/settings/transcode/stop', { keepalive }).then(
    () => undefined,
    () => undefined,
  )
  pendingStop = stop
  return stop
}

export type VideoInfo =
  | {
      success: true
      codec: string
      width: number
      height: number
      duration: number | null
      pix_fmt: string
      r_frame_rate: string
      avg_frame_rate: string
      r_fps: number | null
      avg_fps: number | null
      is_vfr: boolean
    }
  | { success: false; error: string }

// How long the page waits for a video's information: past the program's own limit on the ffprobe run (30 s), so
// that its answer (the information or why there is none) comes first whenever it comes at all.
export const VIDEO_INFO_TIMEOUT_MS = 45_000

export const getVideoInfo = (filePath: string) =>
  apiRequest<VideoInfo>('POST', '/settings/video-info', { body: { file_path: filePath }, timeoutMs: VIDEO_INFO_TIMEOUT_MS })

export type MediaDimensions =
  | { success: true; width: number; height: number; fps?: number | null }
  | { success: false; error: string }

export const getMediaDimensions = (filePath: string) =>
  apiRequest<MediaDimensions>('GET', `/settings/util/dimensions${queryString({ file_path: filePath })}`)

// Decibels to turn the sound down by, or null when the program has none (or refuses the caller).
export async function getAudioGain(filePath: string): Promise<number | null> {
  try {
    const answer = await apiRequest<{ gain_db: number | null }>('POST', '/settings/audio-gain', { body: { file_path: filePath } })
    return typeof answer?.gain_db === 'number' && Number.isFinite(answer.gain_db) ? answer.gain_db : null
  } catch {
    return null
  }
}
