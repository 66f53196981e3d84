import { afterEach, describe, expect, it, vi } from 'vitest'
import {
  createSyncScheduler,
  DEFAULT_EXPIRY_SECONDS,
  EXPIRY_CHOICES,
  followDecision,
  forgetLink,
  parseShareEvent,
  rememberedLink,
  rememberLink,
  shareLink,
  syncReport,
  SYNC_INTERVAL_MS,
  type PlaybackReport,
  type PlayerState,
} from './share'

const TOKEN = '0b7f6f55-5c1e-4a43-9a43-0d6c2e1b9f10'

describe('the share link', () => {
  it.each([
    ['an address and port', { local_ip: '192.168.1.20', port: 8790 }, `/watch/${TOKEN}`, `http://192.168.1.20:8790/watch/${TOKEN}`],
    ['another port', { local_ip: '10.0.0.5', port: 49152 }, `/watch/${TOKEN}`, `http://10.0.0.5:49152/watch/${TOKEN}`],
    ['no address: this computer only', { local_ip: null, port: 8790 }, `/watch/${TOKEN}`, `http://127.0.0.1:8790/watch/${TOKEN}`],
    ['an IPv6 address', { local_ip: 'fd00::5', port: 8790 }, '/watch/t', 'http://[fd00::5]:8790/watch/t'],
    ['a link without its slash', { local_ip: '192.168.1.20', port: 8790 }, 'watch/t', 'http://192.168.1.20:8790/watch/t'],
  ])('%s', (_case, info, shareUrl, expected) => {
    expect(shareLink(info, shareUrl)).toBe(expected)
  })
})

describe('the expiry choices', () => {
  it('are an hour, a day (the default) and seven days, in seconds the server accepts', () => {
    expect(EXPIRY_CHOICES.map(({ label, seconds }) => [label, seconds])).toEqual([
      ['1 hour', 3600],
      ['1 day', 86400],
      ['7 days', 604800],
    ])
    expect(DEFAULT_EXPIRY_SECONDS).toBe(86400)
    for (const { seconds } of EXPIRY_CHOICES) expect(seconds >= 60 && seconds <= 604800).toBe(true)
  })
})

const playing = (at: number): PlayerState => ({ paused: false, currentTime: at })
const paused = (at: number): PlayerState => ({ paused: true, currentTime: at })

describe('the sync report', () => {
  it.each([
    // [case, trigger, player, report]
    ['play', 'play', playing(3), { is_playing: true, current_time: 3 }],
    ['pause', 'pause', paused(7.5), { is_playing: false, current_time: 7.5 }],
    ['seeked while playing', 'seeked', playing(40), { is_playing: true, current_time: 40 }],
    ['seeked while paused', 'seeked', paused(40), { is_playing: false, current_time: 40 }],
    ['the link made, paused', 'linked', paused(0), { is_playing: false, current_time: 0 }],
    ['a tick while playing', 'tick', playing(12), { is_playing: true, current_time: 12 }],
    ['a tick while paused', 'tick', paused(12), null],
    ['the close while playing', 'close', playing(20), { is_playing: false, current_time: 20 }],
    ['a position that is not a number', 'play', { paused: false, currentTime: Number.NaN }, { is_playing: true, current_time: 0 }],
  ] as const)('%s', (_case, trigger, player, expected) => {
    expect(syncReport(trigger, player)).toEqual(expected)
  })
})

describe('the sync scheduler', () => {
  afterEach(() => vi.useRealTimers())

  it('reports every event, every 5 s while playing, nothing while paused, and stops at the close', () => {
    vi.useFakeTimers()
    const sent: [PlaybackReport, boolean][] = []
    let player = paused(0)
    const scheduler = createSyncScheduler((report, last) => sent.push([report, last]), () => player)
    scheduler.notify('linked', player)
    expect(sent).toEqual([[{ is_playing: false, current_time: 0 }, false]])
    vi.advanceTimersByTime(SYNC_INTERVAL_MS * 3)
    expect(sent).toHaveLength(1)

    player = playing(1)
    scheduler.notify('play', player)
    expect(sent).toHaveLength(2)
    player = playing(6)
    vi.advanceTimersByTime(SYNC_INTERVAL_MS - 1)
    expect(sent).toHaveLength(2)
    vi.advanceTimersByTime(1)
    expect(sent.at(-1)).toEqual([{ is_playing: true, current_time: 6 }, false])
    player = playing(11)
    vi.advanceTimersByTime(SYNC_INTERVAL_MS)
    expect(sent.at(-1)).toEqual([{ is_playing: true, current_time: 11 }, false])

    // A second play does not start a second clock.
    scheduler.notify('seeked', playing(30))
    player = playing(35)
    vi.advanceTimersByTime(SYNC_INTERVAL_MS)
    expect(sent.slice(-2)).toEqual([
      [{ is_playing: true, current_time: 30 }, false],
      [{ is_playing: true, current_time: 35 }, false],
    ])

    player = paused(36)
    scheduler.notify('pause', player)
    const count = sent.length
    vi.advanceTimersByTime(SYNC_INTERVAL_MS * 3)
    expect(sent).toHaveLength(count)

    scheduler.notify('play', playing(36))
    scheduler.close(playing(37))
    expect(sent.at(-1)).toEqual([{ is_playing: false, current_time: 37 }, true])
    const closedAt = sent.length
    vi.advanceTimersByTime(SYNC_INTERVAL_MS * 3)
    scheduler.notify('play', playing(40))
    scheduler.close(playing(40))
    expect(sent).toHaveLength(closedAt)
  })
})

describe("the follower's decision", () => {
  it.each([
    // [case, local player, sharer, expected]
    ['in step, both playing', playing(10), { is_playing: true, current_time: 11 }, { seekTo: null, play: null }],
    ['in step, both paused', paused(10), { is_playing: false, current_time: 10 }, { seekTo: null, play: null }],
    ['exactly 2 s behind', playing(10), { is_playing: true, current_time: 12 }, { seekTo: null, play: null }],
    ['more than 2 s behind', playing(10), { is_playing: true, current_time: 12.5 }, { seekTo: 12.5, play: null }],
    ['more than 2 s ahead', playing(30), { is_playing: true, current_time: 5 }, { seekTo: 5, play: null }],
    ['the sharer plays', paused(10), { is_playing: true, current_time: 10 }, { seekTo: null, play: 'play' }],
    ['the sharer pauses', playing(10), { is_playing: false, current_time: 10 }, { seekTo: null, play: 'pause' }],
    ['the sharer jumped and plays', paused(0), { is_playing: true, current_time: 95.5 }, { seekTo: 95.5, play: 'play' }],
    ['the sharer jumped and pauses', playing(50), { is_playing: false, current_time: 4 }, { seekTo: 4, play: 'pause' }],
    ['no position from the sharer', playing(50), { is_playing: true, current_time: null }, { seekTo: null, play: null }],
  ] as const)('%s', (_case, local, sharer, expected) => {
    expect(followDecision(local, sharer)).toEqual(expected)
  })
})

describe('share event messages', () => {
  it.each([
    ['connected', '{"data":{"current_time":0,"is_playing":false},"timestamp":"t","type":"connected"}', { type: 'connected', data: { is_playing: false, current_time: 0 }, timestamp: 't' }],
    ['a sync', '{"data":{"current_time":12.0,"is_playing":true},"type":"playback_sync"}', { type: 'playback_sync', data: { is_playing: true, current_time: 12 }, timestamp: undefined }],
    ['a position that is not finite', '{"data":{"current_time":null,"is_playing":true},"type":"playback_sync"}', { type: 'playback_sync', data: { is_playing: true, current_time: null }, timestamp: undefined }],
    ['another type', '{"data":{},"type":"image_added"}', null],
    ['no state', '{"data":{"current_time":1},"type":"playback_sync"}', null],
    ['not JSON', 'hello', null],
  ])('%s', (_case, text, expected) => {
    expect(parseShareEvent(text)).toEqual(expected)
  })
})

describe('remembered links', () => {
  it('are kept per item until forgotten or expired; forgetting names the token', () => {
    const link = { token: TOKEN, share_url: `/watch/${TOKEN}`, expires_at: '2030-01-01T00:00:00Z', image_id: 7, directory_id: 1 }
    rememberLink('lib/1/7', link)
    expect(rememberedLink('lib/1/7')).toEqual(link)
    expect(rememberedLink('lib/1/8')).toBeNull()
    expect(rememberedLink('lib/1/7', Date.parse('2030-01-01T00:00:01Z'))).toBeNull()
    forgetLink('lib/1/7', 'another-token')
    expect(rememberedLink('lib/1/7')).toEqual(link)
    forgetLink('lib/1/7', TOKEN)
    expect(rememberedLink('lib/1/7')).toBeNull()
  })
})
