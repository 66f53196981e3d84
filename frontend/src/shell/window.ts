// The calling window's own operations (granted to the main window's page).
import { invokeGuarded } from './core'

export type ResizeDirection =
  | 'North'
  | 'South'
  | 'East'
  | 'West'
  | 'NorthEast'
  | 'NorthWest'
  | 'SouthEast'
  | 'SouthWest'

export const RESIZE_DIRECTIONS: readonly ResizeDirection[] = [
  'North',
  'South',
  'East',
  'West',
  'NorthEast',
  'NorthWest',
  'SouthEast',
  'SouthWest',
]

const TAG = 'Window'

export const startDragging = () => invokeGuarded(TAG, 'plugin:window|start_dragging', {}, null)
export const startResizeDragging = (value: ResizeDirection) =>
  invokeGuarded(TAG, 'plugin:window|start_resize_dragging', { value }, null)
export const minimize = () => invokeGuarded(TAG, 'plugin:window|minimize', {}, null)
export const maximize = () => invokeGuarded(TAG, 'plugin:window|maximize', {}, null)
export const unmaximize = () => invokeGuarded(TAG, 'plugin:window|unmaximize', {}, null)
export const close = () => invokeGuarded(TAG, 'plugin:window|close', {}, null)

export async function isMaximized(): Promise<boolean> {
  return (await invokeGuarded<unknown>(TAG, 'plugin:window|is_maximized', {}, false)) === true
}

// Maximizes a restored window and restores a maximized one; answers the new state.
export async function toggleMaximized(): Promise<boolean> {
  if (await isMaximized()) {
    await unmaximize()
    return false
  }
  await maximize()
  return true
}
