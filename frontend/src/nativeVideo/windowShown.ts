// Whether the desktop window is on screen, for the native player's window that lies over it. The program marks
// the page when it hides the window to the tray (`window.__quillmarsh_hidden` set) and clears the mark when it
// shows the window again; the document's visibility says the same where the web view reports it. The mark is
// watched through an accessor, so the page hears of both moments as they happen.
type Listener = (shown: boolean) => void

const listeners = new Set<Listener>()
let installedOn: Window | null = null
let marked = false
let shown = true

function current(win: Window): boolean {
  return !marked && win.document.visibilityState !== 'hidden'
}

function update(): void {
  if (!installedOn) return
  const now = current(installedOn)
  if (now === shown) return
  shown = now
  for (const listener of [...listeners]) listener(now)
}

function install(win: Window): void {
  if (installedOn === win) return
  installedOn = win
  marked = win.__quillmarsh_hidden === true
  Object.defineProperty(win, '__quillmarsh_hidden', {
    configurable: true,
    get: () => marked,
    set: (value: unknown) => {
      marked = value === true
      update()
    },
  })
  win.document.addEventListener('visibilitychange', update)
  shown = current(win)
}

export function windowShown(win: Window = window): boolean {
  install(win)
  return shown
}

// `listener` hears each change, with whether the window is now shown; the returned function stops it.
export function onWindowShown(listener: Listener, win: Window = window): () => void {
  install(win)
  listeners.add(listener)
  return () => listeners.delete(listener)
}
