import { describe, expect, it } from 'vitest'
import { pagesForRows } from './paging'

describe('pagesForRows', () => {
  it.each([
    [0, 30, 200, [1]],
    [0, 199, 200, [1]],
    [190, 210, 200, [1, 2]],
    [200, 399, 200, [2]],
    [49_990, 50_030, 200, [250, 251]],
    // Nothing in view yet: the first page.
    [0, -1, 200, [1]],
    [5, 2, 200, [1]],
    [0, 10, 4, [1, 2, 3]],
  ])('rows %i..%i in pages of %i need %j', (first, last, perPage, pages) => {
    expect(pagesForRows(first, last, perPage)).toEqual(pages)
  })
})
