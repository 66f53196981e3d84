import { act, renderHook } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import * as shell from './index'
import { SVP_RETRY_DELAY_MS, SVP_TRIES } from './commands'
import {
  directFileMediaKey,
  libraryMediaKey,
  RESOLUTION_FAILED_PREFIX,
  RESOLUTIONS,
  resolutionBounds,
  SVP_REPORT_AGAIN_MS,
  SVP_WAITING_NOTE,
  useSvpHostNote,
  useSvpVideoHost,
  type ResolutionName,
  type SvpMedia,
} from './svpHost'

// The page's host ids, with the random source held at zeros.
const HOST = `quillmarsh-svp-host-${'0'.repeat(32)}`
const NOT_REGISTERED = 'Native SVP video host is not registered; matching WebKit runtime is required'
const NO_GEOMETRY = 'Native video geometry is not ready; matching scaler runtime is required'

interface Sent {
  cmd: string
  args: Record<string, unknown>
}

// The window's side: every command the page sends, answered by `answer` (a thrown text is the command's error).
let sent: Sent[] = []
let epoch = 0
let answer: (cmd: string, args: Record<string, unknown>) => unknown

function installWindow() {
  sent = []
  epoch = 0
  answer = (cmd) => {
    if (cmd === 'acquire_svp_video_host_epoch') return ++epoch
    if (cmd === 'configure_local_video_resolution' || cmd === 'verify_local_video_resolution') return true
    return null
  }
  window.webkit = {
    messageHandlers: {
      quillmarsh: {
        postMessage: async (message: string) => {
          const { cmd, args } = JSON.parse(message) as Sent
          sent.push({ cmd, args })
          try {
            return JSON.stringify({ ok: true, value: answer(cmd, args) })
          } catch (error) {
            return JSON.stringify({ ok: false, error: (error as Error).message })
          }
        },
      },
    },
  }
  shell.installEventDispatcher(window)
}

const updates = () => sent.filter((entry) => entry.cmd === 'update_svp_manager_playback').map((entry) => entry.args.update as Record<string, unknown>)
const commands = () => sent.map((entry) => entry.cmd)

// A video element as the web view shows it: its size, length and pause state set by the test.
function videoElement(state: { duration?: number; width?: number; height?: number; paused?: boolean } = {}) {
  const element = document.createElement('video')
  const value = { duration: 12.5, width: 1920, height: 1080, paused: false, readyState: 0, ...state }
  Object.defineProperty(element, 'duration', { get: () => value.duration })
  Object.defineProperty(element, 'videoWidth', { get: () => value.width })
  Object.defineProperty(element, 'videoHeight', { get: () => value.height })
  Object.defineProperty(element, 'paused', { get: () => value.paused })
  Object.defineProperty(element, 'readyState', { get: () => value.readyState })
  element.pause = vi.fn(() => {
    value.paused = true
  })
  element.play = vi.fn(async () => {
    value.paused = false
  })
  return { element, value }
}

const ITEM_A: SvpMedia = { path: '/library/a.mp4', mediaKey: 'library:lib-1:3:41' }
const ITEM_B: SvpMedia = { path: '/library/b.mp4', mediaKey: 'library:lib-1:3:42' }

function renderHost(media: SvpMedia | null, element: HTMLVideoElement, frameRate = vi.fn(async () => 23.976)) {
  const notify = vi.fn()
  const player = { current: element }
  const hook = renderHook(({ media }: { media: SvpMedia | null }) => useSvpVideoHost(shell, media, player, { frameRate, notify }), {
    initialProps: { media },
  })
  return { hook, notify, frameRate }
}

// Lets the queued commands and their answers run.
const settle = () => act(() => vi.advanceTimersByTimeAsync(0))

const dispatch = (event: string, payload: unknown) => act(() => window.__QUILLMARSH_SHELL__!.dispatch(event, payload))

beforeEach(() => {
  vi.useFakeTimers()
  installWindow()
  vi.spyOn(crypto, 'getRandomValues').mockImplementation(<T extends ArrayBufferView>(array: T) => array)
})

afterEach(() => {
  delete window.webkit
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('the host lease', () => {
  it.each([
    ['the epoch the program answers, under a new host id', 4, { hostEpoch: 4 }],
    ['an answer that is no epoch is refused', { hostId: 'x', hostEpoch: 1 }, 'The program sent an unreadable video host epoch'],
    ['epoch 0 is refused', 0, 'The program sent an unreadable video host epoch'],
  ])('%s', async (_what, answered, expected) => {
    answer = () => answered
    const lease = shell.acquireSvpVideoHostEpoch()
    if (typeof expected === 'string') await expect(lease).rejects.toThrow(expected)
    else await expect(lease).resolves.toEqual({ hostId: HOST, ...expected })
  })

  it('names each lease anew', () => {
    vi.mocked(crypto.getRandomValues).mockRestore()
    const first = shell.newSvpHostId()
    expect(first).toMatch(/^quillmarsh-svp-host-[0-9a-f]{32}$/)
    expect(shell.newSvpHostId()).not.toBe(first)
  })
})

describe('the media key', () => {
  it.each([
    ['a library item: its library, folder and id', libraryMediaKey({ library_id: 'lib-1', directory_id: 3, id: 41 }), 'library:lib-1:3:41'],
    ['another library holds another item of the same id', libraryMediaKey({ library_id: 'lib-2', directory_id: 3, id: 41 }), 'library:lib-2:3:41'],
    ['a direct file: its token', directFileMediaKey('tok-9'), 'tok-9'],
  ])('%s', (_what, key, expected) => expect(key).toBe(expected))
})

describe('the video host', () => {
  it('takes a lease per item and leaves the old one with one report that it plays nothing', async () => {
    const { element } = videoElement()
    const { hook } = renderHost(ITEM_A, element)
    await settle()
    expect(hook.result.current.hostId).toBe(HOST)
    element.dispatchEvent(new Event('loadedmetadata'))
    await settle()
    hook.rerender({ media: ITEM_B })
    await settle()
    element.dispatchEvent(new Event('play'))
    await settle()
    expect(commands().filter((cmd) => cmd === 'acquire_svp_video_host_epoch')).toHaveLength(2)
    expect(updates().map(({ hostEpoch, hostRevision, enabled, mediaKey }) => ({ hostEpoch, hostRevision, enabled, mediaKey }))).toEqual([
      { hostEpoch: 1, hostRevision: 1, enabled: true, mediaKey: ITEM_A.mediaKey },
      { hostEpoch: 1, hostRevision: 2, enabled: false, mediaKey: undefined },
      { hostEpoch: 2, hostRevision: 1, enabled: true, mediaKey: ITEM_B.mediaKey },
    ])
    // The leaving report names only the lease.
    expect(Object.keys(updates()[1]).sort()).toEqual(['enabled', 'hostEpoch', 'hostId', 'hostRevision'])
    hook.unmount()
    await settle()
    expect(updates().at(-1)).toEqual({ hostId: HOST, hostEpoch: 2, hostRevision: 2, enabled: false })
  })

  it('reports on each playback event with the host revision rising by one, and asks the frame rate once', async () => {
    const { element, value } = videoElement()
    const { frameRate } = renderHost(ITEM_A, element)
    await settle()
    for (const type of ['loadedmetadata', 'play', 'pause', 'seeked', 'ended', 'timeupdate']) {
      if (type === 'pause') value.paused = true
      element.dispatchEvent(new Event(type))
      await settle()
    }
    expect(updates().map((update) => update.hostRevision)).toEqual([1, 2, 3, 4, 5])
    expect(updates()[0]).toEqual({
      hostId: HOST,
      hostEpoch: 1,
      hostRevision: 1,
      enabled: true,
      path: '/library/a.mp4',
      mediaKey: ITEM_A.mediaKey,
      fps: 23.976,
      duration: 12.5,
      width: 1920,
      height: 1080,
      paused: false,
    })
    expect(updates().map((update) => update.paused)).toEqual([false, false, true, true, true])
    expect(frameRate).toHaveBeenCalledTimes(1)
    expect(frameRate).toHaveBeenCalledWith('/library/a.mp4')
  })

  it.each([
    // [what, element state, frame rate, fields expected]
    ['no length yet (Infinity) and no size: left out', { duration: Infinity, width: 0, height: 0 }, 30, { duration: undefined, width: undefined, height: undefined, fps: 30 }],
    ['an unknown frame rate is left out', {}, null, { fps: undefined, duration: 12.5 }],
  ])('a report: %s', async (_what, state, rate, expected) => {
    const { element } = videoElement(state)
    renderHost(ITEM_A, element, vi.fn(async () => rate))
    await settle()
    element.dispatchEvent(new Event('loadedmetadata'))
    await settle()
    expect(updates()[0]).toMatchObject(Object.fromEntries(Object.entries(expected).filter(([, v]) => v !== undefined)))
    for (const [key, v] of Object.entries(expected)) if (v === undefined) expect(updates()[0]).not.toHaveProperty(key)
  })

  it.each([
    // [what, event, payload (the lease is epoch 1), effect]
    ['a pause of the lease and item pauses', 'svp-manager-set-paused', { paused: true }, 'paused'],
    ['a play of the lease and item plays', 'svp-manager-set-paused', { paused: false }, 'played'],
    ['a pause of another host is dropped', 'svp-manager-set-paused', { paused: true, hostId: 'quillmarsh-svp-host-other' }, 'nothing'],
    ['a pause of an old epoch is dropped', 'svp-manager-set-paused', { paused: true, hostEpoch: 0 }, 'nothing'],
    ['a pause of another item is dropped', 'svp-manager-set-paused', { paused: true, mediaKey: ITEM_B.mediaKey }, 'nothing'],
    ['a pause without a media key is dropped', 'svp-manager-set-paused', { paused: true, mediaKey: null }, 'nothing'],
    ['the filter on shows its graph', 'svp-manager-filter-changed', { enabled: true, scriptPath: '/m.vpy', graphRevision: 3 }, 'graph 3'],
    ['the filter of another host shows nothing', 'svp-manager-filter-changed', { enabled: true, graphRevision: 3, hostId: null, hostEpoch: null }, 'nothing'],
    ['the filter of another item shows nothing', 'svp-manager-filter-changed', { enabled: true, graphRevision: 3, mediaKey: 'k' }, 'nothing'],
  ])('%s', async (_what, event, fields, effect) => {
    const { element } = videoElement({ paused: effect === 'played' })
    const { hook } = renderHost(ITEM_A, element)
    await settle()
    const payload = { hostId: HOST, hostEpoch: 1, hostRevision: 1, mediaKey: ITEM_A.mediaKey, ...fields }
    await dispatch(event, payload)
    await settle()
    expect(element.pause).toHaveBeenCalledTimes(effect === 'paused' ? 1 : 0)
    expect(element.play).toHaveBeenCalledTimes(effect === 'played' ? 1 : 0)
    expect(hook.result.current.graphRevision).toBe(effect.startsWith('graph') ? 3 : null)
  })

  it('removes the badge when the filter goes off', async () => {
    const { element } = videoElement()
    const { hook } = renderHost(ITEM_A, element)
    await settle()
    const lease = { hostId: HOST, hostEpoch: 1, hostRevision: 1, mediaKey: ITEM_A.mediaKey }
    await dispatch('svp-manager-filter-changed', { ...lease, enabled: true, scriptPath: '/m.vpy', graphRevision: 1 })
    expect(hook.result.current.graphRevision).toBe(1)
    await dispatch('svp-manager-filter-changed', { ...lease, enabled: false, scriptPath: null, graphRevision: null })
    expect(hook.result.current.graphRevision).toBe(null)
  })

  it('while the host is not registered, reports again every 2 s and the info panel says it waits', async () => {
    let registered = false
    answer = (cmd) => {
      if (cmd === 'acquire_svp_video_host_epoch') return 1
      if (!registered) throw new Error(NOT_REGISTERED)
      return null
    }
    const { element } = videoElement()
    const { hook } = renderHost(ITEM_A, element)
    const note = renderHook(() => useSvpHostNote(ITEM_A.mediaKey))
    const otherNote = renderHook(() => useSvpHostNote(ITEM_B.mediaKey))
    await settle()
    element.dispatchEvent(new Event('loadedmetadata'))
    // The wrapper's tries, 250 ms apart, all with the same record.
    await act(() => vi.advanceTimersByTimeAsync(SVP_RETRY_DELAY_MS * (SVP_TRIES - 1)))
    expect(updates().map((update) => update.hostRevision)).toEqual(Array(SVP_TRIES).fill(1))
    expect(hook.result.current.waiting).toBe(true)
    expect(note.result.current).toBe(SVP_WAITING_NOTE)
    expect(otherNote.result.current).toBe(null)
    // The next report, 2 s later, with the next revision.
    await act(() => vi.advanceTimersByTimeAsync(SVP_REPORT_AGAIN_MS - 1))
    expect(updates()).toHaveLength(SVP_TRIES)
    registered = true
    await act(() => vi.advanceTimersByTimeAsync(1))
    expect(updates().map((update) => update.hostRevision)).toEqual([...Array(SVP_TRIES).fill(1), 2])
    expect(hook.result.current.waiting).toBe(false)
    expect(note.result.current).toBe(null)
    expect(vi.getTimerCount()).toBe(0)
  })

  it('another report error is neither retried nor reported again', async () => {
    answer = (cmd) => {
      if (cmd === 'acquire_svp_video_host_epoch') return 1
      throw new Error('invalid video host ID')
    }
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const { element } = videoElement()
    const { hook } = renderHost(ITEM_A, element)
    await settle()
    element.dispatchEvent(new Event('loadedmetadata'))
    await settle()
    expect(updates()).toHaveLength(1)
    expect(hook.result.current.waiting).toBe(false)
    expect(vi.getTimerCount()).toBe(0)
    expect(warn).toHaveBeenCalledWith('[SvpHost] playback report failed: invalid video host ID')
    warn.mockRestore()
  })

  it('leaving stops the reports again', async () => {
    answer = (cmd) => {
      if (cmd === 'acquire_svp_video_host_epoch') return 1
      const update = (sent.at(-1)!.args.update ?? {}) as Record<string, unknown>
      if (update.enabled === true) throw new Error(NOT_REGISTERED)
      return null
    }
    const { element } = videoElement()
    const { hook } = renderHost(ITEM_A, element)
    await settle()
    element.dispatchEvent(new Event('loadedmetadata'))
    await act(() => vi.advanceTimersByTimeAsync(SVP_RETRY_DELAY_MS * (SVP_TRIES - 1)))
    expect(vi.getTimerCount()).toBe(1)
    hook.unmount()
    await settle()
    expect(vi.getTimerCount()).toBe(0)
    expect(updates().at(-1)).toEqual({ hostId: HOST, hostEpoch: 1, hostRevision: 2, enabled: false })
  })
})

describe('the resolution', () => {
  it.each([
    ['original', null],
    ['1440p', { maxWidth: 2560, maxHeight: 1440 }],
    ['1080p', { maxWidth: 1920, maxHeight: 1080 }],
    ['1080p_enhanced', { maxWidth: 1920, maxHeight: 1080 }],
    ['720p', { maxWidth: 1280, maxHeight: 720 }],
    ['480p', { maxWidth: 854, maxHeight: 480 }],
  ])('"%s" is configured, verified, then reported with its revision', async (name, bounds) => {
    expect(resolutionBounds(name)).toEqual(bounds)
    const { element } = videoElement()
    const { hook } = renderHost(ITEM_A, element)
    await settle()
    await act(async () => hook.result.current.chooseResolution(name as ResolutionName))
    await settle()
    const contract = { hostId: HOST, hostEpoch: 1, hostRevision: 1, bounds }
    expect(sent.filter((entry) => entry.cmd !== 'acquire_svp_video_host_epoch')).toEqual([
      { cmd: 'configure_local_video_resolution', args: { update: contract } },
      { cmd: 'verify_local_video_resolution', args: { update: contract } },
      expect.objectContaining({ cmd: 'update_svp_manager_playback' }),
    ])
    expect(updates()[0]).toMatchObject({ hostRevision: 1, resizeRevision: 1, enabled: true })
    expect(hook.result.current.resolution).toBe(name)
    // Later reports carry it; the next choice takes the next revision.
    element.dispatchEvent(new Event('pause'))
    await settle()
    expect(updates()[1]).toMatchObject({ hostRevision: 2, resizeRevision: 1 })
    await act(async () => hook.result.current.chooseResolution('480p'))
    await settle()
    expect(updates()[2]).toMatchObject({ hostRevision: 3, resizeRevision: 2 })
  })

  it('the menu holds the choices in order, with their labels', () => {
    expect(RESOLUTIONS.map((entry) => entry.label)).toEqual(['Original', '1440p', '1080p', '1080p enhanced', '720p', '480p'])
    expect(() => resolutionBounds('2160p')).toThrow('Unknown video resolution: 2160p')
  })

  it.each([
    // [what, answers of configure, answers of verify, message]
    ['the program refuses the contract', ['!invalid video resolution contract'], [], 'invalid video resolution contract'],
    ['the program does not take it', [false], [], 'The video host did not take the resolution'],
    ['the geometry never agrees', [true], Array(SVP_TRIES).fill(`!${NO_GEOMETRY}`), NO_GEOMETRY],
  ])('falls back to "Original" when %s', async (_what, configureAnswers, verifyAnswers, message) => {
    const answers: Record<string, unknown[]> = {
      configure_local_video_resolution: [...configureAnswers],
      verify_local_video_resolution: [...verifyAnswers],
    }
    answer = (cmd) => {
      if (cmd === 'acquire_svp_video_host_epoch') return 1
      const next = answers[cmd]?.shift()
      if (typeof next === 'string' && next.startsWith('!')) throw new Error(next.slice(1))
      return next ?? null
    }
    const { element } = videoElement()
    const { hook, notify } = renderHost(ITEM_A, element)
    await settle()
    let done: Promise<void> = Promise.resolve()
    act(() => {
      done = Promise.resolve(hook.result.current.chooseResolution('720p'))
    })
    expect(hook.result.current.resolution).toBe('720p')
    await act(async () => {
      await vi.advanceTimersByTimeAsync(SVP_RETRY_DELAY_MS * SVP_TRIES)
      await done
    })
    expect(hook.result.current.resolution).toBe('original')
    expect(notify).toHaveBeenCalledWith(RESOLUTION_FAILED_PREFIX + message)
    // The original size is asked for anew; this program takes nothing more, so reports name no resolution.
    expect(sent.filter((entry) => entry.cmd === 'configure_local_video_resolution').at(-1)).toEqual({
      cmd: 'configure_local_video_resolution',
      args: { update: { hostId: HOST, hostEpoch: 1, hostRevision: 2, bounds: null } },
    })
    expect(commands().filter((cmd) => cmd === 'verify_local_video_resolution')).toHaveLength(verifyAnswers.length)
    element.dispatchEvent(new Event('pause'))
    await settle()
    expect(updates().at(-1)).not.toHaveProperty('resizeRevision')
  })

  it('after a refused size the original size is agreed again, and later reports name it', async () => {
    const verifies: unknown[] = Array(SVP_TRIES).fill(`!${NO_GEOMETRY}`)
    answer = (cmd, args) => {
      if (cmd === 'acquire_svp_video_host_epoch') return 1
      if (cmd === 'configure_local_video_resolution') return true
      if (cmd === 'verify_local_video_resolution') {
        const bounds = (args as { update: { bounds: unknown } }).update.bounds
        if (bounds === null) return true
        const next = verifies.shift()
        if (typeof next === 'string') throw new Error(next.slice(1))
        return next
      }
      return null
    }
    const { element } = videoElement()
    const { hook, notify } = renderHost(ITEM_A, element)
    await settle()
    let done: Promise<void> = Promise.resolve()
    act(() => {
      done = Promise.resolve(hook.result.current.chooseResolution('480p'))
    })
    await act(async () => {
      await vi.advanceTimersByTimeAsync(SVP_RETRY_DELAY_MS * SVP_TRIES)
      await done
    })
    await settle()
    expect(notify).toHaveBeenCalledWith(RESOLUTION_FAILED_PREFIX + NO_GEOMETRY)
    expect(hook.result.current.resolution).toBe('original')
    expect(updates().at(-1)).toMatchObject({ enabled: true, resizeRevision: 2 })
    element.dispatchEvent(new Event('pause'))
    await settle()
    expect(updates().at(-1)).toMatchObject({ resizeRevision: 2 })
  })

  it('a geometry that follows the first frame is waited for', async () => {
    const verifies = [`!${NO_GEOMETRY}`, `!${NO_GEOMETRY}`, true]
    answer = (cmd) => {
      if (cmd === 'acquire_svp_video_host_epoch') return 1
      if (cmd === 'verify_local_video_resolution') {
        const next = verifies.shift()
        if (typeof next === 'string') throw new Error(next.slice(1))
        return next
      }
      return cmd === 'configure_local_video_resolution' ? true : null
    }
    const { element } = videoElement()
    const { hook, notify } = renderHost(ITEM_A, element)
    await settle()
    act(() => hook.result.current.chooseResolution('1080p'))
    await act(() => vi.advanceTimersByTimeAsync(SVP_RETRY_DELAY_MS * 2))
    expect(hook.result.current.resolution).toBe('1080p')
    expect(notify).not.toHaveBeenCalled()
    expect(updates().at(-1)).toMatchObject({ resizeRevision: 1 })
  })
})
