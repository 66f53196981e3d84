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
