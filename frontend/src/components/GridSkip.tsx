// The keyboard's way past the title bar, the navigation and the filters: a link that is the page's first Tab stop
// while a view shows a grid of tiles, hidden until it has the focus, and that hands the focus to the grid's tile.
// The link sits at the very top of the page (above the window's title bar); the view with the grid says how to
// reach its tile.
import { createContext, useCallback, useContext, useEffect, useRef, useState, type MouseEvent, type ReactNode } from 'react'
import './GridSkip.css'

export const SKIP_TO_GRID = 'Skip to the grid'

type FocusGrid = () => void
// Offers a way into a grid; the returned function withdraws it.
type Register = (focus: FocusGrid) => () => void

const RegisterContext = createContext<Register>(() => () => {})
const TargetContext = createContext<FocusGrid | null>(null)

export function GridSkipProvider({ children }: { children: ReactNode }) {
  const [target, setTarget] = useState<{ focus: FocusGrid } | null>(null)
  const register = useCallback<Register>((focus) => {
    setTarget({ focus })
    return () => setTarget((current) => (current?.focus === focus ? null : current))
  }, [])
  return (
    <RegisterContext.Provider value={register}>
      <TargetContext.Provider value={target?.focus ?? null}>{children}</TargetContext.Provider>
    </RegisterContext.Provider>
  )
}

// The link; nothing while no grid is on screen.
export function SkipToGrid() {
  const focus = useContext(TargetContext)
  if (focus === null) return null
  const onClick = (event: MouseEvent<HTMLAnchorElement>) => {
    event.preventDefault()
    focus()
  }
  return (
    <a className="skip-link" href="#grid" data-testid="skip-to-grid" onClick={onClick}>
      {SKIP_TO_GRID}
    </a>
  )
}

// Makes the link lead into this view's grid while `enabled` (a grid with tiles and nothing over it); `focus`
// gives the focus to the grid's tile.
export function useGridSkipTarget(enabled: boolean, focus: FocusGrid) {
  const register = useContext(RegisterContext)
  const latest = useRef(focus)
  useEffect(() => {
    latest.current = focus
  })
  useEffect(() => {
    if (!enabled) return
    return register(() => latest.current())
  }, [enabled, register])
}
