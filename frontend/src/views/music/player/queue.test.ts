import { describe, expect, it } from 'vitest'
import type { TrackRecord } from '../../../api/music'
import {
  clearUpcoming,
  continueWith,
  currentTrack,
  EMPTY_QUEUE,
  enqueue,
  EXCLUDE_LIMIT,
  excludeIds,
  jumpTo,
  listingHasMore,
  pageToFetch,
  playFrom,
  playNext,
  previousStep,
  removeAt,
  upcoming,
  withFavorite,
  withListingPage,
  type QueueState,
} from './queue'
import { track } from './testTracks'


const tracks = (first: number, count: number) => Array.from({ length: count }, (_, n) => track(first + n))
const ids = (list: TrackRecord[]) => list.map((item) => item.id)
const listing = (total: number, offset?: number) => ({ kind: 'tracks' as const, filters: { genre: 'Rock' }, total, offset })

describe('the play queue', () => {
  it('starts at the chosen row and keeps the rows before it as played history', () => {
    const state = playFrom(EMPTY_QUEUE, { kind: 'album', id: 3 }, tracks(1, 4), 2)
    expect(currentTrack(state)?.id).toBe(3)
    expect(ids(upcoming(state))).toEqual([4])
    expect(state.played).toEqual([3])
  })

  it('goes back one track only within the first 3 seconds, else starts the track again', () => {
    const state = playFrom(EMPTY_QUEUE, { kind: 'album', id: 3 }, tracks(1, 4), 2)
    // seconds played, what "previous" does
    const cases: [number, ReturnType<typeof previousStep>][] = [
      [0, { kind: 'go', index: 1 }],
      [2.9, { kind: 'go', index: 1 }],
      [3, { kind: 'go', index: 1 }],
      [3.01, { kind: 'restart' }],
      [200, { kind: 'restart' }],
    ]
    for (const [seconds, step] of cases) expect(previousStep(state, seconds)).toEqual(step)
    expect(previousStep(jumpTo(state, 0), 0)).toEqual({ kind: 'restart' })
  })

  it('puts "Play next" right after the current track and "Add to queue" at the end', () => {
    let state = playFrom(EMPTY_QUEUE, { kind: 'album', id: 3 }, tracks(1, 3), 0)
    state = playNext(state, track(10))
    state = enqueue(state, [track(11), track(12)])
    expect(ids(upcoming(state))).toEqual([10, 2, 3, 11, 12])
    // With nothing loaded, either one starts the queue.
    expect(currentTrack(playNext(EMPTY_QUEUE, track(7)))?.id).toBe(7)
    expect(ids(enqueue(EMPTY_QUEUE, [track(8), track(9)]).items)).toEqual([8, 9])
  })

  it('removes only upcoming tracks, and clearing stops following the listing', () => {
    const state = playFrom(EMPTY_QUEUE, listing(1000), tracks(1, 5), 1)
    expect(ids(removeAt(state, 3).items)).toEqual([1, 2, 3, 5])
    expect(removeAt(state, 1)).toBe(state)
    expect(removeAt(state, 0)).toBe(state)
    const cleared = clearUpcoming(state)
    expect(ids(cleared.items)).toEqual([1, 2])
    expect(pageToFetch({ ...cleared, index: 1 })).toBeNull()
    expect(listingHasMore(cleared)).toBe(false)
  })

  it('asks for the listing page after the rows it holds once 5 or fewer tracks are left', () => {
    // rows handed over, their listing offset, total, position playing, page wanted
    const cases: [number, number | undefined, number, number, number | null][] = [
      [200, undefined, 450, 193, null],
      [200, undefined, 450, 194, 2],
      [200, undefined, 450, 199, 2],
      [200, 200, 450, 199, 3],
      [50, 400, 450, 49, null],
      [10, undefined, 10, 9, null],
      [120, 280, 1000, 118, 3],
    ]
    for (const [count, offset, total, at, page] of cases) {
      const state = playFrom(EMPTY_QUEUE, listing(total, offset), tracks(1, count), at)
      expect(pageToFetch(state), `${count} rows from ${offset} of ${total}, at ${at}`).toBe(page)
    }
    expect(pageToFetch(playFrom(EMPTY_QUEUE, { kind: 'album', id: 1 }, tracks(1, 3), 2))).toBeNull()
  })

  it('adds the rows of a fetched page that follow the ones it took, once', () => {
    let state = playFrom(EMPTY_QUEUE, listing(450, 80), tracks(81, 120), 118)
    expect(state.sourceEnd).toBe(200)
    state = withListingPage(state, 2, tracks(201, 200), 450)
    expect(state.items).toHaveLength(320)
    expect(state.items[120].id).toBe(201)
    expect(state.sourceEnd).toBe(400)
    // The same page again (a second answer) adds nothing.
    expect(withListingPage(state, 2, tracks(201, 200), 450).items).toHaveLength(320)
    // A short last page ends the listing even when the total promised more.
    const last = withListingPage(state, 3, tracks(401, 20), 450)
    expect(last.items).toHaveLength(340)
    expect(listingHasMore(last)).toBe(false)
  })

  it('excludes the queued and the recently played tracks, at most 100, the most recent first', () => {
    let state: QueueState = playFrom(EMPTY_QUEUE, { kind: 'album', id: 1 }, tracks(1, 150), 0)
    for (let position = 1; position < 130; position++) state = jumpTo(state, position)
    const excluded = excludeIds(state)
    expect(excluded).toHaveLength(EXCLUDE_LIMIT)
    // upcoming 131..150 first, then 130, 129, ... back in time
    expect(excluded.slice(0, 22)).toEqual([...Array.from({ length: 20 }, (_, n) => 131 + n), 130, 129])
    expect(new Set(excluded).size).toBe(EXCLUDE_LIMIT)
  })

  it('goes on with related tracks right after the current one, following them from then on', () => {
    const state = playFrom(EMPTY_QUEUE, { kind: 'album', id: 1 }, tracks(1, 2), 1)
    const next = continueWith(state, [track(50), track(51)])
    expect(currentTrack(next)?.id).toBe(50)
    expect(ids(upcoming(next))).toEqual([51])
    expect(next.source).toEqual({ kind: 'related' })
    expect(next.played).toEqual([2, 50])
  })

  it('shows a changed favourite on every copy of the track', () => {
    const state = enqueue(playFrom(EMPTY_QUEUE, { kind: 'album', id: 1 }, tracks(1, 3), 0), [track(2)])
    const next = withFavorite(state, 2, true)
    expect(next.items.filter((item) => item.is_favorite).map((item) => item.id)).toEqual([2, 2])
    expect(withFavorite(next, 2, true)).toBe(next)
  })
})
