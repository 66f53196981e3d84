// Web videos: the program asks yt-dlp whether a video page's video can be fetched (DRM, live broadcasts), downloads
// it into its data folder, and the page plays the finished file with smooth motion.
import { apiRequest, queryString } from './client'

export const WEB_QUALITIES = ['360p', '480p', '720p', '1080p', '1440p', '4k'] as const
export type WebQuality = (typeof WEB_QUALITIES)[number]
export const DEFAULT_WEB_QUALITY: WebQuality = '720p'

// How often a running download's state is read.
export const WEB_STATUS_POLL_MS = 1_000

export const DRM_TEXT = 'This video is protected by DRM and cannot be played'
export const LIVE_TEXT = 'Live broadcasts cannot be downloaded'
export const NEEDS_SVP_TEXT = 'Playing web videos here needs the SVP add-on'
export const DOWNLOAD_FAILED_PREFIX = 'Download failed: '

export interface DrmCheck {
  drm: boolean
  live: boolean
  title: string | null
  error?: string
}

export interface WebDownloadStatus {
  download_id: string
  status: 'downloading' | 'ready' | 'failed'
  progress: number | null
  filename: string | null
  error: string | null
}

// The record the lightbox plays: a file of the program's data folder, in no library, with no watch history.
export interface WebVideoRecord {
  file_path: string
  filename: string
}

export const checkWebVideo = (url: string) =>
  apiRequest<DrmCheck>('GET', `/settings/svp/web/drm-check${queryString({ url })}`, { plainTextErrors: true })

export const startWebDownload = (url: string, quality: WebQuality) =>
  apiRequest<{ download_id: string; status: string }>('POST', '/settings/svp/web/play', {
    body: { url, quality },
    plainTextErrors: true,
  })

export const getWebDownload = (downloadId: string) =>
  apiRequest<WebDownloadStatus>('GET', `/settings/svp/web/status/${encodeURIComponent(downloadId)}`, { plainTextErrors: true })

export type CheckVerdict = { kind: 'drm'; text: string } | { kind: 'live'; text: string } | { kind: 'ok'; title: string }

// What the dialog says of a check.
export function checkVerdict(answer: DrmCheck): CheckVerdict {
  if (answer.drm) return { kind: 'drm', text: answer.error ? `${DRM_TEXT} (${answer.error})` : DRM_TEXT }
  if (answer.live) return { kind: 'live', text: LIVE_TEXT }
  return { kind: 'ok', title: answer.title ?? '' }
}

// "Downloading… 45 %"
export function progressText(progress: number | null): string {
  const percent = progress === null || !Number.isFinite(progress) ? 0 : Math.min(100, Math.max(0, progress))
  return `Downloading… ${Math.round(percent)} %`
}

export function downloadedText(filename: string): string {
  return `Downloaded to ${filename}`
}

// The last piece of a path.
export function baseName(path: string): string {
  const parts = path.split(/[/\\]/)
  return parts[parts.length - 1] || path
}
