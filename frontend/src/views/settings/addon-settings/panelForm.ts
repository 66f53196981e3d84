// A panel's form over a stored section: what was edited since the last answer, what each control shows, and the
// body of a save (only the members that differ from what is stored).
import { useCallback, useState } from 'react'
import { changedMembers } from '../../../api/addonSettings'

export interface PanelForm<T extends object> {
  value: <Key extends keyof T>(key: Key) => T[Key]
  set: <Key extends keyof T>(key: Key, value: T[Key]) => void
  body: Partial<T>
  changed: boolean
  // After an answer: the controls show what is stored again.
  reset: () => void
}

export function usePanelForm<T extends object>(stored: T): PanelForm<T> {
  const [edits, setEdits] = useState<Partial<T>>({})
  const set = useCallback(<Key extends keyof T>(key: Key, value: T[Key]) => setEdits((current) => ({ ...current, [key]: value })), [])
  const reset = useCallback(() => setEdits({}), [])
  const body = changedMembers(stored, edits)
  return {
    value: (key) => (key in edits ? (edits[key] as T[typeof key]) : stored[key]),
    set,
    body,
    changed: Object.keys(body).length > 0,
    reset,
  }
}
