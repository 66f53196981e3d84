// The bridge to the desktop window shell, loaded only when the page runs inside it.
export { convertFileSrc, invoke, invokeGuarded, ShellCommandError } from './core'
export { installEventDispatcher, listen } from './events'
export * as windowControls from './window'
export * from './commands'
export { pickFolderToWatch } from './dialog'
export * from './nativeVideo'
export type { ShellEvents } from './events'
