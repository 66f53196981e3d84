// The context menu of a gallery or collection tile: Open, in the desktop window Copy image and Show in folder, and
// Share… for items of the primary library.
// In the desktop window the program is told as well (it only logs it).
import { lazy, Suspense, useState, type KeyboardEvent, type MouseEvent, type ReactNode, type RefObject } from 'react'
import { createPortal } from 'react-dom'
import { isRemoteTarget } from '../../api/base'
import { apiTarget, mediaUrl } from '../../api/client'
import { itemKey } from '../../api/images'
import { usePrimaryLibraryId } from '../../api/libraries'
import { errorMessage } from '../../errors'
import { useShell } from '../../shell/context'
import { useToast } from '../Toasts'
import { ContextMenu, type ContextMenuEntry } from './ContextMenu'
import { canCopyImage, opensContextMenu } from './menuKeys'

// Loaded when first opened, with its QR code.
const ShareDialog = lazy(async () => ({ default: (await import('../share/ShareDialog')).ShareDialog }))

export const COPIED = 'Copied to clipboard!'
export const CANNOT_COPY = 'Cannot copy this file'

export interface TileMenuItem {
  filename: string
  url: string
  file_path: string | null
  // A library item's address, for sharing it.
  id?: number
  directory_id?: number | null
  library_id?: string | null
  original_filename?: string | null
}

interface TileMenu {
  // While the menu is open the tile keeps no tooltip: the browser would draw its name over the first entries.
  open: boolean
  onContextMenu: (event: MouseEvent<HTMLElement>) => void
  onKeyDown: (event: KeyboardEvent<HTMLElement>) => boolean
  menu: ReactNode
}

// `owner` is the tile, which gets the keyboard back when the menu closes.
export function useTileMenu(item: TileMenuItem | null, isVideo: boolean, open: () => void, owner: RefObject<HTMLElement | null>): TileMenu {
  const shell = useShell()
  const toast = useToast()
  const [at, setAt] = useState<{ x: number; y: number } | null>(null)
  const [sharing, setSharing] = useState<string | null>(null)
  // Whether the item is the primary library's is asked only once a menu opens (the libraries' list).
  const shareTarget: ShareTarget | null =
    item && item.id !== undefined && item.directory_id != null && item.library_id != null && !isRemoteTarget(apiTarget())
      ? {
          id: item.id,
          directory_id: item.directory_id,
          library_id: item.library_id,
          filename: item.filename,
          original_filename: item.original_filename ?? null,
        }
      : null

  const show = (x: number, y: number) => {
    if (!item) return
    setAt({ x, y })
    if (shell)
      void shell.showImageContextMenu({ imageUrl: absoluteUrl(item.url), filePath: item.file_path, isVideo })
  }

  const entries: ContextMenuEntry[] = []
  if (item) {
    entries.push({ label: 'Open', testId: 'tile-menu-open', run: open })
    if (shell && canCopyImage(item.filename))
      entries.push({
        label: 'Copy image',
        testId: 'tile-menu-copy',
        run: () => {
          shell.copyImageToClipboard(absoluteUrl(item.url)).then(
            (answer) => (answer.success ? toast(COPIED, 'success') : toast(`${CANNOT_COPY}: ${answer.error ?? ''}`, 'error')),
            (error: unknown) => toast(`${CANNOT_COPY}: ${errorMessage(error)}`, 'error'),
          )
        },
      })
    const filePath = item.file_path
    if (shell && filePath)
      entries.push({
        label: 'Show in folder',
        testId: 'tile-menu-show-in-folder',
        run: () => void shell.showInFolder(filePath).catch((error: unknown) => toast(errorMessage(error), 'error')),
      })
  }

  return {
    open: at !== null,
    onContextMenu(event) {
      if (!item) return
      event.preventDefault()
      show(event.clientX, event.clientY)
    },
    onKeyDown(event) {
      if (!item || !opensContextMenu(event)) return false
      event.preventDefault()
      const box = event.currentTarget.getBoundingClientRect()
      show(box.left + box.width / 2, box.top + box.height / 2)
      return true
    },
    menu: (
      <>
        {at && (
          <MenuWithShare
            x={at.x}
            y={at.y}
            entries={entries}
            shareTarget={shareTarget}
            onShare={(target) => setSharing(itemKey(target))}
            owner={owner}
            onClose={() => setAt(null)}
          />
        )}
        {/* Over the page, not inside the tile's cell, which the grid places by a transform. */}
        {shareTarget &&
          sharing === itemKey(shareTarget) &&
          createPortal(
            <Suspense fallback={null}>
              <ShareDialog item={shareTarget} onClose={() => setSharing(null)} />
            </Suspense>,
            document.body,
          )}
      </>
    ),
  }
}

interface ShareTarget {
  id: number
  directory_id: number
  library_id: string
  filename: string
  original_filename: string | null
}

interface MenuWithShareProps {
  x: number
  y: number
  entries: ContextMenuEntry[]
  shareTarget: ShareTarget | null
  onShare: (target: ShareTarget) => void
  owner: RefObject<HTMLElement | null>
  onClose: () => void
}

// The menu, with Share… last for an item of the primary library: a share names no library, and the program looks
// every shared item up in the primary one.
function MenuWithShare({ x, y, entries, shareTarget, onShare, owner, onClose }: MenuWithShareProps) {
  const primaryLibrary = usePrimaryLibraryId()
  const all =
    shareTarget && shareTarget.library_id === primaryLibrary
      ? [...entries, { label: 'Share…', testId: 'tile-menu-share', run: () => onShare(shareTarget) }]
      : entries
  return <ContextMenu x={x} y={y} entries={all} owner={owner} label="Item actions" onClose={onClose} />
}

// The copy's download is made by the program, so the URL must name the server, never the page's own scheme.
function absoluteUrl(url: string): string {
  const made = mediaUrl(url)
  return /^[a-z][a-z0-9+.-]*:/i.test(made) ? made : new URL(made, window.location.origin).href
}
