// Each test renders into a fresh document body, against a fake server with an empty library.
import { cleanup, configure } from '@testing-library/react'
import { afterEach, beforeEach, vi } from 'vitest'
import { startFakeBackend } from './testing/fakeServer'

// The suite runs beside the whole native test suite on a loaded machine: waits
// for what the page shows get as long as a slow render needs (they end as soon
// as it shows).
configure({ asyncUtilTimeout: 10_000 })

beforeEach(startFakeBackend)
afterEach(() => {
  cleanup()
  vi.unstubAllGlobals()
  localStorage.clear()
})
