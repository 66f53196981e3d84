// The page's own context menu for a tile: drawn where the pointer (or the tile) is, moved through with the arrow
// keys, chosen from with Enter, closed by Escape or a click outside, and the keyboard goes back to the tile.
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type RefObject } from 'react'
import { createPortal } from 'react-dom'
import { menuKeyAction } from './menuKeys'
import './ContextMenu.css'

export interface ContextMenuEntry {
  label: string
  testId: string
  run: () => void
}

interface ContextMenuProps {
  x: number
  y: number
  entries: ContextMenuEntry[]
  // The element that gets the keyboard back when the menu closes.
  owner: RefObject<HTMLElement | null>
  onClose: () => void
  label: string
}

export function ContextMenu({ x, y, entries, owner, onClose, label }: ContextMenuProps) {
  const menu = useRef<HTMLDivElement>(null)
  const [position, setPosition] = useState({ left: x, top: y })
  const latest = useRef({ onClose, owner })
  useLayoutEffect(() => {
    latest.current = { onClose, owner }
  })

  const close = () => {
    latest.current.onClose()
    latest.current.owner.current?.focus()
  }

  // Kept inside the window: a menu opened near the right or bottom edge opens towards the inside.
  useLayoutEffect(() => {
    const box = menu.current?.getBoundingClientRect()
    if (!box) return
    setPosition({
      left: Math.max(0, Math.min(x, window.innerWidth - box.width)),
      top: Math.max(0, Math.min(y, window.innerHeight - box.height)),
    })
    menu.current?.querySelector<HTMLButtonElement>('[role="menuitem"]')?.focus()
  }, [x, y])

  useEffect(() => {
    const onPointerDown = (event: MouseEvent) => {
      if (menu.current && !menu.current.contains(event.target as Node)) {
        latest.current.onClose()
        // After the press has moved the focus: a click on another control keeps it there, a click on nothing
        // in particular gives the keyboard back to the tile.
        const owner = latest.current.owner
        setTimeout(() => {
          if (!document.activeElement || document.activeElement === document.body) owner.current?.focus()
        })
      }
    }
    document.addEventListener('mousedown', onPointerDown, true)
    return () => document.removeEventListener('mousedown', onPointerDown, true)
  }, [])

  const onKeyDown = (event: KeyboardEvent) => {
    const items = [...(menu.current?.querySelectorAll<HTMLButtonElement>('[role="menuitem"]') ?? [])]
    const action = menuKeyAction(event.key, items.indexOf(document.activeElement as HTMLButtonElement), items.length)
    if (!action) return
    event.preventDefault()
    event.stopPropagation()
    if (action.type === 'move') items[action.index]?.focus()
    else if (action.type === 'close') close()
    else {
      close()
      entries[action.index]?.run()
    }
  }

  return createPortal(
    // The menu lives in the tile's React tree: its clicks and keys must not reach the tile (which would open it).
    <div
      ref={menu}
      className="context-menu"
      role="menu"
      aria-label={label}
      data-testid="tile-context-menu"
      tabIndex={-1}
      style={{ left: position.left, top: position.top }}
      onKeyDown={onKeyDown}
      onClick={(event) => event.stopPropagation()}
      onMouseDown={(event) => event.stopPropagation()}
      onContextMenu={(event) => event.preventDefault()}
    >
      {entries.map((entry) => (
        <button
          key={entry.testId}
          type="button"
          role="menuitem"
          tabIndex={-1}
          data-testid={entry.testId}
          onClick={() => {
            close()
            entry.run()
          }}
        >
          {entry.label}
        </button>
      ))}
    </div>,
    document.body,
  )
}
