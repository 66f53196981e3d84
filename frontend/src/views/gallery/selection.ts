// The gallery's selection: Ctrl/Cmd+click toggles a tile, Shift+click adds the range from the last toggled tile,
// Escape clears. Items are kept by their full identity (library, directory, id), since ids repeat between
// directories, with their records, so actions on the selection need no list page to be loaded.
import { useCallback, useEffect, useState, type MouseEvent } from 'react'
import { itemKey, type ImageRecord } from '../../api/images'

export interface GallerySelection {
  items: ImageRecord[]
  size: number
  has: (item: ImageRecord) => boolean
  // A click on the tile at `index`: true when it changed the selection (the click opens nothing then).
  click: (index: number, event: Pick<MouseEvent, 'ctrlKey' | 'metaKey' | 'shiftKey'>) => boolean
  clear: () => void
}

export function useGallerySelection(itemAt: (index: number) => ImageRecord | undefined, active: boolean, resetKey: string): GallerySelection {
  const [chosen, setChosen] = useState<Map<string, ImageRecord>>(() => new Map())
  const [anchor, setAnchor] = useState<number | null>(null)
  // Another list (filters, sort order) starts with nothing selected: its indexes mean other items.
  const [shownList, setShownList] = useState(resetKey)
  if (shownList !== resetKey) {
    setShownList(resetKey)
    setChosen(new Map())
    setAnchor(null)
  }

  const clear = useCallback(() => {
    setChosen(new Map())
    setAnchor(null)
  }, [])

  useEffect(() => {
    if (!active || chosen.size === 0) return
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === 'Escape' && !event.defaultPrevented) clear()
    }
    window.addEventListener('keydown', onKeyDown)
    return () => window.removeEventListener('keydown', onKeyDown)
  }, [active, chosen.size, clear])

  const click: GallerySelection['click'] = (index, event) => {
    if (event.shiftKey && anchor !== null) {
      const [first, last] = anchor < index ? [anchor, index] : [index, anchor]
      setChosen((current) => {
        const next = new Map(current)
        for (let at = first; at <= last; at++) {
          const item = itemAt(at)
          if (item) next.set(itemKey(item), item)
        }
        return next
      })
      return true
    }
    if (!(event.ctrlKey || event.metaKey || event.shiftKey)) return false
    const item = itemAt(index)
    if (!item) return true
    const key = itemKey(item)
    setChosen((current) => {
      const next = new Map(current)
      if (next.has(key)) next.delete(key)
      else next.set(key, item)
      return next
    })
    setAnchor(index)
    return true
  }

  return {
    items: [...chosen.values()],
    size: chosen.size,
    has: (item) => chosen.has(itemKey(item)),
    click,
    clear,
  }
}
