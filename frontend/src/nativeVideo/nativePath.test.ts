import { describe, expect, it } from 'vitest'
import {
  leaveNative,
  nativeEventAction,
  reportSteps,
  viewportRequest,
  type AreaRect,
  type NativeClock,
  type NativePageAction,
  type ReportStep,
} from './nativePath'

describe('the rectangle of the video area', () => {
  it.each<[string, AreaRect, [number, number, number, number]]>([
    ['whole pixels', { left: 200, top: 150, width: 640, height: 360 }, [200, 150, 640, 360]],
    ['halves round up', { left: 56.5, top: 92.5, width: 1263.5, height: 710.5 }, [57, 93, 1264, 711]],
    ['fractions below a half round down', { left: 56.49, top: 92.2, width: 1263.4, height: 710.01 }, [56, 92, 1263, 710]],
    ['partly above and left of the view', { left: -20.6, top: -5.2, width: 300, height: 200 }, [-21, -5, 300, 200]],
    ['a collapsed area, never -0', { left: -0.2, top: -0.4, width: 0, height: 0.3 }, [0, 0, 0, 0]],
    ['numbers that are not finite are 0', { left: Number.NaN, top: Infinity, width: 10, height: 10 }, [0, 0, 10, 10]],
  ])('%s', (_name, rect, [x, y, width, height]) => {
    const request = viewportRequest(rect)
    expect(request).toEqual({ x, y, width, height, visible: true })
  })
})

const G = 12

const event = (type: string, fields: Record<string, unknown> = {}) => ({ type, generation: G, ...fields })

const playbackState = (fields: Record<string, unknown> = {}) =>
  event('playback_state', {
    position: 65.4,
    duration: 3725,
    paused: false,
    volume: 1,
    muted: false,
    speed: 1,
    selected_audio_track: null,
    selected_subtitle_track: null,
    subtitle_delay: 0,
    interpolation_engine: 'off',
    interpolation_preset: null,
    interpolation_target_fps: 60,
    ...fields,
  })

describe('what each player event asks of the lightbox', () => {
  const rows: [string, unknown, NativePageAction | null][] = [
    ['close_requested', event('close_requested'), { kind: 'close' }],
    ['navigate_previous', event('navigate_previous'), { kind: 'previous' }],
    ['navigate_next', event('navigate_next'), { kind: 'next' }],
    ['playback_ended', event('playback_ended', { position: 8 }), { kind: 'ended', position: 8 }],
    ['playback_ended without a position', event('playback_ended', { position: null }), { kind: 'ended', position: null }],
    [
      'playback_state',
      playbackState({ paused: true, speed: 1.5 }),
      { kind: 'playback', position: 65.4, duration: 3725, paused: true, speed: 1.5 },
    ],
    [
      'playback_state before the length is known',
      playbackState({ position: -0.02, duration: null }),
      { kind: 'playback', position: 0, duration: 0, paused: false, speed: 1 },
    ],
    ['playback_state without a position', playbackState({ position: null }), null],
    ['fatal_error', event('fatal_error', { message: 'decoder lost' }), { kind: 'fatal', generation: G, message: 'decoder lost' }],
    ['media_opened', event('media_opened', { duration: 8 }), null],
    ['first_frame_ready', event('first_frame_ready'), null],
    ['subtitle_text', event('subtitle_text', { lines: ['hi'] }), null],
    ['hud_visibility_changed', event('hud_visibility_changed', { visible: false }), null],
    ['recoverable_error', event('recoverable_error', { message: 'slow' }), null],
  ]

  it.each(rows)('%s of the video shown', (_name, payload, action) => {
    expect(nativeEventAction(payload, G)).toEqual(action)
  })

  it.each(rows)('%s of an older or a newer selection asks nothing', (_name, payload) => {
    expect(nativeEventAction(payload, G - 1)).toBeNull()
    expect(nativeEventAction(payload, G + 1)).toBeNull()
    expect(nativeEventAction(payload, null)).toBeNull()
  })

  it.each<[string, unknown]>([
    ['a fatal error that names no selection', { type: 'fatal_error', generation: null, message: 'gone' }],
    ['capabilities, which name none', { type: 'capabilities_changed', zero_cpu_copy: false, copy_mode: 'shm' }],
    ['the generation as text', { type: 'close_requested', generation: String(G) }],
    ['no type', { generation: G }],
    ['not an object', 'close_requested'],
    ['null', null],
  ])('%s asks nothing', (_name, payload) => {
    expect(nativeEventAction(payload, G)).toBeNull()
  })
})

describe('leaving a native video', () => {
  function commands() {
    const sent: string[] = []
    return {
      sent,
      commands: {
        setPaused: (paused: boolean) => {
          sent.push(`set_paused ${paused}`)
          return Promise.resolve(null)
        },
        releaseViewport: (generation: number) => {
          sent.push(`release_viewport ${generation}`)
          return Promise.resolve(true)
        },
      },
    }
  }

  it('pauses the player, then releases its window, both at once', () => {
    const { sent, commands: bridge } = commands()
    expect(leaveNative(bridge, G, G, () => {})).toBe(true)
    expect(sent).toEqual(['set_paused true', `release_viewport ${G}`])
  })

  it.each<[string, number | null]>([
    ['another selection is current', G + 1],
    ['no selection is known', null],
  ])('sends nothing when %s', (_name, current) => {
    const { sent, commands: bridge } = commands()
    expect(leaveNative(bridge, G, current, () => {})).toBe(false)
    expect(sent).toEqual([])
  })

  it('hands both failures to the warning, and still sends the release after a failed pause', async () => {
    const warned: unknown[] = []
    const sent: string[] = []
    leaveNative(
      {
        setPaused: () => {
          sent.push('set_paused')
          return Promise.reject(new Error('native video runtime is not running'))
        },
        releaseViewport: () => {
          sent.push('release_viewport')
          return Promise.reject(new Error('native viewport is not attached'))
        },
      },
      G,
      G,
      (error) => warned.push((error as Error).message),
    )
    expect(sent).toEqual(['set_paused', 'release_viewport'])
    await expect.poll(() => warned).toEqual(['native video runtime is not running', 'native viewport is not attached'])
  })
})

describe('the watch history of the player reports', () => {
  const clock = (position: number, paused: boolean, at: number, speed = 1): NativeClock => ({
    position,
    duration: 100,
    paused,
    speed,
    at,
  })
  it.each<[string, NativeClock | null, NativeClock, ReportStep[]]>([
    ['the first report, playing', null, clock(0, false, 0), ['playing']],
    ['the first report, paused', null, clock(0, true, 0), []],
    ['playing on', clock(10, false, 0), clock(11, false, 1000), []],
    ['playing on, a late report', clock(10, false, 0), clock(15, false, 5000), []],
    ['playing at double speed', clock(10, false, 0, 2), clock(14, false, 2000, 2), []],
    ['paused', clock(10, false, 0), clock(10.2, true, 200), ['paused']],
    ['played again', clock(10, true, 0), clock(10, false, 5000), ['playing']],
    ['staying paused', clock(10, true, 0), clock(10, true, 5000), []],
    ['a seek forward while playing', clock(10, false, 0), clock(40, false, 500), ['seeked']],
    ['a seek back while paused', clock(40, true, 0), clock(30, true, 9000), ['seeked']],
    ['a seek and a pause at once', clock(10, false, 0), clock(60, true, 500), ['seeked', 'paused']],
  ])('%s', (_name, previous, next, steps) => {
    expect(reportSteps(previous, next)).toEqual(steps)
  })
})
