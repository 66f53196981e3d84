import { afterEach, describe, expect, it, vi } from 'vitest'
import { onWindowShown, windowShown } from './windowShown'

let visibility: DocumentVisibilityState = 'visible'

afterEach(() => {
  window.__quillmarsh_hidden = false
  visibility = 'visible'
  document.dispatchEvent(new Event('visibilitychange'))
  vi.restoreAllMocks()
})

describe('whether the desktop window is on screen', () => {
  it('follows the mark the program sets when it hides the window to the tray and clears when it shows it', () => {
    const heard: boolean[] = []
    const stop = onWindowShown((shown) => heard.push(shown))
    expect(windowShown()).toBe(true)
    // The program's own scripts: the mark set on hiding, read and cleared on showing.
    window.__quillmarsh_hidden = true
    expect(window.__quillmarsh_hidden).toBe(true)
    expect(windowShown()).toBe(false)
    window.__quillmarsh_hidden = true
    if (window.__quillmarsh_hidden) window.__quillmarsh_hidden = false
    expect(heard).toEqual([false, true])
    stop()
    window.__quillmarsh_hidden = true
    expect(heard).toEqual([false, true])
  })

  it('follows the document visibility where the web view reports it, the mark still holding it hidden', () => {
    vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility)
    const heard: boolean[] = []
    const stop = onWindowShown((shown) => heard.push(shown))
    visibility = 'hidden'
    document.dispatchEvent(new Event('visibilitychange'))
    window.__quillmarsh_hidden = true
    visibility = 'visible'
    document.dispatchEvent(new Event('visibilitychange'))
    expect(windowShown()).toBe(false)
    window.__quillmarsh_hidden = false
    expect(heard).toEqual([false, true])
    stop()
  })
})
