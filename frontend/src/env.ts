// What the page runs inside, decided once at load.
export interface PageEnvironment {
  // The desktop window shell (or the phone companion's shell) hosts the page.
  inShell: boolean
  // The phone companion's shell, not the desktop program.
  phoneShell: boolean
  // A development server serves the page (API requests go through its proxy).
  devServer: boolean
}

const DEV_SERVER_PORTS = new Set(['5173', '5174', '5175', '5210'])

export function detectEnvironment(win: Window = window): PageEnvironment {
  const inShell = Boolean(win.webkit?.messageHandlers?.quillmarsh)
  return {
    inShell,
    phoneShell: inShell && /Android|iPhone|iPad|iPod/.test(win.navigator.userAgent),
    devServer: DEV_SERVER_PORTS.has(win.location.port),
  }
}
