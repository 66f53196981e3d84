// How the lightbox plays a video: straight from the file, or through the program's HLS transcode, and the
// arithmetic of a stream that begins part-way into the video and is still being made.

export type PlaybackRoute = 'direct' | 'hls'

// Containers that browsers rarely play; each with the type the browser is asked about.
const HLS_FIRST_CONTAINERS: Record<string, string> = {
  avi: 'video/x-msvideo',
  wmv: 'video/x-ms-wmv',
  flv: 'video/x-flv',
  mpeg: 'video/mpeg',
  mpg: 'video/mpeg',
  ts: 'video/mp2t',
  m2ts: 'video/mp2t',
  mts: 'video/mp2t',
  '3gp': 'video/3gpp',
}

function extensionOf(filename: string): string {
  const dot = filename.lastIndexOf('.')
  return dot < 0 ? '' : filename.slice(dot + 1).toLowerCase()
}

// The first try: HLS at once for a container the browser says nothing for, else the file itself.
export function initialRoute(filename: string, canPlayType: (type: string) => string): PlaybackRoute {
  const type = HLS_FIRST_CONTAINERS[extensionOf(filename)]
  return type !== undefined && canPlayType(type) === '' ? 'hls' : 'direct'
}

// MediaError codes.
const MEDIA_ERR_DECODE = 3
const MEDIA_ERR_SRC_NOT_SUPPORTED = 4

// Whether a failed direct play is worth a transcode: the browser could not decode what it got, and the file
// itself is there (`fileAnswers`: the file URL answered 200 or 206). A file the server cannot give keeps its
// server's reason.
export function transcodeAfterError(errorCode: number | null, fileAnswers: boolean): boolean {
  return fileAnswers && (errorCode === MEDIA_ERR_DECODE || errorCode === MEDIA_ERR_SRC_NOT_SUPPORTED)
}

// After the metadata: a video the browser reads but cannot draw (Chromium gives only the sound of HEVC).
export function transcodeAfterMetadata(videoWidth: number): boolean {
  return videoWidth === 0
}

// The clock of a stream that begins at `startPosition` seconds into the video.
export function videoTime(streamTime: number, startPosition: number): number {
  return startPosition + Math.max(0, streamTime)
}

export type SeekPlan = { kind: 'within'; streamTime: number } | { kind: 'restart'; startPosition: number }

// A seek to `target` seconds of the video: inside the part of the stream that exists, the stream seeks itself;
// before its start or beyond what has been transcoded, a new stream begins there.
export function planSeek(target: number, startPosition: number, transcodedEnd: number, duration: number): SeekPlan {
  const clamped = Math.min(Math.max(0, target), duration > 0 ? duration : target)
  if (clamped >= startPosition && clamped <= transcodedEnd) return { kind: 'within', streamTime: clamped - startPosition }
  return { kind: 'restart', startPosition: clamped }
}

// Where the transcode has got, in seconds of the video: the start plus the playlist's segments.
export function transcodedEnd(segmentDurations: readonly number[], startPosition: number): number {
  return startPosition + segmentDurations.reduce((sum, each) => sum + (Number.isFinite(each) ? each : 0), 0)
}

// The share of the video transcoded, 0 to 1, for the bar.
export function transcodedShare(end: number, duration: number): number {
  if (!(duration > 0)) return 0
  return Math.min(1, Math.max(0, end / duration))
}

// The average bitrate from the file's size and length: "850 kb/s", "2.4 Mb/s"; null when either is unknown.
export function bitrateText(fileSize: number | null | undefined, duration: number | null | undefined): string | null {
  if (!fileSize || fileSize <= 0 || !duration || !(duration > 0) || !Number.isFinite(duration)) return null
  const bitsPerSecond = (fileSize * 8) / duration
  if (bitsPerSecond >= 1_000_000) {
    const megabits = bitsPerSecond / 1_000_000
    return `${megabits.toFixed(megabits < 10 ? 1 : 0)} Mb/s`
  }
  return `${Math.max(1, Math.round(bitsPerSecond / 1000))} kb/s`
}

// The volume factor of a gain in decibels (never louder than the file).
export function gainFactor(gainDb: number): number {
  return Math.min(1, Math.max(0, 10 ** (gainDb / 20)))
}

// What the stall watch reads of a playing element.
export interface PlayingElement {
  readonly paused: boolean
  readonly seeking: boolean
  readonly ended: boolean
  readonly buffered: TimeRanges
  currentTime: number
}

// Seconds of data buffered from `time` on, within the range that holds it.
export function bufferedAhead(buffered: TimeRanges, time: number): number {
  for (let i = 0; i < buffered.length; i += 1)
    if (buffered.start(i) <= time && time < buffered.end(i)) return buffered.end(i) - time
  return 0
}

// The window's media engine can stop in the middle of buffered data under load: a seek (hls.js seeks past the
// small hole before a stream's first frame) never completes, and the element stays at "have metadata" for good.
// hls.js only nudges playback across holes. A playing or seeking element whose clock has not moved for
// `stillSeconds` with data ahead is nudged a little forward (a new seek within what is buffered), a few times per
// stall. Returns the stop function.
export function watchStalls(
  element: PlayingElement,
  { stillSeconds = 3, maxNudges = 3, step = 0.05 }: { stillSeconds?: number; maxNudges?: number; step?: number } = {},
): () => void {
  let last = element.currentTime
  let still = 0
  let nudges = 0
  const timer = setInterval(() => {
    const now = element.currentTime
    if ((element.paused && !element.seeking) || element.ended || now !== last) {
      if (now !== last && !element.seeking) nudges = 0
      last = now
      still = 0
      return
    }
    still += 1
    if (still < stillSeconds || nudges >= maxNudges) return
    if (bufferedAhead(element.buffered, now) < 0.5) return
    nudges += 1
    still = 0
    element.currentTime = now + step * nudges
    last = element.currentTime
  }, 1000)
  return () => clearInterval(timer)
}
