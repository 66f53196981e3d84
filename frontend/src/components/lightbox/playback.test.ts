import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  bufferedAhead,
  bitrateText,
  gainFactor,
  initialRoute,
  planSeek,
  transcodeAfterError,
  transcodeAfterMetadata,
  transcodedEnd,
  transcodedShare,
  videoTime,
  watchStalls,
  type PlaybackRoute,
} from './playback'

// A browser that answers `answer` for every type, recording what it was asked.
function browser(answer: string) {
  const asked: string[] = []
  return {
    asked,
    canPlayType: (type: string) => {
      asked.push(type)
      return answer
    },
  }
}

describe('the direct-or-HLS decision', () => {
  // filename, the browser's canPlayType answer, the route, and the type the browser is asked about (null: none).
  const firstTries: [string, string, PlaybackRoute, string | null][] = [
    ['clip.avi', '', 'hls', 'video/x-msvideo'],
    ['CLIP.AVI', '', 'hls', 'video/x-msvideo'],
    ['clip.avi', 'maybe', 'direct', 'video/x-msvideo'],
    ['clip.wmv', '', 'hls', 'video/x-ms-wmv'],
    ['clip.flv', '', 'hls', 'video/x-flv'],
    ['clip.mpeg', '', 'hls', 'video/mpeg'],
    ['clip.mpg', '', 'hls', 'video/mpeg'],
    ['clip.mpg', 'probably', 'direct', 'video/mpeg'],
    ['clip.ts', '', 'hls', 'video/mp2t'],
    ['clip.m2ts', '', 'hls', 'video/mp2t'],
    ['clip.mts', '', 'hls', 'video/mp2t'],
    ['clip.3gp', '', 'hls', 'video/3gpp'],
    // Containers a browser may well play are tried directly; their failure decides.
    ['clip.mkv', '', 'direct', null],
    ['clip.mp4', '', 'direct', null],
    ['clip.webm', '', 'direct', null],
    ['clip.mov', '', 'direct', null],
    ['clip', '', 'direct', null],
    ['archive.avi.mp4', '', 'direct', null],
  ]
  it.each(firstTries)('%s with canPlayType "%s" goes %s', (filename, answer, route, askedType) => {
    const fake = browser(answer)
    expect(initialRoute(filename, fake.canPlayType)).toBe(route)
    expect(fake.asked).toEqual(askedType === null ? [] : [askedType])
  })

  // MediaError code (null: none), whether the file URL answers 200/206, whether the page transcodes.
  const failures: [number | null, boolean, boolean][] = [
    [4, true, true], // source not supported
    [3, true, true], // decode error
    [4, false, false], // 404 or 503: the server's reason stays
    [3, false, false],
    [2, true, false], // a network error is no question of format
    [1, true, false], // aborted
    [null, true, false],
  ]
  it.each(failures)('media error %s with the file answering %s transcodes: %s', (code, answers, expected) => {
    expect(transcodeAfterError(code, answers)).toBe(expected)
  })

  it.each([
    [0, true],
    [320, false],
    [1, false],
  ])('videoWidth %s after the metadata transcodes: %s', (width, expected) => {
    expect(transcodeAfterMetadata(width)).toBe(expected)
  })
})

describe('the clock of a stream that begins part-way', () => {
  it.each([
    [0, 0, 0],
    [2.5, 0, 2.5],
    [2.5, 30, 32.5],
    [0, 30, 30],
    [-0.1, 30, 30],
  ])('stream time %s from %s s shows %s s', (streamTime, start, shown) => {
    expect(videoTime(streamTime, start)).toBeCloseTo(shown, 6)
  })

  // target, stream start, transcoded end, duration, plan
  const seeks: [number, number, number, number, ReturnType<typeof planSeek>][] = [
    [5, 0, 12, 60, { kind: 'within', streamTime: 5 }],
    [12, 0, 12, 60, { kind: 'within', streamTime: 12 }],
    [40, 30, 48, 60, { kind: 'within', streamTime: 10 }],
    [30, 30, 48, 60, { kind: 'within', streamTime: 0 }],
    // Beyond what has been made: a new stream there.
    [20, 0, 12, 60, { kind: 'restart', startPosition: 20 }],
    [55, 30, 48, 60, { kind: 'restart', startPosition: 55 }],
    // Before the stream's start: a new stream there.
    [10, 30, 48, 60, { kind: 'restart', startPosition: 10 }],
    // Outside the video: held to it.
    [-4, 30, 48, 60, { kind: 'restart', startPosition: 0 }],
    [90, 0, 12, 60, { kind: 'restart', startPosition: 60 }],
  ]
  it.each(seeks)('a seek to %s with the stream at %s, made to %s of %s', (target, start, end, duration, plan) => {
    expect(planSeek(target, start, end, duration)).toEqual(plan)
  })
})

describe('the transcoded bar', () => {
  it.each([
    [[], 0, 60, 0, 0],
    [[2, 2, 2], 0, 60, 6, 0.1],
    [[2, 2, 2], 30, 60, 36, 0.6],
    [[4.004, 3.996], 50, 60, 58, 58 / 60],
    [[6, 6], 50, 60, 62, 1],
    [[2, Number.NaN, 2], 0, 40, 4, 0.1],
    [[2], 0, 0, 2, 0],
  ])('segments %j from %s s of %s s reach %s s, a share of %s', (segments, start, duration, end, share) => {
    const reached = transcodedEnd(segments, start)
    expect(reached).toBeCloseTo(end, 6)
    expect(transcodedShare(reached, duration)).toBeCloseTo(share, 6)
  })
})

describe('the average bitrate', () => {
  it.each([
    [750_000, 6, '1.0 Mb/s'],
    [1_800_000, 6, '2.4 Mb/s'],
    [100_000_000, 60, '13 Mb/s'],
    [637_500, 6, '850 kb/s'],
    [100, 10, '1 kb/s'],
    [null, 6, null],
    [0, 6, null],
    [750_000, null, null],
    [750_000, 0, null],
    [750_000, Number.POSITIVE_INFINITY, null],
  ])('%s bytes over %s s read %s', (size, duration, text) => {
    expect(bitrateText(size, duration)).toBe(text)
  })
})

describe('the loudness factor', () => {
  it.each([
    [0, 1],
    [-6, 0.501187],
    [-1.5, 0.841395],
    [-12, 0.251189],
    [3, 1],
  ])('%s dB scales the volume by %s', (gain, factor) => {
    expect(gainFactor(gain)).toBeCloseTo(factor, 5)
  })
})

// A stand-in element: buffered ranges as pairs, a clock the test moves, and every seek recorded.
function element(ranges: [number, number][], start = 1) {
  const seeks: number[] = []
  let time = start
  const state = {
    paused: false,
    seeking: false,
    ended: false,
    buffered: {
      length: ranges.length,
      start: (i: number) => ranges[i][0],
      end: (i: number) => ranges[i][1],
    } as TimeRanges,
    seeks,
    get currentTime() {
      return time
    },
    set currentTime(value: number) {
      seeks.push(value)
      time = value
    },
    play(seconds: number) {
      time += seconds
    },
  }
  return state
}

describe('bufferedAhead', () => {
  it.each([
    { ranges: [[0, 20]] as [number, number][], at: 5, ahead: 15 },
    { ranges: [[0, 2], [4, 9]] as [number, number][], at: 4.5, ahead: 4.5 },
    { ranges: [[0, 2], [4, 9]] as [number, number][], at: 3, ahead: 0 },
    { ranges: [] as [number, number][], at: 0, ahead: 0 },
  ])('$at in $ranges has $ahead s ahead', ({ ranges, at, ahead }) => {
    expect(bufferedAhead(element(ranges).buffered, at)).toBeCloseTo(ahead)
  })
})

describe('watchStalls', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('nudges a clock stuck with data ahead, a little further each time, and no more than three times a stall', () => {
    const video = element([[0, 20]], 0.1)
    const stop = watchStalls(video)
    vi.advanceTimersByTime(2000)
    expect(video.seeks).toEqual([])
    vi.advanceTimersByTime(1000)
    expect(video.seeks.map((t) => Number(t.toFixed(2)))).toEqual([0.15])
    vi.advanceTimersByTime(3000)
    vi.advanceTimersByTime(3000)
    vi.advanceTimersByTime(30000)
    expect(video.seeks.map((t) => Number(t.toFixed(2)))).toEqual([0.15, 0.25, 0.4])
    // Once it plays again, a later stall is nudged afresh.
    video.play(1)
    vi.advanceTimersByTime(1000)
    vi.advanceTimersByTime(3000)
    expect(video.seeks).toHaveLength(4)
    stop()
    vi.advanceTimersByTime(10000)
    expect(video.seeks).toHaveLength(4)
  })

  it.each([
    { what: 'paused', change: (v: ReturnType<typeof element>) => (v.paused = true), nudged: 0 },
    { what: 'ended', change: (v: ReturnType<typeof element>) => (v.ended = true), nudged: 0 },
    // A seek that never completes (the element stays seeking where it was sent) is sent again a little further.
    { what: 'seeking for good', change: (v: ReturnType<typeof element>) => (v.seeking = true), nudged: 3 },
    {
      what: 'paused in a seek for good',
      change: (v: ReturnType<typeof element>) => {
        v.paused = true
        v.seeking = true
      },
      nudged: 3,
    },
  ])('an element $what is nudged $nudged times', ({ change, nudged }) => {
    const video = element([[0, 20]])
    change(video)
    const stop = watchStalls(video)
    vi.advanceTimersByTime(20000)
    expect(video.seeks).toHaveLength(nudged)
    stop()
  })

  it('leaves a clock that waits for data alone, and one that moves', () => {
    const waiting = element([[0, 1.2]], 1)
    const moving = element([[0, 20]], 1)
    const stops = [watchStalls(waiting), watchStalls(moving)]
    for (let s = 0; s < 20; s += 1) {
      moving.play(1)
      vi.advanceTimersByTime(1000)
    }
    expect(waiting.seeks).toEqual([])
    expect(moving.seeks).toEqual([])
    stops.forEach((stop) => stop())
  })
})
