// Where a library video was left: when the player tells the program its position, whether opening it again
// starts where it was left, and how the rest of it reads on a tile.
import type { WatchRecord } from '../../api/watchHistory'
import { formatDuration } from '../../format'

// Seconds of playback between two reports while the video plays.
export const REPORT_EVERY_MS = 10_000
// A seek is reported once the user has stopped moving: a drag over the timeline seeks many times.
export const SEEK_SETTLE_MS = 1_000
// A position this close to either end starts the video from the beginning; a short clip keeps a tenth of its
// length instead, or nothing of it would ever resume.
export const RESUME_MARGIN_SECONDS = 5
const SHORT_CLIP_MARGIN = 0.1

// The position to start at, or null to start from the beginning.
export function resumePosition(record: WatchRecord | null | undefined): number | null {
  if (!record || record.completed) return null
  const { playback_position: position, duration } = record
  if (!Number.isFinite(position) || !Number.isFinite(duration) || !(duration > 0)) return null
  const margin = Math.min(RESUME_MARGIN_SECONDS, duration * SHORT_CLIP_MARGIN)
  if (position <= margin || duration - position <= margin) return null
  return position
}

// The whole video's clock as the program keeps it.
export interface PlaybackClock {
  position: number
  duration: number
}

type Send = (clock: PlaybackClock, keepalive: boolean) => Promise<unknown>

// Sends the player's position: every REPORT_EVERY_MS of playback, on pause, once a seek settles, and when the
// user leaves. The player tells it the clock as it moves (`track`), so the last one is known even once the
// player is gone. A failed save is only logged; the next report carries the position again.
export class PositionReporter {
  private clock: PlaybackClock | null = null
  private ticker: ReturnType<typeof setInterval> | null = null
  private settling: ReturnType<typeof setTimeout> | null = null
  // The last position the program confirmed, so a pause followed by a close does not send it twice.
  private saved: PlaybackClock | null = null

  constructor(
    private readonly send: Send,
    private readonly log: (message: string, error: unknown) => void = (message, error) => console.warn(message, error),
  ) {}

  track(clock: PlaybackClock): void {
    this.clock = clock
  }

  // The clock moved to `position` without playing there (a new stream starts at it).
  moved(position: number): void {
    if (this.clock) this.clock = { ...this.clock, position }
  }

  playing(): void {
    if (this.ticker !== null) return
    this.ticker = setInterval(() => void this.report(), REPORT_EVERY_MS)
  }

  paused(): void {
    this.stopTicking()
    void this.report()
  }

  seeked(): void {
    if (this.settling !== null) clearTimeout(this.settling)
    this.settling = setTimeout(() => {
      this.settling = null
      void this.report()
    }, SEEK_SETTLE_MS)
  }

  // The user steps away, closes the player or leaves the page.
  leave(): Promise<void> {
    this.stopTicking()
    if (this.settling !== null) clearTimeout(this.settling)
    this.settling = null
    return this.report(true)
  }

  async report(keepalive = false): Promise<void> {
    const clock = this.clock
    if (!clock || !Number.isFinite(clock.position) || !Number.isFinite(clock.duration) || !(clock.duration > 0)) return
    if (this.saved && this.saved.position === clock.position && this.saved.duration === clock.duration) return
    try {
      await this.send(clock, keepalive)
      this.saved = clock
    } catch (error) {
      this.saved = null
      this.log('Could not save the playback position', error)
    }
  }

  private stopTicking(): void {
    if (this.ticker !== null) clearInterval(this.ticker)
    this.ticker = null
  }
}

// "3:12 left" of a record.
export function timeLeftText(record: Pick<WatchRecord, 'playback_position' | 'duration'>): string {
  return `${formatDuration(Math.max(0, record.duration - record.playback_position))} left`
}

// The share watched, for the bar: 0 to 1.
export function watchedShare(progress: number): number {
  return Number.isFinite(progress) ? Math.min(1, Math.max(0, progress)) : 0
}

// When a record was last watched, from `now`: "just now", "5 min ago", "3 h ago", "2 days ago", else the date.
export function lastWatchedText(text: string | null, now: Date = new Date()): string {
  if (!text) return ''
  const when = new Date(/^\d{4}-\d{2}-\d{2} \d{2}:\d{2}/.test(text) ? `${text.replace(' ', 'T')}Z` : text)
  if (Number.isNaN(when.getTime())) return text
  const minutes = Math.floor((now.getTime() - when.getTime()) / 60_000)
  if (minutes < 1) return 'just now'
  if (minutes < 60) return `${minutes} min ago`
  const hours = Math.floor(minutes / 60)
  if (hours < 24) return `${hours} h ago`
  const days = Math.floor(hours / 24)
  if (days < 30) return days === 1 ? '1 day ago' : `${days} days ago`
  return when.toLocaleDateString()
}
