// Geometry of the virtual grid: square tiles in rows, stretched to fill the width.

export interface GridGeometry {
  columns: number
  // Side of one tile in pixels, after stretching.
  tile: number
  // Height of one row: the tile and the gap below it.
  rowHeight: number
}

export function gridGeometry(width: number, tileSize: number, gap: number): GridGeometry {
  const columns = Math.max(1, Math.floor((width + gap) / (tileSize + gap)))
  const tile = Math.max(1, (width - gap * (columns - 1)) / columns)
  return { columns, tile, rowHeight: tile + gap }
}

// Rows [first, last] (inclusive) that intersect the viewport, widened by `overscan` rows on both sides;
// null when there is no row.
export function visibleRows(
  scrollTop: number,
  viewportHeight: number,
  rowHeight: number,
  rowCount: number,
  overscan: number,
): { first: number; last: number } | null {
  if (rowCount <= 0 || rowHeight <= 0) return null
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - overscan)
  const last = Math.min(rowCount - 1, Math.ceil((scrollTop + viewportHeight) / rowHeight) - 1 + overscan)
  return first > last ? null : { first, last }
}

export const MIN_PER_PAGE = 50
export const MAX_PER_PAGE = 400

// The list's page size: the tiles that fill two screens (columns across the width times the rows of the
// window's height), between MIN_PER_PAGE and MAX_PER_PAGE.
export function perPageFor(width: number, windowHeight: number, tileSize: number, gap: number): number {
  const { columns, rowHeight } = gridGeometry(width, tileSize, gap)
  const rows = Math.max(1, Math.ceil(windowHeight / rowHeight))
  return Math.min(MAX_PER_PAGE, Math.max(MIN_PER_PAGE, columns * rows * 2))
}

// The pages (1-based) of `perPage` items that hold the items first..last (0-based, inclusive).
export function pagesCovering(first: number, last: number, perPage: number): number[] {
  if (last < first || perPage <= 0) return []
  const pages: number[] = []
  for (let page = Math.floor(first / perPage) + 1; page <= Math.floor(last / perPage) + 1; page++) pages.push(page)
  return pages
}

// The tile a navigation key moves to from `from` in a grid of `count` tiles in `columns` columns, `pageRows`
// rows to a screen: the arrows by one tile or one row, Home and End to the row's ends (with Ctrl, the list's),
// Page Up and Page Down by a screen. Null for any other key, and where the key leads nowhere new.
export function targetIndex(
  key: string,
  ctrl: boolean,
  from: number,
  count: number,
  columns: number,
  pageRows: number,
): number | null {
  if (count <= 0) return null
  const rowStart = from - (from % columns)
  let to: number
  switch (key) {
    case 'ArrowLeft':
      to = from - 1
      break
    case 'ArrowRight':
      to = from + 1
      break
    case 'ArrowUp':
      to = from - columns
      break
    case 'ArrowDown':
      // The last row may be short: Down from above its end goes to the last item.
      to = from + columns < count ? from + columns : Math.floor((count - 1) / columns) > Math.floor(from / columns) ? count - 1 : from
      break
    case 'Home':
      to = ctrl ? 0 : rowStart
      break
    case 'End':
      to = ctrl ? count - 1 : Math.min(count - 1, rowStart + columns - 1)
      break
    case 'PageUp':
      to = Math.max(from % columns, from - pageRows * columns)
      break
    case 'PageDown':
      to = from + pageRows * columns < count ? from + pageRows * columns : count - 1
      break
    default:
      return null
  }
  if (to < 0 || to >= count || to === from) return null
  return to
}
