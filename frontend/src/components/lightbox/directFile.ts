// A media file opened outside the library (command line, file dialog, second start).

export interface DirectFileItem {
  id: number | string
  filename: string
  original_filename: string
  file_path: string
  // A server path such as /api/direct-files/<token>.
  url: string
  direct_file_token: string
  direct_file: true
  svp: boolean
  muted: boolean
  video_fps?: number
  video_width?: number
  video_height?: number
  directory_id: null
  library_id: null
  // Marks the item as a local direct file rather than a library record.
  is_local_direct_file: true
}

export const INVALID_DIRECT_FILE = 'Invalid direct media file request'

function nonEmptyText(value: unknown): value is string {
  return typeof value === 'string' && value !== ''
}

function optionalNumber(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isFinite(value) ? value : undefined
}

// The record checked and completed; throws INVALID_DIRECT_FILE when it cannot be opened.
export function toDirectFileItem(value: unknown): DirectFileItem {
  if (!value || typeof value !== 'object') throw new Error(INVALID_DIRECT_FILE)
  const record = value as Record<string, unknown>
  const id = record.id
  const validId = (typeof id === 'number' && Number.isFinite(id)) || nonEmptyText(id)
  if (
    record.direct_file !== true ||
    !validId ||
    !nonEmptyText(record.file_path) ||
    !nonEmptyText(record.filename) ||
    !nonEmptyText(record.url) ||
    !nonEmptyText(record.direct_file_token)
  )
    throw new Error(INVALID_DIRECT_FILE)
  return {
    id: id as number | string,
    filename: record.filename,
    original_filename: nonEmptyText(record.original_filename) ? record.original_filename : record.filename,
    file_path: record.file_path,
    url: record.url,
    direct_file_token: record.direct_file_token,
    direct_file: true,
    svp: record.svp === true,
    muted: record.muted === true,
    video_fps: optionalNumber(record.video_fps),
    video_width: optionalNumber(record.video_width),
    video_height: optionalNumber(record.video_height),
    directory_id: null,
    library_id: null,
    is_local_direct_file: true,
  }
}

export type MediaKind = 'image' | 'audio' | 'video'

const IMAGE_EXTENSIONS = new Set(['jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp', 'tif', 'tiff', 'avif', 'heic', 'svg'])
const AUDIO_EXTENSIONS = new Set(['mp3', 'flac', 'wav', 'ogg', 'oga', 'opus', 'm4a', 'aac', 'wma', 'aif', 'aiff'])

export function mediaKindOf(filename: string): MediaKind {
  const dot = filename.lastIndexOf('.')
  const extension = dot < 0 ? '' : filename.slice(dot + 1).toLowerCase()
  if (IMAGE_EXTENSIONS.has(extension)) return 'image'
  if (AUDIO_EXTENSIONS.has(extension)) return 'audio'
  return 'video'
}

// The media element's events that are reported to the program as stages.
export const REPORTED_MEDIA_EVENTS = [
  'loadstart',
  'loadedmetadata',
  'canplay',
  'playing',
  'waiting',
  'stalled',
  'pause',
  'ended',
  'error',
] as const

type MediaState = Pick<
  HTMLMediaElement,
  'readyState' | 'networkState' | 'currentTime' | 'duration' | 'paused' | 'loop' | 'error'
>

// "<label> ready=<n> network=<n> time=<s> duration=<s> paused=<bool> loop=<bool>[ error=<code> <message>]"
export function stageText(label: string, media: MediaState): string {
  const duration = Number.isFinite(media.duration) ? media.duration.toFixed(3) : String(media.duration)
  let text =
    `${label} ready=${media.readyState} network=${media.networkState} time=${media.currentTime.toFixed(3)}` +
    ` duration=${duration} paused=${media.paused} loop=${media.loop}`
  if (media.error) text += ` error=${media.error.code} ${media.error.message}`
  return text
}
