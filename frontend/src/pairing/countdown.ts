// The time a pairing code has left, counted down on the page.
export const SESSION_LIFETIME_S = 120

// Whole seconds until `expiresAt` (Unix seconds), never below zero.
export function secondsLeft(expiresAt: number, nowMs: number): number {
  return Math.max(0, Math.ceil(expiresAt - nowMs / 1000))
}

// "1:05"
export function formatSecondsLeft(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds))
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`
}
