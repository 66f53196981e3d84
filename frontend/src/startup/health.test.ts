import { act, renderHook } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { apiRequest } from '../api/client'
import { ShellCommandError } from '../shell/core'
import type { Backend } from './backend'
import { RETRY_DELAY_MS, useBackendReady, waitForBackend } from './health'
import { useStartupRefusal } from './log'

beforeEach(() => {
  vi.useFakeTimers()
  vi.spyOn(console, 'info').mockImplementation(() => {})
})
afterEach(() => vi.useRealTimers())

// A check that fails `failures` times, then succeeds; records when it was called.
function flakyCheck(failures: number) {
  const calls: number[] = []
  const check = vi.fn(async () => {
    calls.push(Date.now())
    if (calls.length <= failures) throw new Error('connection refused')
  })
  return { check, calls }
}

describe('waitForBackend', () => {
  it('retries every 500 ms until the check succeeds, logging each failure', async () => {
    const start = Date.now()
    const { check, calls } = flakyCheck(3)
    const log = vi.fn()
    let ready = false
    void waitForBackend(check, log, new AbortController().signal).then(() => (ready = true))
    await vi.advanceTimersByTimeAsync(3 * RETRY_DELAY_MS - 1)
    expect(ready).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    expect(ready).toBe(true)
    expect(calls.map((time) => time - start)).toEqual([0, 500, 1000, 1500])
    expect(log.mock.calls.map(([line]) => line)).toEqual([
      'Backend not ready (attempt 1): connection refused',
      'Backend not ready (attempt 2): connection refused',
      'Backend not ready (attempt 3): connection refused',
    ])
  })

  it('keeps trying without limit and stops only when aborted', async () => {
    const { check } = flakyCheck(Number.MAX_SAFE_INTEGER)
    const controller = new AbortController()
    const waiting = waitForBackend(check, () => {}, controller.signal)
    const outcome = waiting.then(
      () => 'ready',
      () => 'aborted',
    )
    await vi.advanceTimersByTimeAsync(60_000)
    expect(check).toHaveBeenCalledTimes(121)
    controller.abort()
    await expect(outcome).resolves.toBe('aborted')
    await vi.advanceTimersByTimeAsync(5_000)
    expect(check).toHaveBeenCalledTimes(121)
  })

  it('stops at a refusal of the check itself, saying what was refused', async () => {
    const refusal = new ShellCommandError('backend_health_check not allowed: only the main frame', true)
    const check = vi.fn(async () => {
      throw refusal
    })
    const log = vi.fn()
    const outcome = waitForBackend(check, log, new AbortController().signal).catch((error: unknown) => error)
    await vi.advanceTimersByTimeAsync(5_000)
    await expect(outcome).resolves.toBe(refusal)
    expect(check).toHaveBeenCalledTimes(1)
    expect(log.mock.calls.map(([line]) => line)).toEqual([
      'The desktop window refused the health check: backend_health_check not allowed: only the main frame',
    ])
  })

  it('waits for a slow check before the next 500 ms pause', async () => {
    const start = Date.now()
    const calls: number[] = []
    // Each attempt takes as long as the health request's 2 s time-out.
    const check = vi.fn(async () => {
      calls.push(Date.now() - start)
      await new Promise((_, reject) => setTimeout(() => reject(new Error('timeout of 2000ms exceeded')), 2_000))
    })
    void waitForBackend(check, () => {}, new AbortController().signal).catch(() => {})
    await vi.advanceTimersByTimeAsync(4_999)
    expect(calls).toEqual([0, 2500])
  })
})

describe('useBackendReady', () => {
  function fakeBackend(check: () => Promise<void>) {
    const focusListeners = new Set<() => void>()
    const backend: Backend = {
      check: vi.fn(check),
      onFocus(callback) {
        focusListeners.add(callback)
        return () => focusListeners.delete(callback)
      },
    }
    const focus = () => focusListeners.forEach((listener) => listener())
    return { backend, focus }
  }

  it('turns ready once the server answers and back to waiting when a focus check fails', async () => {
    let healthy = false
    const { backend, focus } = fakeBackend(async () => {
      if (!healthy) throw new Error('down')
    })
    const { result } = renderHook(() => useBackendReady(backend))
    expect(result.current).toBe(false)
    await act(() => vi.advanceTimersByTimeAsync(1_000))
    expect(result.current).toBe(false)
    healthy = true
    await act(() => vi.advanceTimersByTimeAsync(RETRY_DELAY_MS))
    expect(result.current).toBe(true)

    const checksBefore = vi.mocked(backend.check).mock.calls.length
    await act(async () => focus())
    expect(backend.check).toHaveBeenCalledTimes(checksBefore + 1)
    expect(result.current).toBe(true)

    healthy = false
    await act(async () => focus())
    expect(result.current).toBe(false)
    healthy = true
    await act(() => vi.advanceTimersByTimeAsync(RETRY_DELAY_MS))
    expect(result.current).toBe(true)
  })

  it('checks again when a request gets no answer, and waits again when the server is gone', async () => {
    let healthy = true
    const { backend } = fakeBackend(async () => {
      if (!healthy) throw new Error('connection refused')
    })
    const { result } = renderHook(() => useBackendReady(backend))
    await act(() => vi.advanceTimersByTimeAsync(0))
    expect(result.current).toBe(true)

    healthy = false
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))))
    await act(async () => {
      await expect(apiRequest('GET', '/images')).rejects.toThrow('Failed to fetch')
    })
    expect(result.current).toBe(false)
  })

  it('shows a refusal on the loading screen instead of asking again', async () => {
    const { backend } = fakeBackend(async () => {
      throw new ShellCommandError('backend_health_check not allowed', true)
    })
    const { result } = renderHook(() => ({ ready: useBackendReady(backend), refusal: useStartupRefusal() }))
    await act(() => vi.advanceTimersByTimeAsync(5_000))
    expect(result.current).toEqual({ ready: false, refusal: 'backend_health_check not allowed' })
    expect(backend.check).toHaveBeenCalledTimes(1)
  })
})
