// The start-up loop: ask until the server is ready, without limit.
import { useEffect, useState } from 'react'
import { onTransportFailure } from '../api/client'
import { errorMessage } from '../errors'
import { isRefusal } from '../shell/core'
import type { Backend } from './backend'
import { appendStartupLog, setStartupRefusal } from './log'

export const RETRY_DELAY_MS = 500

function sleep(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(resolve, ms)
    signal.addEventListener(
      'abort',
      () => {
        clearTimeout(timer)
        reject(signal.reason)
      },
      { once: true },
    )
  })
}

// Resolves when `check` first succeeds; each failure is logged and retried RETRY_DELAY_MS later.
// Rejects when `signal` aborts, and with the refusal when the window refuses the check itself: the same page
// asking again would only be refused again.
export async function waitForBackend(
  check: () => Promise<void>,
  log: (line: string) => void,
  signal: AbortSignal,
): Promise<void> {
  for (let attempt = 1; ; attempt++) {
    signal.throwIfAborted()
    try {
      await check()
      return
    } catch (error) {
      signal.throwIfAborted()
      if (isRefusal(error)) {
        log(`The desktop window refused the health check: ${errorMessage(error)}`)
        throw error
      }
      log(`Backend not ready (attempt ${attempt}): ${errorMessage(error)}`)
    }
    await sleep(RETRY_DELAY_MS, signal)
  }
}

// False while the page waits for the server; true once it answered. Whenever the window gains focus
// later, or a request gets no answer, one check runs again, and a failure returns to waiting.
export function useBackendReady(backend: Backend): boolean {
  const [ready, setReady] = useState(false)

  useEffect(() => {
    if (ready) return
    const controller = new AbortController()
    appendStartupLog('Starting backend...')
    setStartupRefusal(null)
    waitForBackend(() => backend.check(), appendStartupLog, controller.signal).then(
      () => {
        appendStartupLog('Backend ready')
        setReady(true)
      },
      (error: unknown) => {
        // Otherwise aborted: the component went away or the backend changed.
        if (isRefusal(error)) setStartupRefusal(errorMessage(error))
      },
    )
    return () => controller.abort()
  }, [backend, ready])

  useEffect(() => {
    if (!ready) return
    let checking = false
    let active = true
    const checkAgain = () => {
      if (checking) return
      checking = true
      backend
        .check()
        .catch((error: unknown) => {
          if (!active) return
          appendStartupLog(`Backend check failed: ${errorMessage(error)}`)
          setReady(false)
        })
        .finally(() => {
          checking = false
        })
    }
    const unlistenFocus = backend.onFocus(checkAgain)
    const unlistenFailures = onTransportFailure(checkAgain)
    return () => {
      active = false
      unlistenFocus()
      unlistenFailures()
    }
  }, [backend, ready])

  return ready
}
