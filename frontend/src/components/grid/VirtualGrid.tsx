// A scrolling grid of square tiles that keeps only the rows near the viewport in the DOM, so a library of
// any size costs the same few hundred elements. It is one stop of the Tab order (a roving tabindex): the arrow
// keys, Home, End, Page Up and Page Down move between tiles, and the tile that has the keyboard stays in the
// DOM wherever the view is scrolled. A change of the tile size keeps the first visible item in view. The view
// may give the focused tile's other keys a meaning (Space, Enter, Delete) and follow each move (Shift+arrow).
import {
  useCallback,
  useEffect,
  useImperativeHandle,
  useLayoutEffect,
  useRef,
  useState,
  type KeyboardEvent,
  type ReactNode,
  type Ref,
} from 'react'
import { gridGeometry, targetIndex, visibleRows } from './layout'
import './VirtualGrid.css'

export interface VirtualGridHandle {
  // Scrolls the least distance that shows the tile at `index` whole.
  scrollToIndex(index: number): void
  // Makes the tile at `index` the grid's keyboard stop, shows it and gives it the focus.
  focusIndex(index: number): void
  // Gives the focus to the grid's Tab stop (the tile the keyboard would enter at), when there is one.
  focusStop(): void
}

// What a tile needs to take part in the grid's keyboard navigation: its tabIndex (0 for the one stop, -1 for the
// others). The tile's root element must be focusable and take it.
export interface TileFocus {
  tabIndex: 0 | -1
}

interface VirtualGridProps {
  count: number
  tileSize: number
  gap: number
  // Rows kept beyond each edge of the viewport.
  overscan?: number
  renderTile: (index: number, focus: TileFocus) => ReactNode
  // The items [first, last] now in the DOM.
  onRangeChange?: (first: number, last: number) => void
  // The width tiles are laid out in, whenever it changes.
  onWidthChange?: (width: number) => void
  // Scrolls back to the top whenever it changes (a new list).
  resetKey?: string
  // The grid's name for screen readers.
  label?: string
  // A key on the tile at `index` before the grid's own: true when the view used it.
  onTileKeyDown?: (index: number, event: KeyboardEvent<HTMLDivElement>) => boolean
  // The keyboard moved from the tile at `from` to the one at `to`, with the keys of `event`.
  onFocusMove?: (from: number, to: number, event: KeyboardEvent<HTMLDivElement>) => void
  // Given: tiles can be selected, and this says which are.
  isSelected?: (index: number) => boolean
  ref?: Ref<VirtualGridHandle>
}

interface Viewport {
  width: number
  height: number
  scrollTop: number
}

export function VirtualGrid({
  count,
  tileSize,
  gap,
  overscan = 2,
  renderTile,
  onRangeChange,
  onWidthChange,
  resetKey,
  label,
  onTileKeyDown,
  onFocusMove,
  isSelected,
  ref,
}: VirtualGridProps) {
  const scroller = useRef<HTMLDivElement>(null)
  const [viewport, setViewport] = useState<Viewport>({ width: 0, height: 0, scrollTop: 0 })
  const frame = useRef<number | null>(null)
  // The row height and the viewport of the last render, for the scroll handler.
  const geometry = useRef({ rowHeight: 0, viewport: { width: 0, height: 0, scrollTop: 0 } })
  // The tile that holds the grid's Tab stop, and whether the keyboard is inside the grid.
  const [active, setActive] = useState<number | null>(null)
  const [focusWithin, setFocusWithin] = useState(false)
  // A tile to give the focus to once it is rendered.
  const pendingFocus = useRef<number | null>(null)

  const measure = useCallback(() => {
    const element = scroller.current
    if (!element) return
    const style = getComputedStyle(element)
    const padding = (parseFloat(style.paddingLeft) || 0) + (parseFloat(style.paddingRight) || 0)
    const next = { width: element.clientWidth - padding, height: element.clientHeight, scrollTop: element.scrollTop }
    geometry.current.viewport = next
    setViewport((previous) => {
      return previous.width === next.width && previous.height === next.height && previous.scrollTop === next.scrollTop
        ? previous
        : next
    })
  }, [])

  useLayoutEffect(() => {
    measure()
    const element = scroller.current
    if (!element || typeof ResizeObserver === 'undefined') return
    const observer = new ResizeObserver(measure)
    observer.observe(element)
    return () => observer.disconnect()
  }, [measure])

  useEffect(() => () => {
    if (frame.current !== null) cancelAnimationFrame(frame.current)
  }, [])

  // A scroll step reads the offset alone: the box's size and padding come from the resize observer, and reading
  // them here would make every frame lay the page out once more before it is drawn.
  const onScroll = () => {
    if (frame.current !== null) return
    frame.current = requestAnimationFrame(() => {
      frame.current = null
      const element = scroller.current
      if (!element) return
      const scrollTop = element.scrollTop
      // What the grid draws follows the rows the offset falls in (the rows shown, the row taken as the top), so a
      // step within the same rows renders nothing.
      const rowHeight = geometry.current.rowHeight
      const rowsAt = (top: number, height: number) =>
        `${Math.floor(top / rowHeight)} ${Math.ceil((top + height) / rowHeight)} ${Math.floor((top + rowHeight / 2) / rowHeight)}`
      // Decided before asking for a state change: a state set to the same value may still run the grid's body.
      const shown = geometry.current.viewport
      if (rowHeight > 0 && rowsAt(shown.scrollTop, shown.height) === rowsAt(scrollTop, shown.height)) return
      geometry.current.viewport = { ...shown, scrollTop }
      setViewport((previous) => (previous.scrollTop === scrollTop ? previous : { ...previous, scrollTop }))
    })
  }

  const [shownList, setShownList] = useState(resetKey)
  if (shownList !== resetKey) {
    setShownList(resetKey)
    setActive(null)
  }
  useLayoutEffect(() => {
    if (scroller.current) scroller.current.scrollTop = 0
    measure()
  }, [resetKey, measure])

  const { columns, tile, rowHeight } = gridGeometry(viewport.width, tileSize, gap)
  useLayoutEffect(() => {
    geometry.current = { rowHeight, viewport }
  }, [rowHeight, viewport])
  const rowCount = Math.ceil(count / columns)
  const rows = viewport.width > 0 ? visibleRows(viewport.scrollTop, viewport.height, rowHeight, rowCount, overscan) : null
  const first = rows ? rows.first * columns : 0
  const last = rows ? Math.min(count - 1, (rows.last + 1) * columns - 1) : -1

  // The first item whose row shows at the top: the place a change of the columns keeps.
  const anchor = useRef<{ index: number; rowHeight: number; columns: number } | null>(null)
  useLayoutEffect(() => {
    const element = scroller.current
    if (!element || viewport.width <= 0 || count === 0) return
    const kept = anchor.current
    if (kept && (kept.columns !== columns || kept.rowHeight !== rowHeight) && kept.index < count) {
      const top = Math.floor(kept.index / columns) * rowHeight
      anchor.current = { index: kept.index, rowHeight, columns }
      if (element.scrollTop !== top) {
        element.scrollTop = top
        measure()
      }
      return
    }
    anchor.current = { index: Math.min(count, Math.floor(viewport.scrollTop / rowHeight) * columns), rowHeight, columns }
  }, [columns, rowHeight, count, viewport.scrollTop, viewport.width, measure])

  // The Tab stop: the tile last moved to while the keyboard is in the grid or while it is on screen, else the
  // first tile on screen (so Tab enters the grid where the user looks).
  const topRowShown = Math.floor((viewport.scrollTop + rowHeight / 2) / rowHeight)
  const stop =
    count === 0 || !rows
      ? null
      : active !== null && active < count && (focusWithin || (active >= first && active <= last))
        ? active
        : Math.min(Math.max(first, topRowShown * columns), last)

  useEffect(() => {
    const index = pendingFocus.current
    if (index === null) return
    const cell = scroller.current?.querySelector<HTMLElement>(`[data-index="${index}"] > *`)
    if (cell) {
      pendingFocus.current = null
      cell.focus({ preventScroll: true })
    }
  })

  useEffect(() => {
    if (viewport.width > 0) onWidthChange?.(viewport.width)
  }, [viewport.width, onWidthChange])

  useEffect(() => {
    if (last >= first) onRangeChange?.(first, last)
  }, [first, last, onRangeChange])

  const scrollToIndex = useCallback(
    (index: number) => {
      const element = scroller.current
      if (!element || index < 0 || index >= count) return
      // The rows start below the box's top padding, and the last one needs its bottom padding to show whole.
      const style = getComputedStyle(element)
      const paddingTop = parseFloat(style.paddingTop) || 0
      const paddingBottom = parseFloat(style.paddingBottom) || 0
      const top = Math.floor(index / columns) * rowHeight
      if (top < element.scrollTop) element.scrollTop = top
      else if (paddingTop + top + tile + paddingBottom > element.scrollTop + element.clientHeight)
        element.scrollTop = paddingTop + top + tile + paddingBottom - element.clientHeight
    },
    [columns, rowHeight, tile, count],
  )

  const focusIndex = useCallback(
    (index: number) => {
      if (index < 0 || index >= count) return
      setActive(index)
      scrollToIndex(index)
      measure()
      // A tile already drawn takes the focus at once: when it is already the active one, nothing renders again
      // to hand it over.
      const cell = scroller.current?.querySelector<HTMLElement>(`[data-index="${index}"] > *`)
      if (cell) cell.focus({ preventScroll: true })
      else pendingFocus.current = index
    },
    [count, scrollToIndex, measure],
  )

  const focusStop = useCallback(() => {
    if (stop !== null) focusIndex(stop)
  }, [stop, focusIndex])

  useImperativeHandle(ref, () => ({ scrollToIndex, focusIndex, focusStop }), [scrollToIndex, focusIndex, focusStop])

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (stop === null) return
    if (onTileKeyDown?.(stop, event)) {
      event.preventDefault()
      return
    }
    if (event.altKey || event.metaKey) return
    const pageRows = Math.max(1, Math.floor((viewport.height || rowHeight) / rowHeight))
    const next = targetIndex(event.key, event.ctrlKey, stop, count, columns, pageRows)
    if (next === null) return
    event.preventDefault()
    focusIndex(next)
    if (next !== stop) onFocusMove?.(stop, next, event)
  }

  const cell = (index: number) => (
    <div
      key={index}
      className="virtual-grid-cell"
      role="gridcell"
      aria-colindex={(index % columns) + 1}
      aria-selected={isSelected ? isSelected(index) : undefined}
      data-index={index}
      style={{ width: tile, height: tile }}
    >
      {renderTile(index, { tabIndex: index === stop ? 0 : -1 })}
    </div>
  )
  const row = (number: number, cells: ReactNode[]) => (
    <div
      key={number}
      className="virtual-grid-row"
      role="row"
      aria-rowindex={number + 1}
      style={{ transform: `translateY(${number * rowHeight}px)`, gap, height: tile }}
    >
      {cells}
    </div>
  )

  const rowElements: ReactNode[] = []
  // The Tab stop's row, rendered even when it is scrolled away, so the focus never falls out of the grid.
  const stopRow = stop === null ? null : Math.floor(stop / columns)
  if (stop !== null && stopRow !== null && rows && stopRow < rows.first) rowElements.push(row(stopRow, [cell(stop)]))
  if (rows) {
    for (let number = rows.first; number <= rows.last; number++) {
      const cells: ReactNode[] = []
      for (let index = number * columns; index < Math.min(count, (number + 1) * columns); index++) cells.push(cell(index))
      rowElements.push(row(number, cells))
    }
  }
  if (stop !== null && stopRow !== null && rows && stopRow > rows.last) rowElements.push(row(stopRow, [cell(stop)]))

  return (
    <div className="virtual-grid" ref={scroller} onScroll={onScroll} data-testid="virtual-grid">
      {/* The grid's keys reach it from the focused tile inside; the tiles themselves are the focus stops. */}
      {/* eslint-disable-next-line jsx-a11y/interactive-supports-focus -- see above */}
      <div
        className="virtual-grid-body"
        role="grid"
        aria-label={label}
        aria-rowcount={rowCount}
        aria-colcount={columns}
        aria-multiselectable={isSelected ? true : undefined}
        style={{ height: Math.max(0, rowCount * rowHeight - gap) }}
        onKeyDown={onKeyDown}
        onFocus={() => setFocusWithin(true)}
        onBlur={(event) => {
          if (!event.currentTarget.contains(event.relatedTarget as Node | null)) setFocusWithin(false)
        }}
      >
        {rowElements}
      </div>
    </div>
  )
}
