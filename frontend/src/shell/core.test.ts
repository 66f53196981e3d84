import { afterEach, describe, expect, it, vi } from 'vitest'
import { convertFileSrc, decodeReply, invoke, invokeGuarded, isRefusal } from './core'
import { installEventDispatcher, listen } from './events'

function installHandler(postMessage: (message: string) => Promise<unknown>) {
  const handler = { postMessage: vi.fn(postMessage) }
  window.webkit = { messageHandlers: { quillmarsh: handler } }
  return handler
}

afterEach(() => {
  delete window.webkit
  delete window.__QUILLMARSH_SHELL__
})

describe('command replies', () => {
  it.each([
    ['{"ok":true,"value":8790}', 8790],
    ['{"ok":true,"value":{"a":[1]}}', { a: [1] }],
    ['{"ok":true,"value":null}', null],
    ['{"ok":true}', null],
    ['{"ok":true,"value":false}', false],
  ])('%s resolves with its value', (reply, value) => {
    expect(decodeReply(reply)).toEqual(value)
  })

  it.each([
    ['{"ok":false,"error":"Command backend_restart is not available yet"}', 'Command backend_restart is not available yet'],
    ['{"ok":false}', 'Unknown error'],
    ['not json', 'The window shell sent an unreadable reply'],
    ['{"value":1}', 'The window shell sent an unreadable reply'],
    ['[]', 'The window shell sent an unreadable reply'],
  ])('%s rejects with %s', (reply, text) => {
    expect(() => decodeReply(reply)).toThrow(text)
  })

  it.each([
    ['{"ok":false,"error":"x not allowed","refused":true}', true],
    ['{"ok":false,"error":"x failed"}', false],
    ['{"ok":false,"error":"x failed","refused":"yes"}', false],
  ])('%s is a refusal: %s', (reply, refused) => {
    let thrown: unknown
    try {
      decodeReply(reply)
    } catch (error) {
      thrown = error
    }
    expect(isRefusal(thrown)).toBe(refused)
  })

  it('sends one JSON message per call with the command and its arguments', async () => {
    const handler = installHandler(async () => '{"ok":true,"value":null}')
    await invoke('release_direct_media_file', { token: 'abc' })
    await invoke('plugin:window|minimize')
    expect(handler.postMessage.mock.calls.map(([message]) => JSON.parse(message))).toEqual([
      { cmd: 'release_direct_media_file', args: { token: 'abc' } },
      { cmd: 'plugin:window|minimize', args: {} },
    ])
  })

  it('takes the message of a rejected call as the error text', async () => {
    installHandler(async () => Promise.reject(new Error('handler gone')))
    await expect(invoke('get_app_version')).rejects.toThrow('handler gone')
  })

  it('fails plainly outside the desktop window', async () => {
    await expect(invoke('get_app_version')).rejects.toThrow('Not running inside the desktop window')
  })

  it('answers a guarded call that fails with its neutral value and logs it with the tag', async () => {
    installHandler(async () => '{"ok":false,"error":"boom"}')
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    await expect(invokeGuarded('TitleBar', 'get_app_version', {}, '')).resolves.toBe('')
    expect(warn).toHaveBeenCalledWith('[TitleBar] get_app_version failed: boom')
  })

  it('turns a local path into an asset URL', () => {
    expect(convertFileSrc('/home/me/Pictures/a b#1.png')).toBe('asset://localhost/%2Fhome%2Fme%2FPictures%2Fa%20b%231.png')
  })
})

describe('events', () => {
  it('delivers a dispatched event to every listener of its name until it unlistens', () => {
    installEventDispatcher()
    const first = vi.fn()
    const second = vi.fn()
    const other = vi.fn()
    const unlistenFirst = listen('window-resized', first)
    const unlistenSecond = listen('window-resized', second)
    const unlistenOther = listen('window-focus-changed', other)
    window.__QUILLMARSH_SHELL__!.dispatch('window-resized', { width: 800, height: 600 })
    unlistenFirst()
    window.__QUILLMARSH_SHELL__!.dispatch('window-resized', { width: 900, height: 600 })
    expect(first.mock.calls).toEqual([[{ width: 800, height: 600 }]])
    expect(second.mock.calls).toEqual([[{ width: 800, height: 600 }], [{ width: 900, height: 600 }]])
    expect(other).not.toHaveBeenCalled()
    unlistenSecond()
    unlistenOther()
  })

  it('keeps delivering to the others when one listener throws', () => {
    installEventDispatcher()
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const after = vi.fn()
    const unlistenBad = listen('direct-file-open-requested', () => {
      throw new Error('bad handler')
    })
    const unlistenAfter = listen('direct-file-open-requested', after)
    window.__QUILLMARSH_SHELL__!.dispatch('direct-file-open-requested', { id: 1 })
    expect(after).toHaveBeenCalledWith({ id: 1 })
    expect(error).toHaveBeenCalled()
    unlistenBad()
    unlistenAfter()
  })

  it('ignores events nobody listens to', () => {
    installEventDispatcher()
    expect(() => window.__QUILLMARSH_SHELL__!.dispatch('native-video-event', null)).not.toThrow()
  })
})
