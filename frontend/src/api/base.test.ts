import { afterEach, describe, expect, it } from 'vitest'
import { BROWSER_TARGET, localServerTarget, selectApiTarget, validatePort } from './base'
import { apiUrl, configureApi, mediaUrl } from './client'

const browser = { inShell: false, phoneShell: false, devServer: false }
const shell = { inShell: true, phoneShell: false, devServer: false }

describe('API target', () => {
  afterEach(() => configureApi(BROWSER_TARGET))

  it('is the relative /api in a browser and behind a development server', () => {
    expect(selectApiTarget(browser, null)).toEqual({ base: '/api', mediaOrigin: null })
    expect(selectApiTarget({ ...shell, devServer: true }, 8790)).toEqual({ base: '/api', mediaOrigin: null })
  })

  it('names the loopback address and the reported port inside the desktop shell', () => {
    expect(selectApiTarget(shell, 9123)).toEqual({
      base: 'http://127.0.0.1:9123/api',
      mediaOrigin: 'http://127.0.0.1:9123',
    })
    expect(() => selectApiTarget(shell, null)).toThrow()
  })

  it.each([
    [1024, true],
    [8790, true],
    [65535, true],
    [1023, false],
    [65536, false],
    [0, false],
    [8790.5, false],
    ['8790', false],
    [null, false],
  ])('accepts port %s: %s', (port, accepted) => {
    if (accepted) expect(validatePort(port)).toBe(port)
    else expect(() => validatePort(port)).toThrow('The local pairing service reported an invalid port')
  })

  it('builds API URLs under the base and media URLs against the shell origin', () => {
    expect(apiUrl('/images')).toBe('/api/images')
    expect(mediaUrl('/thumbnails/a.webp')).toBe('/thumbnails/a.webp')
    configureApi(localServerTarget(9000))
    expect(apiUrl('/images')).toBe('http://127.0.0.1:9000/api/images')
    expect(apiUrl('images')).toBe('http://127.0.0.1:9000/api/images')
    expect(mediaUrl('/api/direct-files/tok')).toBe('http://127.0.0.1:9000/api/direct-files/tok')
    expect(mediaUrl('thumbnails/a.webp')).toBe('http://127.0.0.1:9000/thumbnails/a.webp')
    for (const absolute of ['https://example.test/a.png', 'asset://localhost/%2Fa.png', 'blob:x', '//host/a.png'])
      expect(mediaUrl(absolute)).toBe(absolute)
  })
})
