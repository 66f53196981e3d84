// The page's start-up log: the loading screen shows its last lines.
import { useSyncExternalStore } from 'react'

export const STARTUP_LOG_LINES = 20

let lines: readonly string[] = []
const listeners = new Set<() => void>()

export function appendStartupLog(line: string): void {
  console.info(`[Startup] ${line}`)
  lines = [...lines, `${new Date().toTimeString().slice(0, 8)} ${line}`].slice(-STARTUP_LOG_LINES)
  for (const listener of listeners) listener()
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener)
  return () => listeners.delete(listener)
}

export function useStartupLog(): readonly string[] {
  return useSyncExternalStore(subscribe, () => lines)
}

// Set when the desktop window refused the page's health check: the loading screen says so instead of waiting.
let refusal: string | null = null

export function setStartupRefusal(text: string | null): void {
  refusal = text
  for (const listener of listeners) listener()
}

export function useStartupRefusal(): string | null {
  return useSyncExternalStore(subscribe, () => refusal)
}
