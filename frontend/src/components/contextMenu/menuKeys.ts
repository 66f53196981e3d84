// The keys of the tile menu, apart from the component so that they can be checked as a table.

// The keyboard's ways to open a context menu on a focused tile: the menu key, or Shift+F10.
export function opensContextMenu(event: { key: string; shiftKey: boolean; ctrlKey?: boolean; altKey?: boolean; metaKey?: boolean }): boolean {
  if (event.key === 'ContextMenu') return true
  return event.key === 'F10' && event.shiftKey && !event.ctrlKey && !event.altKey && !event.metaKey
}

export type MenuKeyAction = { type: 'move'; index: number } | { type: 'choose'; index: number } | { type: 'close' } | null

// What a key does in a menu of `count` entries whose entry `index` has the focus (-1: none yet).
export function menuKeyAction(key: string, index: number, count: number): MenuKeyAction {
  if (count === 0) return key === 'Escape' || key === 'Tab' ? { type: 'close' } : null
  switch (key) {
    case 'ArrowDown':
      return { type: 'move', index: (index + 1 + count) % count }
    case 'ArrowUp':
      return { type: 'move', index: index < 0 ? count - 1 : (index - 1 + count) % count }
    case 'Home':
      return { type: 'move', index: 0 }
    case 'End':
      return { type: 'move', index: count - 1 }
    case 'Enter':
    case ' ':
      return index < 0 ? null : { type: 'choose', index }
    case 'Escape':
    case 'Tab':
      return { type: 'close' }
    default:
      return null
  }
}

// Types the program's clipboard copy recognises by their first bytes; others cannot be copied.
const COPYABLE = /\.(png|jpe?g|gif|webp)$/i

export function canCopyImage(filename: string): boolean {
  return COPYABLE.test(filename)
}
