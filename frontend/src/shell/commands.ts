// The program's own desktop commands that the page uses.
import { validatePort } from '../api/base'
import { invoke, invokeGuarded } from './core'

// True when the program's HTTP server is ready; a failure rejects (the start-up loop logs it).
export async function backendHealthCheck(): Promise<boolean> {
  return (await invoke<unknown>('backend_health_check')) === true
}

export async function backendGetPort(): Promise<number> {
  return validatePort(await invoke<unknown>('backend_get_port'))
}

export async function getAppVersion(): Promise<string> {
  const version = await invokeGuarded<unknown>('TitleBar', 'get_app_version', {}, '')
  return typeof version === 'string' ? version : ''
}

export const quitApp = () => invokeGuarded('TitleBar', 'quit_app', {}, null)

export const takeStartupMediaFile = () => invokeGuarded<unknown>('DirectFile', 'take_startup_media_file', {}, null)

// The picker's failure reaches the caller, which shows it.
export const pickDirectMediaFile = () => invoke<unknown>('pick_direct_media_file')

export const releaseDirectMediaFile = (token: string) =>
  invokeGuarded('DirectFile', 'release_direct_media_file', { token }, null)

export async function reportDirectFileStage(stage: string): Promise<void> {
  try {
    await invoke('report_direct_file_stage', { stage })
  } catch {
    // Stage reports are diagnostics for the program's log; a lost one changes nothing for the user.
  }
}

// Opens the desktop's file manager on the folder that holds `path` (a file's path as the program's API gave it).
// The failure reaches the caller, which shows it.
export const showInFolder = (path: string) => invoke<unknown>('show_in_folder', { path })

// Starting the program on system login: the desktop's autostart entry. Failures reach the caller, which shows them.
export async function autostartIsEnabled(): Promise<boolean> {
  return (await invoke<unknown>('plugin:autostart|is_enabled')) === true
}
export const enableAutostart = () => invoke<unknown>('plugin:autostart|enable')
export const disableAutostart = () => invoke<unknown>('plugin:autostart|disable')
