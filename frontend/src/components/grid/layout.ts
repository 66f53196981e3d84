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
