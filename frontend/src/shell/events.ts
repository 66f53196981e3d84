// Events from the program: the shell calls window.__QUILLMARSH_SHELL__.dispatch(name, payload), and the
// page hands each event to the handlers registered for its name. Events sent before the dispatcher is
// installed are lost.
import type { NativeVideoEvents } from './nativeVideo'

export type EventHandler<T = unknown> = (payload: T) => void

// The events whose payloads the page reads by a type of its own. The direct file's record is checked where it is
// opened (a broken one is refused with a message).
export interface ShellEvents extends NativeVideoEvents {
  'direct-file-open-requested': unknown
}

const handlers = new Map<string, Set<EventHandler>>()

function dispatch(event: string, payload: unknown): void {
  for (const handler of [...(handlers.get(event) ?? [])]) {
    try {
      handler(payload)
    } catch (error) {
      console.error(`[Shell] Handler of ${event} failed`, error)
    }
  }
}

export function installEventDispatcher(win: Window = window): void {
  win.__QUILLMARSH_SHELL__ = { dispatch }
}

// Registers `handler` for `event`; the returned function removes it again.
export function listen<Name extends keyof ShellEvents>(event: Name, handler: EventHandler<ShellEvents[Name]>): () => void
export function listen<T>(event: string, handler: EventHandler<T>): () => void
export function listen<T>(event: string, handler: EventHandler<T>): () => void {
  const set = handlers.get(event) ?? new Set<EventHandler>()
  handlers.set(event, set)
  const entry = handler as EventHandler
  set.add(entry)
  return () => {
    set.delete(entry)
    if (set.size === 0) handlers.delete(event)
  }
}
