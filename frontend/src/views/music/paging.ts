// Which pages of a listing the rows in view need.
import { MUSIC_PAGE_SIZE } from '../../api/music'
import { pagesCovering } from '../../components/grid/layout'

// The pages (1-based) of `perPage` rows that hold the rows first..last (0-based, inclusive); the first page while no
// row is known to be in view.
export function pagesForRows(first: number, last: number, perPage = MUSIC_PAGE_SIZE): number[] {
  const pages = first >= 0 ? pagesCovering(first, last, perPage) : []
  return pages.length > 0 ? pages : [1]
}
