// What the Servers section says after Test.
import type { RemoteTestAnswer } from '../../../shell/commands'

export const REACHABLE = 'Reachable'
export const CERTIFICATE_HINT = "Servers with their own certificate need it in this computer's trust store"
export const AUTH_REQUIRED = 'Authentication required'

export interface TestResult {
  ok: boolean
  lines: string[]
}

export function testResultText(answer: RemoteTestAnswer, address: string, pairingCodeAtHand: boolean): TestResult {
  if (answer.success || (answer.error === AUTH_REQUIRED && pairingCodeAtHand)) return { ok: true, lines: [REACHABLE] }
  if (answer.networkFailure) {
    const lines = [`Could not reach ${address}`]
    if (answer.error && /certificate/i.test(answer.error)) lines.push(answer.error, CERTIFICATE_HINT)
    return { ok: false, lines }
  }
  return { ok: false, lines: [answer.error ?? `Could not reach ${address}`] }
}
