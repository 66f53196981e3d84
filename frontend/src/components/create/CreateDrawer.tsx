// The Create drawer: the image-generation panel over the current view, beside the navigation. The layout keeps it
// open while the user moves between views; its close button and Escape close it. The keyboard moves into it when
// it opens and back to the control that opened it when it closes from inside. Closed, it renders nothing, so the
// panel asks the program nothing.
import { useEffect, useRef, type KeyboardEvent } from 'react'
import CreatePanel from './CreatePanel'
import './CreateDrawer.css'

export const CREATE_DRAWER_ID = 'create-drawer'

export function CreateDrawer({ open, onClose }: { open: boolean; onClose: () => void }) {
  const box = useRef<HTMLElement>(null)

  useEffect(() => {
    if (!open) return
    const element = box.current
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null
    element?.focus({ preventScroll: true })
    return () => {
      // Only a close from inside hands the keyboard back; a click elsewhere keeps it where the user put it.
      const inside = element !== null && (document.activeElement === document.body || element.contains(document.activeElement))
      if (inside && opener?.isConnected) opener.focus({ preventScroll: true })
    }
  }, [open])

  if (!open) return null

  const onKeyDown = (event: KeyboardEvent<HTMLElement>) => {
    if (event.key !== 'Escape' || event.defaultPrevented) return
    // The view beneath does not also take this Escape (the gallery would clear its selection).
    event.preventDefault()
    event.stopPropagation()
    onClose()
  }

  return (
    // The drawer is a region of controls the keyboard can be in; Escape from anywhere inside closes it.
    // eslint-disable-next-line jsx-a11y/no-noninteractive-element-interactions -- see above
    <aside
      ref={box}
      id={CREATE_DRAWER_ID}
      className="create-drawer"
      data-testid="create-drawer"
      aria-labelledby="create-drawer-title"
      tabIndex={-1}
      onKeyDown={onKeyDown}
    >
      <header className="create-drawer-head">
        <h2 id="create-drawer-title" className="create-drawer-title">
          Create
        </h2>
        <button type="button" className="button-quiet create-close" data-testid="create-close" aria-label="Close" onClick={onClose}>
          ×
        </button>
      </header>
      <div className="create-drawer-body">
        <CreatePanel />
      </div>
    </aside>
  )
}

// The navigation's Create: opens the drawer, and closes it again.
export function CreateNavButton({ open, onToggle }: { open: boolean; onToggle: () => void }) {
  return (
    <button
      type="button"
      className="nav-link nav-create"
      data-testid="nav-create"
      aria-expanded={open}
      aria-controls={open ? CREATE_DRAWER_ID : undefined}
      onClick={onToggle}
    >
      Create
    </button>
  )
}
