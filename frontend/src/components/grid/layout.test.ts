import { describe, expect, it } from 'vitest'
import { gridGeometry, MAX_PER_PAGE, MIN_PER_PAGE, pagesCovering, perPageFor, targetIndex, visibleRows } from './layout'

describe('grid geometry', () => {
  it('fits as many tiles as the width takes and stretches them to fill it', () => {
    expect(gridGeometry(1000, 180, 6)).toEqual({ columns: 5, tile: 195.2, rowHeight: 201.2 })
    expect(gridGeometry(186 * 4 - 6, 180, 6).columns).toBe(4)
    expect(gridGeometry(100, 180, 6)).toEqual({ columns: 1, tile: 100, rowHeight: 106 })
  })

  it('keeps the rows around the viewport', () => {
    expect(visibleRows(0, 600, 200, 1000, 2)).toEqual({ first: 0, last: 4 })
    expect(visibleRows(200_000, 600, 200, 1000, 2)).toEqual({ first: 998, last: 999 })
    expect(visibleRows(10_050, 600, 200, 1000, 1)).toEqual({ first: 49, last: 54 })
    expect(visibleRows(0, 600, 200, 0, 2)).toBeNull()
  })
})

describe('the page size', () => {
  it.each([
    // width, window height, tile: columns x rows x 2
    [1400, 900, 120, 11 * 8 * 2],
    [1900, 1000, 180, 10 * 6 * 2],
    [2500, 1400, 120, 400],
    [1000, 800, 180, 50],
    [400, 300, 300, 50],
  ])('for a %i px grid in a %i px high window with %i px tiles is %i', (width, height, tile, expected) => {
    expect(perPageFor(width, height, tile, 6)).toBe(expected)
  })

  it('stays between the bounds for any window', () => {
    for (const width of [1, 320, 1280, 3840, 7680])
      for (const height of [1, 480, 2160, 4320])
        for (const tile of [110, 180, 340]) {
          const perPage = perPageFor(width, height, tile, 6)
          expect(perPage).toBeGreaterThanOrEqual(MIN_PER_PAGE)
          expect(perPage).toBeLessThanOrEqual(MAX_PER_PAGE)
        }
  })

  it('names the pages that hold a range of items', () => {
    expect(pagesCovering(0, 49, 50)).toEqual([1])
    expect(pagesCovering(40, 60, 50)).toEqual([1, 2])
    expect(pagesCovering(4999, 5100, 100)).toEqual([50, 51, 52])
    expect(pagesCovering(10, 5, 50)).toEqual([])
  })
})

describe('keyboard moves in the grid', () => {
  // 23 tiles in 5 columns (the last row holds 3), 2 rows to a screen.
  it.each([
    ['ArrowRight', false, 4, 5],
    ['ArrowLeft', false, 5, 4],
    ['ArrowLeft', false, 0, null],
    ['ArrowRight', false, 22, null],
    ['ArrowDown', false, 7, 12],
    ['ArrowDown', false, 19, 22],
    ['ArrowDown', false, 21, null],
    ['ArrowUp', false, 7, 2],
    ['ArrowUp', false, 2, null],
    ['Home', false, 8, 5],
    ['End', false, 6, 9],
    ['End', false, 20, 22],
    ['Home', true, 17, 0],
    ['End', true, 3, 22],
    ['PageDown', false, 1, 11],
    ['PageDown', false, 16, 22],
    ['PageUp', false, 13, 3],
    ['PageUp', false, 6, 1],
    ['Enter', false, 6, null],
  ] as const)('%s (ctrl %s) from %i goes to %s', (key, ctrl, from, to) => {
    expect(targetIndex(key, ctrl, from, 23, 5, 2)).toBe(to)
  })
})
