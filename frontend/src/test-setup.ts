// Each test renders into a fresh document body, against a fake server with an empty library.
import { cleanup } from '@testing-library/react'
import { afterEach, beforeEach, vi } from 'vitest'
import { startFakeBackend } from './testing/fakeServer'

beforeEach(startFakeBackend)
afterEach(() => {
  cleanup()
  vi.unstubAllGlobals()
  localStorage.clear()
})
