// The desktop window's own title bar (the window has no system decorations): move, resize, minimize to
// the tray, maximize or restore, close, quit, and open a media file.
import { useEffect, useState, type MouseEvent, type ReactNode } from 'react'
import { ServerSwitch } from '../servers/ServerSwitch'
import { useShell } from '../shell/context'
import { useDirectFiles } from './lightbox/DirectFiles'
import './TitleBar.css'

// A burst of resize events settles before the page asks whether the window is maximized.
const MAXIMIZED_RECHECK_MS = 80

function Glyph({ children }: { children: ReactNode }) {
  return (
    <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.4">
      {children}
    </svg>
  )
}

export default function TitleBar() {
  const shell = useShell()
  const directFiles = useDirectFiles()
  const [version, setVersion] = useState('')
  const [maximized, setMaximized] = useState(false)

  useEffect(() => {
    if (!shell) return
    let live = true
    void shell.getAppVersion().then((text) => live && setVersion(text))
    return () => {
      live = false
    }
  }, [shell])

  useEffect(() => {
    if (!shell) return
    let live = true
    let timer: ReturnType<typeof setTimeout> | undefined
    const refresh = () => void shell.windowControls.isMaximized().then((state) => live && setMaximized(state))
    refresh()
    const unlisten = shell.listen('window-resized', () => {
      clearTimeout(timer)
      timer = setTimeout(refresh, MAXIMIZED_RECHECK_MS)
    })
    return () => {
      live = false
      clearTimeout(timer)
      unlisten()
    }
  }, [shell])

  if (!shell) return null
  const controls = shell.windowControls
  const toggleMaximized = () => void controls.toggleMaximized().then(setMaximized)

  const onDragRegionMouseDown = (event: MouseEvent) => {
    if (event.button !== 0) return
    if (event.detail >= 2) toggleMaximized()
    else void controls.startDragging()
  }

  return (
    <>
      <header className="title-bar" data-testid="title-bar">
        {/* Moving the window is a pointer gesture here; the window manager's keys move it too. */}
        {/* eslint-disable-next-line jsx-a11y/no-static-element-interactions -- see above */}
        <div className="title-bar-drag" data-testid="title-bar-drag-region" onMouseDown={onDragRegionMouseDown}>
          <img className="title-bar-icon" src="/icon.png" alt="" width={16} height={16} draggable={false} />
          <span className="title-bar-name" data-testid="title-bar-name">
            Hollowmere
          </span>
          {version !== '' && (
            <span className="title-bar-version" data-testid="title-bar-version">
              v{version}
            </span>
          )}
        </div>
        <div className="title-bar-buttons">
          <ServerSwitch />
          <button
            className="title-bar-button"
            data-testid="title-bar-open-file"
            title="Open video file (Ctrl+O)"
            aria-label="Open video file (Ctrl+O)"
            onClick={() => void directFiles?.pickAndOpen()}
          >
            <Glyph>
              <path d="M2 4.5h4l1.5 1.5H14v6.5H2z" />
            </Glyph>
          </button>
          <button
            className="title-bar-button"
            data-testid="title-bar-quit"
            title="Quit"
            aria-label="Quit"
            onClick={() => void shell.quitApp()}
          >
            <Glyph>
              <path d="M8 2v6M4.6 4.2a5 5 0 1 0 6.8 0" />
            </Glyph>
          </button>
          <button
            className="title-bar-button"
            data-testid="title-bar-minimize"
            title="Minimize to tray"
            aria-label="Minimize to tray"
            onClick={() => void controls.minimize()}
          >
            <Glyph>
              <path d="M3.5 8.5h9" />
            </Glyph>
          </button>
          <button
            className="title-bar-button"
            data-testid="title-bar-maximize"
            data-maximized={maximized}
            title={maximized ? 'Restore' : 'Maximize'}
            aria-label={maximized ? 'Restore' : 'Maximize'}
            onClick={toggleMaximized}
          >
            <Glyph>{maximized ? <path d="M4 6h6v6H4zM6 6V4h6v6h-2" /> : <path d="M3.5 3.5h9v9h-9z" />}</Glyph>
          </button>
          <button
            className="title-bar-button title-bar-close"
            data-testid="title-bar-close"
            title="Close"
            aria-label="Close"
            onClick={() => void controls.close()}
          >
            <Glyph>
              <path d="M4 4l8 8M12 4l-8 8" />
            </Glyph>
          </button>
        </div>
      </header>
      {!maximized &&
        controls.RESIZE_DIRECTIONS.map((direction) => (
          // Resizing by an edge is a pointer gesture; the window manager's keys resize the window too.
          // eslint-disable-next-line jsx-a11y/no-static-element-interactions -- see above
          <div
            key={direction}
            className={`resize-handle resize-${direction}`}
            data-testid={`resize-handle-${direction}`}
            onMouseDown={(event) => {
              if (event.button !== 0) return
              event.preventDefault()
              void controls.startResizeDragging(direction)
            }}
          />
        ))}
    </>
  )
}
