import { createContext, useContext } from 'react'

export type ShellApi = typeof import('./index')

// The loaded bridge inside the desktop window, null in a browser.
export const ShellContext = createContext<ShellApi | null>(null)

export function useShell(): ShellApi | null {
  return useContext(ShellContext)
}
