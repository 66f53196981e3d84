import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { BROWSER_TARGET } from './base'
import { apiRequest, checkServerHealth, configureApi, errorText, setAuthorizationProvider } from './client'

function answer(status: number, body: string): Response {
  return new Response(body, { status, headers: { 'Content-Type': 'application/json' } })
}

// A fetch that never answers until its signal aborts it.
function hangingFetch() {
  return vi.fn(
    (_url: string, init: RequestInit) =>
      new Promise<Response>((_resolve, reject) => {
        init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))
      }),
  )
}

describe('error text', () => {
  it.each([
    [{ detail: 'Directory not found', error: 'not_found' }, 'Directory not found'],
    [{ error: 'Forbidden', detail: '' }, 'Forbidden'],
    [{ error: 'Forbidden' }, 'Forbidden'],
    [{ detail: { field: 'x' } }, 'transport'],
    [{ message: 'other' }, 'transport'],
    ['plain text body', 'transport'],
    [null, 'transport'],
  ])('of %j is %s', (body, expected) => {
    expect(errorText(body, 'transport')).toBe(expected)
  })
})

describe('apiRequest', () => {
  beforeEach(() => configureApi(BROWSER_TARGET))
  afterEach(() => {
    setAuthorizationProvider(() => null)
    vi.useRealTimers()
    vi.unstubAllGlobals()
  })

  it('sends JSON under the base and returns the parsed answer', async () => {
    const fetchMock = vi.fn(async () => answer(200, '{"items":[1]}'))
    vi.stubGlobal('fetch', fetchMock)
    setAuthorizationProvider(() => 'Bearer device-token')
    await expect(apiRequest('POST', '/collections', { body: { name: 'A' } })).resolves.toEqual({ items: [1] })
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit]
    expect(url).toBe('/api/collections')
    expect(init.method).toBe('POST')
    expect(init.body).toBe('{"name":"A"}')
    expect(init.headers).toMatchObject({ 'Content-Type': 'application/json', Authorization: 'Bearer device-token' })
  })

  it.each([
    [404, '{"detail":"Image not found"}', 'Image not found'],
    [403, '{"error":"Forbidden","detail":"Settings are only available on the host"}', 'Settings are only available on the host'],
    [401, '{"error":"Unauthorized"}', 'Unauthorized'],
    [502, '<html>Bad gateway</html>', 'Request failed with status code 502'],
    [500, '', 'Request failed with status code 500'],
  ])('answers %i %s with the error text %s', async (status, body, text) => {
    vi.stubGlobal('fetch', vi.fn(async () => answer(status, body)))
    await expect(apiRequest('GET', '/images')).rejects.toMatchObject({ message: text, status })
  })

  it('shows a plain-text refusal as it is when the caller asks for it', async () => {
    const refusal = 'Expected request with `Content-Type: application/json`'
    vi.stubGlobal('fetch', vi.fn(async () => new Response(refusal, { status: 415, headers: { 'Content-Type': 'text/plain' } })))
    await expect(apiRequest('POST', '/settings/svp', { body: {}, plainTextErrors: true })).rejects.toMatchObject({ message: refusal, status: 415 })
    await expect(apiRequest('POST', '/settings/svp', { body: {} })).rejects.toMatchObject({ message: 'Request failed with status code 415' })
  })

  it('passes the transport message on when no answer arrives', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))))
    await expect(apiRequest('GET', '/images')).rejects.toMatchObject({ message: 'Failed to fetch', status: null })
  })

  it('gives up after 120 s by default and after the time-out it is given', async () => {
    vi.useFakeTimers()
    vi.stubGlobal('fetch', hangingFetch())
    const byDefault = apiRequest('GET', '/images')
    const shorter = apiRequest('GET', '/directories', { timeoutMs: 20_000 })
    const settled = { byDefault: false, shorter: false }
    byDefault.catch(() => (settled.byDefault = true))
    shorter.catch(() => (settled.shorter = true))
    await vi.advanceTimersByTimeAsync(19_999)
    expect(settled).toEqual({ byDefault: false, shorter: false })
    await vi.advanceTimersByTimeAsync(1)
    await expect(shorter).rejects.toThrow('timeout of 20000ms exceeded')
    await vi.advanceTimersByTimeAsync(100_000)
    await expect(byDefault).rejects.toThrow('timeout of 120000ms exceeded')
  })

  it('asks /health at the server root with a 2 s time-out', async () => {
    vi.useFakeTimers()
    const fetchMock = hangingFetch()
    vi.stubGlobal('fetch', fetchMock)
    const health = checkServerHealth()
    const rejected = expect(health).rejects.toThrow('timeout of 2000ms exceeded')
    await vi.advanceTimersByTimeAsync(2_000)
    await rejected
    expect(fetchMock.mock.calls[0][0]).toBe('/health')
  })
})
