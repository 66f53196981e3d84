// Each test renders into a fresh document body, against a fake server with an empty library.
import { cleanup, configure } from '@testing-library/react'
import { afterEach, beforeEach, vi } from 'vitest'
import { startFakeBackend } from './testing/fakeServer'

// findBy and waitFor poll for their condition; on a machine busy with other builds and test runs the page can
// take longer than the default second to get there (the loading screen alone retries every half second).
configure({ asyncUtilTimeout: 4000 })

beforeEach(startFakeBackend)
afterEach(() => {
  cleanup()
  vi.unstubAllGlobals()
  localStorage.clear()
})
