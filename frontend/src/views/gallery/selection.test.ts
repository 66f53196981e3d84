import { describe, expect, it } from 'vitest'
import type { ImageRecord } from '../../api/images'
import { afterClick, allLoaded, extended, NO_SELECTION, toggled, type SelectionState } from './selection'

// Ten items in grid order; ids repeat between the two directories, so only the full identity tells them apart.
const ITEMS: ImageRecord[] = Array.from(
  { length: 10 },
  (_, index) => ({ id: (index % 5) + 1, directory_id: index < 5 ? 1 : 2, library_id: 'lib' }) as ImageRecord,
)
// The grid has loaded every item but the ones at 3 and 7.
const loaded = (index: number) => (index === 3 || index === 7 ? undefined : ITEMS[index])
const indexes = (state: SelectionState) =>
  [...state.chosen.values()].map((item) => ITEMS.indexOf(item)).sort((a, b) => a - b)
const select = (...at: number[]) => at.reduce((state, index) => toggled(state, index, loaded), NO_SELECTION)

const PLAIN = { ctrlKey: false, metaKey: false, shiftKey: false }
const CTRL = { ...PLAIN, ctrlKey: true }
const CMD = { ...PLAIN, metaKey: true }
const SHIFT = { ...PLAIN, shiftKey: true }

describe('the gallery selection', () => {
  it('keeps items with the same id in two directories apart', () => {
    const state = select(0, 5)
    expect(ITEMS[0].id).toBe(ITEMS[5].id)
    expect(indexes(state)).toEqual([0, 5])
    expect(indexes(toggled(state, 5, loaded))).toEqual([0])
  })

  it.each([
    { name: 'a plain click with nothing selected opens', before: [], click: 2, modifiers: PLAIN, after: null, anchor: null },
    { name: 'Ctrl+click adds', before: [], click: 2, modifiers: CTRL, after: [2], anchor: 2 },
    { name: 'Cmd+click adds', before: [0], click: 2, modifiers: CMD, after: [0, 2], anchor: 2 },
    { name: 'Ctrl+click on a selected tile removes it', before: [0, 2], click: 2, modifiers: CTRL, after: [0], anchor: 2 },
    { name: 'a plain click toggles while something is selected', before: [0], click: 4, modifiers: PLAIN, after: [0, 4], anchor: 4 },
    { name: 'a plain click can empty the selection', before: [4], click: 4, modifiers: PLAIN, after: [], anchor: 4 },
    { name: 'Shift+click without an anchor toggles', before: [], click: 6, modifiers: SHIFT, after: [6], anchor: 6 },
    { name: 'Shift+click adds the range forward, over loaded items only', before: [1], click: 8, modifiers: SHIFT, after: [1, 2, 4, 5, 6, 8], anchor: 1 },
    { name: 'Shift+click adds the range backward', before: [6], click: 2, modifiers: SHIFT, after: [2, 4, 5, 6], anchor: 6 },
    { name: 'a click on a tile not loaded yet changes nothing', before: [0], click: 3, modifiers: CTRL, after: [0], anchor: 0 },
  ])('$name', ({ before, click, modifiers, after, anchor }) => {
    const next = afterClick(select(...before), click, modifiers, loaded)
    if (after === null) {
      expect(next).toBeNull()
      return
    }
    expect(next && indexes(next)).toEqual(after)
    expect(next?.anchor).toBe(anchor)
  })

  it('extends from the anchor by keyboard, and from where the keyboard started without one', () => {
    // Shift+Right twice from tile 4 with nothing selected: 4 to 6.
    let state = extended(NO_SELECTION, 4, 5, loaded)
    state = extended(state, 5, 6, loaded)
    expect(indexes(state)).toEqual([4, 5, 6])
    expect(state.anchor).toBe(4)
    // With an anchor the range starts there, whatever tile the keyboard leaves.
    const anchored = extended(select(1), 8, 9, loaded)
    expect(indexes(anchored)).toEqual([1, 2, 4, 5, 6, 8, 9])
  })

  it('selects every loaded item, keeping what was selected', () => {
    expect(indexes(allLoaded(select(0), ITEMS.length, loaded))).toEqual([0, 1, 2, 4, 5, 6, 8, 9])
    expect(indexes(allLoaded(NO_SELECTION, 0, loaded))).toEqual([])
  })
})
