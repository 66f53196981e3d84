import { describe, expect, it } from 'vitest'
import { castEnded, parseCastStatus, remoteState, showsCast, type CastStatusEvent } from './cast'

const DEVICE = { device_type: 'chromecast', host: '192.168.1.40', id: 'chromecast-x', name: 'Living room' }
const MEDIA = {
  duration: 120.5,
  image_id: 7,
  media_url: 'http://192.168.1.20:8790/api/cast-media/m/file/media.mp4',
  position: 3,
  svp_stream_id: null,
  transcode_stream_id: null,
}

function event(fields: Partial<CastStatusEvent>): CastStatusEvent {
  return { status: 'casting', active_device: DEVICE, current_media: MEDIA, addon_running: true, ...fields }
}

const active = (fields: Record<string, unknown>) => ({
  kind: 'active',
  paused: false,
  deviceId: 'chromecast-x',
  deviceName: 'Living room',
  imageId: 7,
  mediaUrl: MEDIA.media_url,
  position: 3,
  duration: 120.5,
  liveError: null,
  ...fields,
})

describe("the remote's state", () => {
  it.each([
    ['no event yet', null, { kind: 'idle' }],
    ['idle', event({ status: 'idle', active_device: null, current_media: null }), { kind: 'idle' }],
    ['casting, not asked yet', event({}), active({})],
    ['casting, the receiver playing at 12', event({ live: { status: 'playing', position: 12 } }), active({ position: 12 })],
    ['paused by the session', event({ status: 'paused' }), active({ paused: true })],
    ['paused by the receiver first', event({ live: { status: 'paused', position: 12 } }), active({ paused: true, position: 12 })],
    ['buffering keeps the session word', event({ status: 'paused', live: { status: 'buffering' } }), active({ paused: true })],
    ['the add-on stopped', event({ addon_running: false }), { kind: 'addon_stopped' }],
    ['the add-on stopped while idle', event({ status: 'idle', active_device: null, current_media: null, addon_running: false }), { kind: 'addon_stopped' }],
    [
      'the receiver could not be asked',
      event({ live_status_error: 'Failed to query live status from addon' }),
      active({ liveError: 'Failed to query live status from addon' }),
    ],
    ['a live answer that is a list', event({ live: [1, 2] }), active({})],
    ['no duration', event({ current_media: { ...MEDIA, duration: null, position: null } }), active({ duration: null, position: null })],
    ['a device without a name', event({ active_device: { ...DEVICE, name: '' } }), active({ deviceName: 'chromecast-x' })],
  ] as const)('%s', (_case, status, expected) => {
    expect(remoteState(status as CastStatusEvent | null)).toEqual(expected)
  })

  it.each([
    // [case, seen running, next event, ends]
    ['seen running, now idle', true, event({ status: 'idle', active_device: null, current_media: null }), true],
    ['not seen yet, idle (the stream behind the play)', false, event({ status: 'idle', active_device: null, current_media: null }), false],
    ['seen running, still casting', true, event({}), false],
    ['seen running, the add-on stopped', true, event({ addon_running: false }), false],
  ] as const)('%s: ends %s', (_case, seen, next, expected) => {
    expect(castEnded(seen, remoteState(next))).toBe(expected)
  })

  it.each([
    ['this cast', event({}), MEDIA.media_url, true],
    ['another cast, replaced since', event({ current_media: { ...MEDIA, media_url: 'http://h/api/cast-media/old/file/a.mp4' } }), MEDIA.media_url, false],
    ['idle', event({ status: 'idle', active_device: null, current_media: null }), MEDIA.media_url, false],
  ] as const)('shows %s running: %s', (_case, status, mediaUrl, expected) => {
    expect(showsCast(remoteState(status), mediaUrl)).toBe(expected)
  })

  it('reads status messages, and drops what is not one', () => {
    expect(parseCastStatus(JSON.stringify(event({})))).toEqual(event({}))
    expect(parseCastStatus('{"status":"idle"}')).toBeNull()
    expect(parseCastStatus(':')).toBeNull()
  })
})
