// A "⋯" button with a short menu: arrows move in it, Escape closes it and gives the keyboard back to the button.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react'
import './ActionMenu.css'

export interface MenuAction {
  label: string
  testId: string
  run: () => void
}

interface ActionMenuProps {
  label: string
  actions: MenuAction[]
  testId: string
  // The view's own class for placing the menu (a card's corner, a row's cell).
  className: string
  // -1 in a grid whose tiles share one Tab stop.
  tabIndex?: number
}

export function ActionMenu({ label, actions, testId, className, tabIndex }: ActionMenuProps) {
  const [open, setOpen] = useState(false)
  const menu = useRef<HTMLDivElement>(null)
  const toggle = useRef<HTMLButtonElement>(null)
  useEffect(() => {
    if (open) menu.current?.querySelector<HTMLButtonElement>('button')?.focus()
  }, [open])
  const close = () => {
    setOpen(false)
    toggle.current?.focus()
  }
  const onKeyDown = (event: KeyboardEvent) => {
    const items = [...(menu.current?.querySelectorAll<HTMLButtonElement>('button') ?? [])]
    const at = items.indexOf(document.activeElement as HTMLButtonElement)
    if (event.key === 'Escape') {
      event.stopPropagation()
      close()
    } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      // The arrows are the menu's, not the grid's or list's around it.
      event.preventDefault()
      event.stopPropagation()
      const step = event.key === 'ArrowDown' ? 1 : -1
      items[(at + step + items.length) % items.length]?.focus()
    }
  }
  return (
    // A click inside the menu must not also reach the row or tile under it (which would play or open).
    // eslint-disable-next-line jsx-a11y/click-events-have-key-events, jsx-a11y/no-static-element-interactions -- see above
    <div
      className={className}
      onClick={(event) => event.stopPropagation()}
      onBlur={(event) => !event.currentTarget.contains(event.relatedTarget) && setOpen(false)}
    >
      <button
        ref={toggle}
        type="button"
        className="button-quiet action-menu-toggle"
        data-testid={testId}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-label={label}
        tabIndex={tabIndex}
        onClick={() => setOpen((value) => !value)}
      >
        ⋯
      </button>
      {open && (
        <div ref={menu} className="action-menu-popup" role="menu" tabIndex={-1} onKeyDown={onKeyDown}>
          {actions.map((action) => (
            <button
              key={action.testId}
              type="button"
              role="menuitem"
              data-testid={action.testId}
              onClick={() => {
                setOpen(false)
                action.run()
              }}
            >
              {action.label}
            </button>
          ))}
        </div>
      )}
    </div>
  )
}
