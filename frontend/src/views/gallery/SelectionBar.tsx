// The bar at the foot of the gallery while something is selected: how many, and what can be done with them.
// While an action runs the bar waits for it; the actions that take items out of the grid (discard, move,
// delete) end the selection, the others keep it for the next action.
import { useLayoutEffect, useRef, useState, type RefObject } from 'react'
import type { BatchTask } from '../../api/curation'
import { AddToCollection } from '../../components/collections/AddToCollection'
import { formatNumber } from '../../format'
import type { CurationActions } from './curationActions'
import { DeleteDialog, MoveDialog } from './CurationDialogs'
import type { GallerySelection } from './selection'
import './SelectionBar.css'

export type BarDialog = 'collection' | 'move' | 'delete'

interface SelectionBarProps {
  selection: GallerySelection
  actions: CurationActions
  // The open dialog; the gallery opens the delete confirmation from the keyboard too.
  dialog: BarDialog | null
  onDialog: (dialog: BarDialog | null) => void
}

const TASKS: { task: BatchTask; label: string }[] = [
  { task: 'retag', label: 'Retag' },
  { task: 'age-detect', label: 'Detect ages' },
  { task: 'extract-metadata', label: 'Extract metadata' },
]

// Toasts stand above the bar while it shows, so a report never hides the buttons it is about.
function useLiftsToasts(bar: RefObject<HTMLDivElement | null>, shown: boolean) {
  useLayoutEffect(() => {
    const element = bar.current
    if (!shown || !element) return
    const root = document.documentElement
    const lift = () => root.style.setProperty('--selection-bar-height', `${element.offsetHeight}px`)
    lift()
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(lift)
    observer?.observe(element)
    return () => {
      observer?.disconnect()
      root.style.removeProperty('--selection-bar-height')
    }
  }, [bar, shown])
}

export function SelectionBar({ selection, actions, dialog, onDialog }: SelectionBarProps) {
  const [busy, setBusy] = useState(false)
  const element = useRef<HTMLDivElement>(null)
  const shown = selection.size > 0 || dialog !== null
  useLiftsToasts(element, shown)
  if (!shown) return null
  const items = selection.items

  const run = async (action: () => Promise<void>, clears: boolean) => {
    setBusy(true)
    try {
      await action()
    } finally {
      setBusy(false)
      onDialog(null)
      if (clears) selection.clear()
    }
  }

  const button = (testId: string, label: string, onClick: () => void, danger = false) => (
    <button
      key={testId}
      type="button"
      className={danger ? 'button selection-danger' : 'button'}
      data-testid={testId}
      disabled={busy || selection.size === 0}
      onClick={onClick}
    >
      {label}
    </button>
  )

  return (
    <>
      <div ref={element} className="selection-bar" role="toolbar" aria-label="Selection" aria-busy={busy} data-testid="selection-bar">
        <span className="selection-count" data-testid="selection-count">
          {formatNumber(selection.size)} selected
        </span>
        <span className="selection-group">
          {button('selection-clear', 'Clear', selection.clear)}
          {button('selection-select-all', 'Select all', selection.selectAll)}
        </span>
        <span className="selection-group">
          {button('selection-add-to-collection', 'Add to collection…', () => onDialog('collection'))}
          {button('selection-favourite', 'Favourite', () => void run(() => actions.favourite(items), false))}
          {button('selection-unfavourite', 'Unfavourite', () => void run(() => actions.unfavourite(items), false))}
          {button('selection-move', 'Move to folder…', () => onDialog('move'))}
        </span>
        <span className="selection-group">
          {TASKS.map(({ task, label }) => button(`selection-${task}`, label, () => void run(() => actions.queue(task, items), false)))}
        </span>
        <span className="selection-group">
          {button('selection-discard', 'Discard', () => void run(() => actions.discard(items), true))}
          {button('selection-delete', 'Delete…', () => onDialog('delete'), true)}
        </span>
      </div>
      {dialog === 'collection' && (
        <AddToCollection items={items} onClose={() => onDialog(null)} onAdded={selection.clear} />
      )}
      {dialog === 'move' && (
        <MoveDialog
          count={selection.size}
          busy={busy}
          onCancel={() => onDialog(null)}
          onMove={(target) => void run(() => actions.move(items, target), true)}
        />
      )}
      {dialog === 'delete' && (
        <DeleteDialog
          count={selection.size}
          busy={busy}
          onCancel={() => onDialog(null)}
          onDelete={(deleteFiles) => void run(() => actions.remove(items, deleteFiles), true)}
        />
      )}
    </>
  )
}
