// Events from the program: the shell calls window.__QUILLMARSH_SHELL__.dispatch(name, payload), and the
// page hands each event to the handlers registered for its name. Events sent before the dispatcher is
// installed are lost.
export type EventHandler<T = unknown> = (payload: T) => void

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
