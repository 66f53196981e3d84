// The info panel's section for a video: what ffprobe reads of its first video stream, the average bitrate (the
// program has none: the file's size over its length) and how the lightbox plays it.
import { useQuery } from '@tanstack/react-query'
import type { ImageRecord } from '../../api/images'
import { ApiError } from '../../api/client'
import { getMediaDimensions, getVideoInfo } from '../../api/transcode'
import { errorMessage } from '../../errors'
import { formatDuration } from '../../format'
import { FailureText } from '../FailureText'
import { bitrateText } from './playback'
import { libraryMediaKey, useSvpHostNote } from '../../shell/svpHost'

export const READING_VIDEO = 'Reading the video…'
export const NO_ANSWER = 'The program did not answer about this video in time.'

// Why there is no information, in words: the program's own reason, or that it gave no answer.
function failureText(error: unknown): string {
  if (error instanceof ApiError && error.status === null && error.message.startsWith('timeout')) return NO_ANSWER
  return errorMessage(error)
}

interface VideoInfoProps {
  item: ImageRecord
  // "Direct" or "Transcoded (HLS, <quality>)"; null until the player has chosen.
  mode: string | null
  // Where the window's own player is, when it plays the video.
  position?: { position: number; duration: number } | null
}

function frameRateText(rate: number | null, variable: boolean): string | null {
  if (rate === null || !(rate > 0)) return variable ? 'variable frame rate' : null
  return variable ? `${rate} fps (variable frame rate)` : `${rate} fps`
}

export function VideoInfo({ item, mode, position = null }: VideoInfoProps) {
  const path = item.file_path
  // The program runs on this machine (or is reached as a server): whether the browser believes it is online says
  // nothing about it, and a request held back until it does would leave the panel reading for good.
  const info = useQuery({
    queryKey: ['settings', 'video-info', path],
    queryFn: () => getVideoInfo(path!),
    enabled: path !== null,
    staleTime: Infinity,
    retry: false,
    networkMode: 'always',
  })
  const recordSize = item.width && item.height ? { width: item.width, height: item.height } : null
  const dimensions = useQuery({
    queryKey: ['settings', 'util', 'dimensions', path],
    queryFn: () => getMediaDimensions(path!),
    enabled: path !== null && recordSize === null,
    staleTime: Infinity,
    retry: false,
    networkMode: 'always',
  })

  const probed = info.data?.success ? info.data : null
  const measured = dimensions.data?.success ? dimensions.data : null
  const size =
    probed && probed.width > 0 && probed.height > 0
      ? { width: probed.width, height: probed.height }
      : (recordSize ?? (measured ? { width: measured.width, height: measured.height } : null))
  const duration = probed?.duration ?? item.duration
  const rows: { key: string; label: string; value: string | null }[] = [
    { key: 'codec', label: 'Codec', value: probed ? probed.codec || null : null },
    { key: 'resolution', label: 'Resolution', value: size ? `${size.width} × ${size.height}` : null },
    { key: 'frame-rate', label: 'Frame rate', value: probed ? frameRateText(probed.r_fps, probed.is_vfr) : null },
    { key: 'pixel-format', label: 'Pixel format', value: probed ? probed.pix_fmt || null : null },
    { key: 'duration', label: 'Duration', value: duration ? formatDuration(duration) : null },
    { key: 'bitrate', label: 'Average bitrate', value: bitrateText(item.file_size, duration) },
    { key: 'mode', label: 'Playback', value: mode },
    {
      key: 'position',
      label: 'Position',
      value: position ? `${formatDuration(position.position)} / ${formatDuration(position.duration || (duration ?? 0))}` : null,
    },
  ]
  const svpNote = useSvpHostNote(libraryMediaKey(item))
  const failure = info.data && !info.data.success ? info.data.error : info.error ? failureText(info.error) : null
  return (
    <section className="info-section" data-testid="info-video">
      <h2 className="info-heading">Video</h2>
      {info.isPending && path !== null && (
        <p className="info-empty" data-testid="info-video-reading">
          {READING_VIDEO}
        </p>
      )}
      {svpNote !== null && (
        <p className="info-empty" data-testid="info-video-svp-host" role="status">
          {svpNote}
        </p>
      )}
      {failure !== null && <FailureText className="info-empty info-video-error" testId="info-video-error" role="alert" text={failure} />}
      <dl className="info-values">
        {rows
          .filter((row) => row.value !== null)
          .map((row) => (
            <div key={row.key} className="info-value" data-testid={`info-video-${row.key}`}>
              <dt>{row.label}</dt>
              <dd>{row.value}</dd>
            </div>
          ))}
      </dl>
    </section>
  )
}
