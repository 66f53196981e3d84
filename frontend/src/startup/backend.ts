// Whether the program's HTTP server is ready, asked the way the page's host allows.
import { isRemoteTarget, selectApiTarget } from '../api/base'
import { apiRequest, apiTarget, checkServerHealth, configureApi } from '../api/client'
import type { PageEnvironment } from '../env'
import type { ShellApi } from '../shell/context'

export const REMOTE_HEALTH_TIMEOUT_MS = 20_000

export interface Backend {
  // Resolves once the server answers ready (with the API target configured); rejects with the reason otherwise.
  check(): Promise<void>
  // Calls `callback` whenever the window gains focus; returns the unsubscribe function.
  onFocus(callback: () => void): () => void
}

// Inside the desktop window: the program answers `backend_health_check` and reports its port.
export function shellBackend(shell: ShellApi, env: PageEnvironment): Backend {
  return {
    async check() {
      // Another server's library is shown: its health is the relay's answer, and the target stays.
      if (isRemoteTarget(apiTarget())) {
        await apiRequest('GET', '/directories', { timeoutMs: REMOTE_HEALTH_TIMEOUT_MS })
        return
      }
      if (!(await shell.backendHealthCheck())) throw new Error('The HTTP server is not ready yet')
      configureApi(selectApiTarget(env, await shell.backendGetPort()))
    },
    onFocus(callback) {
      return shell.listen<{ focused?: unknown }>('window-focus-changed', (payload) => {
        if (payload?.focused === true) callback()
      })
    },
  }
}

// In a browser: GET /health on the server that served the page.
export function browserBackend(): Backend {
  return {
    check: () => checkServerHealth(),
    onFocus(callback) {
      window.addEventListener('focus', callback)
      return () => window.removeEventListener('focus', callback)
    },
  }
}
