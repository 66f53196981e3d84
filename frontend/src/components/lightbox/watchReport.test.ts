import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { WatchRecord } from '../../api/watchHistory'
import { lastWatchedText, PositionReporter, resumePosition, timeLeftText, watchedShare, type PlaybackClock } from './watchReport'

function saved(position: number, duration: number, completed = false): WatchRecord {
  return {
    image_id: 5,
    library_id: 'lib-1',
    directory_id: 2,
    playback_position: position,
    duration,
    progress: duration > 0 ? position / duration : 0,
    completed,
    last_watched: '2026-12-15 19:00:00',
  }
}

describe('the resume decision', () => {
  it.each([
    ['in the middle', saved(754, 1200), 754],
    ['just past the first 5 s', saved(5.5, 100), 5.5],
    ['within 5 s of the start', saved(5, 100), null],
    ['at the start', saved(0, 100), null],
    ['within 5 s of the end', saved(95, 100), null],
    ['just before the last 5 s', saved(94.5, 100), 94.5],
    ['completed', saved(50, 100, true), null],
    ['of unknown length', saved(50, 0), null],
    ['past the end', saved(150, 100), null],
    ['nothing saved', null, null],
    ['of a 10 s clip at 4 s', saved(4, 10), 4],
    ['of a 10 s clip within its first second', saved(1, 10), null],
    ['of a 10 s clip within its last second', saved(9.2, 10), null],
  ])('%s', (_case, record, expected) => {
    expect(resumePosition(record)).toBe(expected)
  })
})

describe('the tile texts', () => {
  it.each([
    [saved(4, 10), '0:06 left'],
    [saved(30, 754 + 30), '12:34 left'],
    [saved(0, 3725), '1:02:05 left'],
    [saved(150, 100), '0:00 left'],
  ])('time left of %o', (record, text) => {
    expect(timeLeftText(record)).toBe(text)
  })

  it.each([
    [0.4, 0.4],
    [1.5, 1],
    [-0.2, 0],
    [Number.NaN, 0],
  ])('progress %d fills %d of the bar', (progress, share) => {
    expect(watchedShare(progress)).toBe(share)
  })

  it.each([
    ['2026-12-15 18:59:40', 'just now'],
    ['2026-12-15 18:35:00', '25 min ago'],
    ['2026-12-15 16:00:00', '3 h ago'],
    ['2026-12-14 12:00:00', '1 day ago'],
    ['2026-12-10 12:00:00', '5 days ago'],
    ['yesterday-ish', 'yesterday-ish'],
  ])('last watched %s reads %s', (text, expected) => {
    expect(lastWatchedText(text, new Date('2026-12-15T19:00:00Z'))).toBe(expected)
  })
})

describe('the position reports', () => {
  let sent: { clock: PlaybackClock; keepalive: boolean }[]
  let fail: boolean
  let log: ReturnType<typeof vi.fn>
  let reporter: PositionReporter

  beforeEach(() => {
    vi.useFakeTimers()
    sent = []
    fail = false
    log = vi.fn()
    reporter = new PositionReporter(async (clock, keepalive) => {
      sent.push({ clock, keepalive })
      if (fail) throw new Error('Network down')
    }, log)
  })
  afterEach(() => vi.useRealTimers())

  const positions = () => sent.map((report) => report.clock.position)

  it('reports every 10 s of playback, and not while paused', async () => {
    reporter.track({ position: 1, duration: 60 })
    reporter.playing()
    reporter.playing()
    await vi.advanceTimersByTimeAsync(9_999)
    expect(sent).toHaveLength(0)
    reporter.track({ position: 11, duration: 60 })
    await vi.advanceTimersByTimeAsync(1)
    expect(positions()).toEqual([11])
    reporter.track({ position: 21, duration: 60 })
    await vi.advanceTimersByTimeAsync(10_000)
    expect(positions()).toEqual([11, 21])
    reporter.track({ position: 22, duration: 60 })
    reporter.paused()
    await vi.advanceTimersByTimeAsync(30_000)
    expect(positions()).toEqual([11, 21, 22])
    expect(sent.every((report) => !report.keepalive)).toBe(true)
  })

  it('reports a seek once it settles', async () => {
    reporter.track({ position: 10, duration: 60 })
    reporter.seeked()
    await vi.advanceTimersByTimeAsync(500)
    reporter.track({ position: 40, duration: 60 })
    reporter.seeked()
    await vi.advanceTimersByTimeAsync(999)
    expect(sent).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(positions()).toEqual([40])
  })

  it('reports on leaving with keepalive, once, and stops the timers', async () => {
    reporter.track({ position: 4, duration: 10 })
    reporter.playing()
    reporter.seeked()
    await reporter.leave()
    expect(sent).toEqual([{ clock: { position: 4, duration: 10 }, keepalive: true }])
    await vi.advanceTimersByTimeAsync(60_000)
    expect(sent).toHaveLength(1)
  })

  it('does not send the same position twice, but sends it again after a failed save', async () => {
    reporter.track({ position: 4, duration: 10 })
    reporter.paused()
    await vi.advanceTimersByTimeAsync(0)
    await reporter.leave()
    expect(positions()).toEqual([4])

    fail = true
    reporter.track({ position: 6, duration: 10 })
    await reporter.report()
    expect(log).toHaveBeenCalledWith('Could not save the playback position', expect.any(Error))
    fail = false
    await reporter.leave()
    expect(positions()).toEqual([4, 6, 6])
  })

  it('sends nothing before the player knows the video and its length', async () => {
    await reporter.report()
    reporter.track({ position: 3, duration: Number.NaN })
    await reporter.report()
    reporter.track({ position: 3, duration: 0 })
    await reporter.leave()
    expect(sent).toHaveLength(0)
  })

  it('moves the clock to where a new stream starts', async () => {
    reporter.track({ position: 3, duration: 100 })
    reporter.moved(40)
    await reporter.report()
    expect(sent[0].clock).toEqual({ position: 40, duration: 100 })
  })
})
