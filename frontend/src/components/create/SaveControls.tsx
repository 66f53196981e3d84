// Save to library under the studio: each tile's Save (to the current destination) with its destination menu,
// its spinner while saving and its check mark once saved, and Save all for the session's unsaved final outputs.
import { useQueryClient } from '@tanstack/react-query'
import { useEffect, useRef, useState, useSyncExternalStore, type KeyboardEvent } from 'react'
import { apiTarget } from '../../api/client'
import { ensureOutputDirectory, importOutput, type StudioOutput } from '../../api/create'
import { directoryKeys, useImageDirectories } from '../../api/directories'
import { useMountedLibraries } from '../../api/libraries'
import { detectEnvironment } from '../../env'
import { useToast } from '../Toasts'
import {
  currentDestination,
  destinationKey,
  destinationLabel,
  destinationMenu,
  onThisComputer,
  rememberDestination,
  runSave,
  runSaveAll,
  saveStates,
  type DestinationGroup,
  type SaveDestination,
} from './saveOutputs'

const API = { ensureOutputDirectory: () => ensureOutputDirectory(), importOutput }
// The menu's largest size (CreateDrawer.css).
const MENU_WIDTH = 240
const MENU_HEIGHT = 320

type MenuPlace = { left: number; top: number } | { left: number; bottom: number }

// The destinations the menus offer, and the one Save uses.
export function useSaveDestinations(): { groups: DestinationGroup[]; current: SaveDestination | null; choose: (d: SaveDestination) => void } {
  const directories = useImageDirectories()
  const libraries = useMountedLibraries()
  const [, setChosen] = useState(0)
  const offered = onThisComputer(detectEnvironment(), apiTarget(), window.location.hostname)
  const groups = destinationMenu(directories.data?.directories ?? [], libraries.data ?? [], offered)
  return {
    groups,
    current: currentDestination(groups),
    choose: (destination) => {
      rememberDestination(destination)
      setChosen((count) => count + 1)
    },
  }
}

function useSaveStates() {
  useSyncExternalStore(saveStates.subscribe, saveStates.snapshot)
  return saveStates
}

function useSaver(sessionId: string) {
  const toast = useToast()
  const client = useQueryClient()
  const done = () => client.invalidateQueries({ queryKey: directoryKeys.list })
  return {
    save: (output: StudioOutput, destination: SaveDestination) =>
      runSave(saveStates, API, sessionId, output, destination, toast).finally(done),
    saveAll: (outputs: readonly StudioOutput[], destination: SaveDestination) =>
      runSaveAll(saveStates, API, sessionId, outputs, destination, toast).finally(done),
  }
}

export function SaveAll({ sessionId, outputs }: { sessionId: string; outputs: readonly StudioOutput[] }) {
  const states = useSaveStates()
  const { current } = useSaveDestinations()
  const saver = useSaver(sessionId)
  const [running, setRunning] = useState(false)
  const unsaved = states.unsavedFinals(sessionId, outputs)
  if (outputs.every((output) => !output.final)) return null
  return (
    <div className="create-save-all">
      <button
        type="button"
        className="button"
        data-testid="create-save-all"
        disabled={running || current === null || unsaved.length === 0}
        title={current ? `Save every unsaved picture to ${destinationLabel(current)}` : undefined}
        onClick={() => {
          if (current === null) return
          setRunning(true)
          void saver.saveAll(outputs, current).finally(() => setRunning(false))
        }}
      >
        Save all
      </button>
      {current !== null && (
        <span className="create-save-target" data-testid="create-save-target">
          to {destinationLabel(current)}
        </span>
      )}
    </div>
  )
}

export function SaveTile({ sessionId, output }: { sessionId: string; output: StudioOutput }) {
  const states = useSaveStates()
  const { groups, current, choose } = useSaveDestinations()
  const saver = useSaver(sessionId)
  // Where the menu opens: over the strip (which scrolls and would clip it), below its toggle, or above it when
  // the window has no room below.
  const [menuAt, setMenuAt] = useState<MenuPlace | null>(null)
  const menuOpen = menuAt !== null
  const setMenuOpen = (open: boolean, toggle?: HTMLElement) => {
    if (!open || !toggle) return setMenuAt(null)
    const box = toggle.getBoundingClientRect()
    const left = Math.max(8, Math.min(box.left, window.innerWidth - MENU_WIDTH - 8))
    setMenuAt(box.bottom + 4 + MENU_HEIGHT <= window.innerHeight ? { left, top: box.bottom + 4 } : { left, bottom: window.innerHeight - box.top + 4 })
  }
  const state = states.get(sessionId, output.id)
  const saving = state?.status === 'saving'
  const saved = state?.status === 'saved'
  return (
    <div className="create-save" data-testid="create-save-controls" data-state={state?.status ?? 'unsaved'}>
      <button
        type="button"
        className="button create-save-button"
        data-testid="create-save"
        disabled={saving || current === null}
        title={current ? `Save to ${destinationLabel(current)}` : 'No folder to save to'}
        onClick={() => current && void saver.save(output, current)}
      >
        Save
      </button>
      <button
        type="button"
        className="button create-save-more"
        data-testid="create-save-menu-toggle"
        aria-label="Save to…"
        aria-haspopup="menu"
        aria-expanded={menuOpen}
        disabled={saving || groups.length === 0}
        onClick={(event) => setMenuOpen(!menuOpen, event.currentTarget)}
      >
        ▾
      </button>
      {saving && <span className="spinner create-save-spinner" role="status" aria-label="Saving" data-testid="create-save-spinner" />}
      {saved && (
        <span className="create-saved" role="img" aria-label={`Saved in ${state.folder}`} title={`Saved in ${state.folder}`} data-testid="create-saved">
          ✓
        </span>
      )}
      {menuAt !== null && (
        <DestinationMenu
          at={menuAt}
          groups={groups}
          current={current}
          onClose={() => setMenuOpen(false)}
          onChoose={(destination) => {
            setMenuOpen(false)
            choose(destination)
            void saver.save(output, destination)
          }}
        />
      )}
    </div>
  )
}

function DestinationMenu({
  at,
  groups,
  current,
  onChoose,
  onClose,
}: {
  at: MenuPlace
  groups: DestinationGroup[]
  current: SaveDestination | null
  onChoose: (destination: SaveDestination) => void
  onClose: () => void
}) {
  const box = useRef<HTMLDivElement>(null)
  useEffect(() => {
    box.current?.querySelector<HTMLButtonElement>('button')?.focus({ preventScroll: true })
  }, [])
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== 'Escape') return
    // Only the menu closes; the drawer stays.
    event.preventDefault()
    event.stopPropagation()
    onClose()
  }
  const currentKey = current ? destinationKey(current) : null
  return (
    <div ref={box} className="create-save-menu" role="menu" aria-label="Save to" data-testid="create-save-menu" tabIndex={-1} style={at} onKeyDown={onKeyDown}>
      {groups.map((group) => (
        <div key={group.library ?? 'created'} role="group" aria-label={group.library ?? 'Created Images'} className="create-save-group">
          {group.library !== null && <div className="create-save-library">{group.library}</div>}
          {group.choices.map((choice) => (
            <button
              key={destinationKey(choice)}
              type="button"
              role="menuitem"
              className={destinationKey(choice) === currentKey ? 'create-save-choice create-save-current' : 'create-save-choice'}
              data-testid="create-save-choice"
              data-destination={destinationKey(choice)}
              onClick={() => onChoose(choice)}
            >
              {destinationLabel(choice)}
            </button>
          ))}
        </div>
      ))}
    </div>
  )
}
