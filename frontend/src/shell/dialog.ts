// The window shell's file dialogs.
import { invoke } from './core'

// The folder the user chose to watch, or null when the dialog was cancelled. A failure reaches the caller.
export async function pickFolderToWatch(): Promise<string | null> {
  const answer = await invoke<unknown>('plugin:dialog|open', {
    options: { directory: true, multiple: false, title: 'Select folder to watch' },
  })
  return typeof answer === 'string' && answer !== '' ? answer : null
}
