// The gallery's selection. A click on a tile's check mark, or Ctrl/Cmd+click on the tile, toggles it; Shift+click
// adds the range from the last toggled tile; while anything is selected a plain click toggles too. Ctrl+A takes
// every loaded item, Escape clears, and by keyboard Space toggles the focused tile and Shift+arrow extends.
// Items are kept by their full identity (library, directory, id), since ids repeat between directories, with
// their records, so actions on the selection need no list page to be loaded. Ranges cover only the items the
// grid has loaded: an item not yet fetched is not known, and is never acted on unseen.
import { useCallback, useEffect, useState, type MouseEvent } from 'react'
import { itemKey, type ImageRecord } from '../../api/images'

export interface SelectionState {
  chosen: ReadonlyMap<string, ImageRecord>
  // The index of the last toggled tile, where a range starts.
  anchor: number | null
}

export const NO_SELECTION: SelectionState = { chosen: new Map(), anchor: null }

type ItemAt = (index: number) => ImageRecord | undefined
type Modifiers = Pick<MouseEvent, 'ctrlKey' | 'metaKey' | 'shiftKey'>

// The tile at `index` toggled; it becomes the anchor.
export function toggled(state: SelectionState, index: number, itemAt: ItemAt): SelectionState {
  const item = itemAt(index)
  if (!item) return state
  const chosen = new Map(state.chosen)
  const key = itemKey(item)
  if (chosen.has(key)) chosen.delete(key)
  else chosen.set(key, item)
  return { chosen, anchor: index }
}

// Every loaded item from `from` to `to` (either way round) added; the anchor stays.
export function withRange(state: SelectionState, from: number, to: number, itemAt: ItemAt): SelectionState {
  const [first, last] = from < to ? [from, to] : [to, from]
  const chosen = new Map(state.chosen)
  for (let index = first; index <= last; index++) {
    const item = itemAt(index)
    if (item) chosen.set(itemKey(item), item)
  }
  return { chosen, anchor: state.anchor }
}

// A click on the tile at `index`: the new state, or null when the click is no selection click (it opens the item).
export function afterClick(state: SelectionState, index: number, modifiers: Modifiers, itemAt: ItemAt): SelectionState | null {
  if (modifiers.shiftKey && state.anchor !== null) return withRange(state, state.anchor, index, itemAt)
  if (modifiers.ctrlKey || modifiers.metaKey || modifiers.shiftKey || state.chosen.size > 0)
    return toggled(state, index, itemAt)
  return null
}

// Shift+arrow from the tile at `from` to the one at `to`: the range from the anchor (or from where the keyboard
// started) to `to` is added.
export function extended(state: SelectionState, from: number, to: number, itemAt: ItemAt): SelectionState {
  const anchor = state.anchor ?? from
  return withRange({ ...state, anchor }, anchor, to, itemAt)
}

// Every loaded item of a list of `count`.
export function allLoaded(state: SelectionState, count: number, itemAt: ItemAt): SelectionState {
  return count > 0 ? withRange(state, 0, count - 1, itemAt) : state
}

// A key pressed where the page's own text editing or a dialog has it, which keeps its usual meaning there.
function keyBelongsElsewhere(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false
  if (target.closest('[role="dialog"]')) return true
  return target.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName)
}

export interface GallerySelection {
  items: ImageRecord[]
  size: number
  has: (item: ImageRecord) => boolean
  // A click on the tile at `index`: true when it changed the selection (the click opens nothing then).
  click: (index: number, event: Modifiers) => boolean
  // The check mark of the tile at `index`, or Space on it.
  toggle: (index: number) => void
  // Shift+arrow from `from` to `to`.
  extend: (from: number, to: number) => void
  selectAll: () => void
  clear: () => void
}

// `count` is the list's length; `active` is false while something covers the grid (the lightbox), and a new
// `resetKey` (other filters or sort order) starts with nothing selected, since its indexes mean other items.
export function useGallerySelection(itemAt: ItemAt, count: number, active: boolean, resetKey: string): GallerySelection {
  const [state, setState] = useState<SelectionState>(NO_SELECTION)
  const [shownList, setShownList] = useState(resetKey)
  if (shownList !== resetKey) {
    setShownList(resetKey)
    setState(NO_SELECTION)
  }

  const clear = useCallback(() => setState(NO_SELECTION), [])
  const selectAll = useCallback(() => setState((current) => allLoaded(current, count, itemAt)), [count, itemAt])

  useEffect(() => {
    if (!active) return
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.defaultPrevented || keyBelongsElsewhere(event.target)) return
      if (event.key === 'Escape' && state.chosen.size > 0) clear()
      else if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === 'a' && count > 0) {
        event.preventDefault()
        selectAll()
      }
    }
    window.addEventListener('keydown', onKeyDown)
    return () => window.removeEventListener('keydown', onKeyDown)
  }, [active, state.chosen.size, count, clear, selectAll])

  const click: GallerySelection['click'] = (index, event) => {
    const next = afterClick(state, index, event, itemAt)
    if (next === null) return false
    setState(next)
    return true
  }

  return {
    items: [...state.chosen.values()],
    size: state.chosen.size,
    has: (item) => state.chosen.has(itemKey(item)),
    click,
    toggle: (index) => setState((current) => toggled(current, index, itemAt)),
    extend: (from, to) => setState((current) => extended(current, from, to, itemAt)),
    selectAll,
    clear,
  }
}
