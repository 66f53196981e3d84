import { describe, expect, it } from 'vitest'
import { formatSecondsLeft, secondsLeft, SESSION_LIFETIME_S } from './countdown'

describe('the pairing countdown', () => {
  const expiresAt = 1_800_000_000 + SESSION_LIFETIME_S
  it.each([
    [1_800_000_000_000, 120, '2:00'],
    [1_800_000_000_001, 120, '2:00'],
    [1_800_000_000_999, 120, '2:00'],
    [1_800_000_001_000, 119, '1:59'],
    [1_800_000_055_000, 65, '1:05'],
    [1_800_000_110_500, 10, '0:10'],
    [1_800_000_119_999, 1, '0:01'],
    [1_800_000_120_000, 0, '0:00'],
    [1_800_000_500_000, 0, '0:00'],
  ])('at %d ms it shows %d seconds', (now, seconds, text) => {
    expect(secondsLeft(expiresAt, now)).toBe(seconds)
    expect(formatSecondsLeft(secondsLeft(expiresAt, now))).toBe(text)
  })
})
