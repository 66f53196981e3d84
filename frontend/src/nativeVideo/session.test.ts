import { describe, expect, it, vi } from 'vitest'
import type { DesktopPlayerMode } from '../api/settings'
import type { NativeOpenRequest } from '../shell/nativeVideo'
import { snapshot } from '../testing/nativeVideo'
import type { NativeVideoCapabilities } from './records'
import {
  BROWSER_CAPABILITIES,
  BROWSER_NOTE,
  NATIVE_PLAYER_NOTE,
  NativeVideoSession,
  playerNote,
  SAFE_MODE_NOTE,
  type NativeVideoBridge,
  type PagePlayerPlace,
} from './session'

const START: NativeVideoCapabilities = { ...BROWSER_CAPABILITIES, desktop_shell: true }

// The window's commands as the session uses them, with its events handed to the test.
function fakeBridge(record: NativeVideoCapabilities = START) {
  const handlers = new Map<string, ((payload: unknown) => void)[]>()
  let generation = 0
  const bridge = {
    nativeVideoCapabilities: vi.fn(async () => record),
    nativeVideoSetDesktopPlayerMode: vi.fn(async (mode: DesktopPlayerMode) => {
      record = { ...record, desktop_player_mode: mode }
      return record
    }),
    nativeVideoOpen: vi.fn(async (request: NativeOpenRequest) =>
      snapshot(++generation, 'web_fallback', Math.max(0, request.resumePosition), request.itemId),
    ),
    nativeVideoShowImage: vi.fn(async (itemId: number) => snapshot(++generation, 'react_image', 0, itemId)),
    listen: vi.fn((event: string, handler: (payload: unknown) => void) => {
      handlers.set(event, [...(handlers.get(event) ?? []), handler])
      return () => handlers.set(event, (handlers.get(event) ?? []).filter((entry) => entry !== handler))
    }),
  }
  const emit = (event: string, payload: unknown) => {
    for (const handler of handlers.get(event) ?? []) handler(payload)
  }
  const subscribed = () => Object.fromEntries([...handlers].map(([event, list]) => [event, list.length]))
  return { bridge, emit, subscribed }
}

function session(record?: NativeVideoCapabilities) {
  const fake = fakeBridge(record)
  const native = new NativeVideoSession(fake.bridge as unknown as NativeVideoBridge)
  const places: PagePlayerPlace[] = []
  const notes: string[] = []
  native.onPlace((place) => places.push(place))
  native.setNotify((text) => notes.push(text))
  return { ...fake, native, places, notes }
}

describe('the note under the desktop player choice', () => {
  it.each<[string, NativeVideoCapabilities, string | null]>([
    ['a browser', BROWSER_CAPABILITIES, BROWSER_NOTE],
    ['a browser, whatever the record says of the mode', { ...BROWSER_CAPABILITIES, desktop_player_mode: 'native' }, BROWSER_NOTE],
    ['the window with the page player', START, null],
    ['the window, native, the renderer unavailable in safe mode', { ...START, desktop_player_mode: 'native' }, SAFE_MODE_NOTE],
    [
      'the window, native with interpolation, safe mode alone',
      { ...START, native_renderer_available: true, desktop_player_mode: 'native_svp' },
      SAFE_MODE_NOTE,
    ],
    ['the window, native, no renderer though safe mode is off', { ...START, safe_mode: false, desktop_player_mode: 'native' }, SAFE_MODE_NOTE],
    [
      'the window with the native path open',
      { ...START, native_renderer_available: true, safe_mode: false, desktop_player_mode: 'native' },
      NATIVE_PLAYER_NOTE,
    ],
    ['the window, the path open but the page player chosen', { ...START, native_renderer_available: true, safe_mode: false }, null],
  ])('in %s', (_case, record, note) => {
    expect(playerNote(record)).toBe(note)
  })
})

describe('the native video session', () => {
  it('in a browser sends nothing and takes no native renderer and the page player', async () => {
    const native = new NativeVideoSession(null)
    expect(native.start()).toBeUndefined()
    native.bringStoredChoice(async () => 'native')
    await native.setMode('native')
    native.imageShown(3)
    expect(native.capabilities()).toEqual({
      desktop_shell: false,
      native_renderer_available: false,
      safe_mode: true,
      desktop_player_mode: 'react',
    })
    expect(native.usesWindow()).toBe(false)
  })

  it('asks the record once and subscribes to each event once, however often it starts', async () => {
    const { native, bridge, subscribed } = session()
    const stop = native.start()
    expect(native.start()).toBeUndefined()
    await vi.waitFor(() => expect(native.capabilities()).toEqual(START))
    expect(bridge.nativeVideoCapabilities).toHaveBeenCalledTimes(1)
    expect(subscribed()).toEqual({
      'native-video-snapshot': 1,
      'native-video-runtime-error': 1,
      'native-video-runtime-exited': 1,
      'native-video-event': 1,
    })
    stop?.()
    expect(subscribed()).toEqual({
      'native-video-snapshot': 0,
      'native-video-runtime-error': 0,
      'native-video-runtime-exited': 0,
      'native-video-event': 0,
    })
  })

  it('brings the stored choice once and keeps the record the window answers, in the order asked', async () => {
    const { native, bridge } = session()
    native.start()
    native.bringStoredChoice(async () => 'native')
    native.bringStoredChoice(async () => 'native_svp')
    await vi.waitFor(() => expect(native.capabilities().desktop_player_mode).toBe('native'))
    expect(bridge.nativeVideoSetDesktopPlayerMode.mock.calls).toEqual([['native']])
    expect(native.usesWindow()).toBe(true)
    await native.setMode('react')
    expect(native.capabilities()).toEqual(START)
    expect(native.usesWindow()).toBe(false)
  })

  it('tells the window of an image only after a video it opened, once', async () => {
    const { native, bridge } = session()
    native.imageShown(1)
    await native.open({ itemId: 7, path: '/videos/clip.mp4', resumePosition: 0 })
    expect(native.currentGeneration()).toBe(1)
    native.imageShown(8)
    native.imageShown(9)
    await vi.waitFor(() => expect(native.currentGeneration()).toBe(2))
    expect(bridge.nativeVideoShowImage.mock.calls).toEqual([[8]])
  })

  it('shows a failed image show with the native player prefix', async () => {
    const { native, bridge, notes } = session()
    bridge.nativeVideoShowImage.mockRejectedValueOnce(new Error('native video transition poisoned'))
    await native.open({ itemId: 7, path: '/videos/clip.mp4', resumePosition: 0 })
    native.imageShown(8)
    await vi.waitFor(() => expect(notes).toEqual(['Native player: native video transition poisoned']))
  })

  it('puts the page player where a web fallback of the current selection says, and nowhere for other snapshots', async () => {
    const { native, emit, places } = session()
    native.start()
    await native.open({ itemId: 7, path: '/videos/clip.mp4', resumePosition: 12 })
    await native.open({ itemId: 7, path: '/videos/clip.mp4', resumePosition: 12 })
    // generation 2 is current
    emit('native-video-snapshot', snapshot(1, 'web_fallback', 40))
    emit('native-video-snapshot', snapshot(2, 'preparing_native', 12))
    emit('native-video-snapshot', snapshot(2, 'native_video', 13))
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    emit('native-video-snapshot', { generation: 2, presentation: 'web_fallback' })
    expect(warn).toHaveBeenCalledWith('[NativeVideo] The program sent an unreadable native video snapshot')
    expect(places).toEqual([])
    emit('native-video-snapshot', snapshot(2, 'web_fallback', 33.5))
    expect(places).toEqual([{ generation: 2, position: 33.5 }])
    expect(native.currentGeneration()).toBe(2)
    // A newer selection than the page knows of is kept, not acted on.
    emit('native-video-snapshot', snapshot(3, 'web_fallback', 5))
    expect(places).toEqual([{ generation: 2, position: 33.5 }])
    expect(native.currentGeneration()).toBe(3)
  })

  it('lets the page player take over from the snapshot sent before the player process exited', async () => {
    const { native, emit, places } = session()
    native.start()
    await native.open({ itemId: 7, path: '/videos/clip.mp4', resumePosition: 12 })
    // The open's own answer is no takeover: the page player already starts there.
    emit('native-video-runtime-exited', false)
    expect(places).toEqual([])
    emit('native-video-snapshot', snapshot(1, 'web_fallback', 21))
    emit('native-video-runtime-exited', false)
    // The same snapshot is acted on once.
    expect(places).toEqual([{ generation: 1, position: 21 }])
  })

  it('takes the snapshots of a new selection sent before the open answered as newer than the answer', async () => {
    const { native, emit, bridge } = session()
    native.start()
    let release: () => void = () => {}
    bridge.nativeVideoOpen.mockImplementationOnce(async (request: NativeOpenRequest) => {
      await new Promise<void>((resolve) => (release = resolve))
      return snapshot(1, 'preparing_native', 0, request.itemId)
    })
    const opening = native.open({ itemId: 7, path: '/videos/clip.mp4', resumePosition: 0 })
    await vi.waitFor(() => expect(bridge.nativeVideoOpen).toHaveBeenCalledTimes(1))
    emit('native-video-snapshot', snapshot(1, 'web_fallback', 2.5))
    release()
    expect(await opening).toEqual(snapshot(1, 'web_fallback', 2.5))
    expect(native.presentationOf(1)).toBe('web_fallback')
  })

  it('follows the presentation of the current selection only', async () => {
    const { native, emit, bridge } = session()
    native.start()
    bridge.nativeVideoOpen.mockResolvedValueOnce(snapshot(5, 'preparing_native', 0))
    const changes = vi.fn()
    native.onPresentation(changes)
    await native.open({ itemId: 7, path: '/videos/clip.mp4', resumePosition: 0 })
    expect(native.presentationOf(5)).toBe('preparing_native')
    expect(native.presentationOf(4)).toBeNull()
    emit('native-video-snapshot', snapshot(5, 'preparing_native', 0.5))
    expect(changes).toHaveBeenCalledTimes(1)
    emit('native-video-snapshot', snapshot(5, 'native_video', 0.6))
    expect(native.presentationOf(5)).toBe('native_video')
    expect(changes).toHaveBeenCalledTimes(2)
    emit('native-video-snapshot', snapshot(6, 'react_image', 0))
    expect(native.presentationOf(5)).toBeNull()
  })

  it('shows each runtime error as a toast with the native player prefix', () => {
    const { native, emit, notes } = session()
    native.start()
    emit('native-video-runtime-error', 'DMA-BUF import timed out: timed out waiting on channel')
    emit('native-video-runtime-error', 'a "quoted"\nline')
    expect(notes).toEqual(['Native player: DMA-BUF import timed out: timed out waiting on channel', 'Native player: a "quoted"\nline'])
  })
})
