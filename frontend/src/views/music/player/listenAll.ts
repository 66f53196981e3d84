// Listens to the element for each named event; what it answers stops them all (an effect's cleanup).
export function listenAll(target: EventTarget, handlers: Record<string, () => void>): () => void {
  const entries = Object.entries(handlers)
  for (const [type, handler] of entries) target.addEventListener(type, handler)
  return () => {
    for (const [type, handler] of entries) target.removeEventListener(type, handler)
  }
}
