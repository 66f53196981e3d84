// A scrolling grid of square tiles that keeps only the rows near the viewport in the DOM, so a library of
// any size costs the same few hundred elements.
import { useCallback, useEffect, useImperativeHandle, useLayoutEffect, useRef, useState, type ReactNode, type Ref } from 'react'
import { gridGeometry, visibleRows } from './layout'
import './VirtualGrid.css'

export interface VirtualGridHandle {
  // Scrolls the least distance that shows the tile at `index` whole.
  scrollToIndex(index: number): void
}

interface VirtualGridProps {
  count: number
  tileSize: number
  gap: number
  // Rows kept beyond each edge of the viewport.
  overscan?: number
  renderTile: (index: number) => ReactNode
  // The items [first, last] now in the DOM.
  onRangeChange?: (first: number, last: number) => void
  // The width tiles are laid out in, whenever it changes.
  onWidthChange?: (width: number) => void
  // Scrolls back to the top whenever it changes (a new list).
  resetKey?: string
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
  ref,
}: VirtualGridProps) {
  const scroller = useRef<HTMLDivElement>(null)
  const [viewport, setViewport] = useState<Viewport>({ width: 0, height: 0, scrollTop: 0 })
  const frame = useRef<number | null>(null)

  const measure = useCallback(() => {
    const element = scroller.current
    if (!element) return
    const style = getComputedStyle(element)
    const padding = (parseFloat(style.paddingLeft) || 0) + (parseFloat(style.paddingRight) || 0)
    setViewport((previous) => {
      const next = { width: element.clientWidth - padding, height: element.clientHeight, scrollTop: element.scrollTop }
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

  const onScroll = () => {
    if (frame.current !== null) return
    frame.current = requestAnimationFrame(() => {
      frame.current = null
      measure()
    })
  }

  useLayoutEffect(() => {
    if (scroller.current) scroller.current.scrollTop = 0
    measure()
  }, [resetKey, measure])

  const { columns, tile, rowHeight } = gridGeometry(viewport.width, tileSize, gap)
  const rowCount = Math.ceil(count / columns)
  const rows = viewport.width > 0 ? visibleRows(viewport.scrollTop, viewport.height, rowHeight, rowCount, overscan) : null
  const first = rows ? rows.first * columns : 0
  const last = rows ? Math.min(count - 1, (rows.last + 1) * columns - 1) : -1

  useEffect(() => {
    if (viewport.width > 0) onWidthChange?.(viewport.width)
  }, [viewport.width, onWidthChange])

  useEffect(() => {
    if (last >= first) onRangeChange?.(first, last)
  }, [first, last, onRangeChange])

  useImperativeHandle(
    ref,
    () => ({
      scrollToIndex(index: number) {
        const element = scroller.current
        if (!element || index < 0 || index >= count) return
        const top = Math.floor(index / columns) * rowHeight
        if (top < element.scrollTop) element.scrollTop = top
        else if (top + rowHeight > element.scrollTop + element.clientHeight)
          element.scrollTop = top + rowHeight - element.clientHeight
      },
    }),
    [columns, rowHeight, count],
  )

  const rowElements: ReactNode[] = []
  if (rows) {
    for (let row = rows.first; row <= rows.last; row++) {
      const tiles: ReactNode[] = []
      for (let index = row * columns; index < Math.min(count, (row + 1) * columns); index++)
        tiles.push(
          <div key={index} className="virtual-grid-cell" data-index={index} style={{ width: tile, height: tile }}>
            {renderTile(index)}
          </div>,
        )
      rowElements.push(
        <div
          key={row}
          className="virtual-grid-row"
          style={{ transform: `translateY(${row * rowHeight}px)`, gap, height: tile }}
        >
          {tiles}
        </div>,
      )
    }
  }

  return (
    <div className="virtual-grid" ref={scroller} onScroll={onScroll} data-testid="virtual-grid">
      <div className="virtual-grid-body" style={{ height: Math.max(0, rowCount * rowHeight - gap) }}>
        {rowElements}
      </div>
    </div>
  )
}
