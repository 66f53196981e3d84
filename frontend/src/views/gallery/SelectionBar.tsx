// What the gallery's selection offers: its size, the actions on it and Clear. Further actions join the bar.
import { useState } from 'react'
import { AddToCollection } from '../../components/collections/AddToCollection'
import type { GallerySelection } from './selection'
import './SelectionBar.css'

export function SelectionBar({ selection }: { selection: GallerySelection }) {
  const [picking, setPicking] = useState(false)
  if (selection.size === 0 && !picking) return null
  return (
    <div className="selection-bar" role="toolbar" aria-label="Selection" data-testid="selection-bar">
      <span data-testid="selection-count">{selection.size} selected</span>
      <button className="button" data-testid="selection-add-to-collection" onClick={() => setPicking(true)}>
        Add to collection…
      </button>
      <button className="button" data-testid="selection-clear" onClick={selection.clear}>
        Clear
      </button>
      {picking && (
        <AddToCollection items={selection.items} onClose={() => setPicking(false)} onAdded={selection.clear} />
      )}
    </div>
  )
}
