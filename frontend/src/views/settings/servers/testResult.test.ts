import { describe, expect, it } from 'vitest'
import { CERTIFICATE_HINT, testResultText } from './testResult'

describe('what Test says', () => {
  const address = 'https://nas.example:8443'
  it.each([
    ['a server that answers', { success: true }, false, true, ['Reachable']],
    ['"Authentication required" with a pairing code at hand', { success: false, error: 'Authentication required', networkFailure: false }, true, true, ['Reachable']],
    ['"Authentication required" without one', { success: false, error: 'Authentication required', networkFailure: false }, false, false, ['Authentication required']],
    ['403', { success: false, error: 'Server returned 403 Forbidden', networkFailure: false }, false, false, ['Server returned 403 Forbidden']],
    ['a closed port', { success: false, error: 'Connection refused', networkFailure: true }, false, false, [`Could not reach ${address}`]],
    [
      'a refused certificate',
      { success: false, error: 'certificate verify failed (self-signed certificate)', networkFailure: true },
      false,
      false,
      [`Could not reach ${address}`, 'certificate verify failed (self-signed certificate)', CERTIFICATE_HINT],
    ],
  ])('%s', (_what, answer, pairing, ok, lines) => {
    expect(testResultText(answer, address, pairing)).toEqual({ ok, lines })
  })
})
