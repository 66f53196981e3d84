// The title bar's server button (while servers are saved): the server the window shows, and a menu to switch.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react'
import { useToast } from '../components/Toasts'
import { errorMessage } from '../errors'
import { useServers } from './ServersContext'
import './Servers.css'

export function ServerSwitch() {
  const servers = useServers()
  const toast = useToast()
  const [open, setOpen] = useState(false)
  const toggle = useRef<HTMLButtonElement>(null)
  const menu = useRef<HTMLDivElement>(null)
  useEffect(() => {
    if (open) (menu.current?.querySelector<HTMLButtonElement>('[aria-checked="true"]') ?? menu.current?.querySelector('button'))?.focus()
  }, [open])
  if (!servers || servers.servers.length === 0) return null
  const current = servers.servers.find((server) => server.id === servers.connectedId)?.name ?? 'This device'
  const choose = (id: string | null) => {
    setOpen(false)
    toggle.current?.focus()
    if (id === servers.connectedId) return
    const action = id === null ? servers.chooseThisDevice() : servers.connect(id)
    action.catch((error: unknown) => toast(errorMessage(error), 'error'))
  }
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const items = [...event.currentTarget.querySelectorAll<HTMLButtonElement>('button')]
    const at = items.indexOf(document.activeElement as HTMLButtonElement)
    if (event.key === 'Escape') {
      setOpen(false)
      toggle.current?.focus()
    } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault()
      items[(at + (event.key === 'ArrowDown' ? 1 : -1) + items.length) % items.length]?.focus()
    }
  }
  const entries = [{ id: null as string | null, name: 'This device' }, ...servers.servers]
  return (
    <div className="title-bar-server" onBlur={(event) => !event.currentTarget.contains(event.relatedTarget) && setOpen(false)}>
      <button
        ref={toggle}
        type="button"
        className="title-bar-button title-bar-server-button"
        data-testid="title-bar-server"
        aria-haspopup="menu"
        aria-expanded={open}
        // The tooltip would sit over the open menu's entries, so it shows only while the menu is closed.
        title={open ? undefined : 'Switch server'}
        onClick={() => setOpen((value) => !value)}
      >
        {current}
      </button>
      {open && (
        <div ref={menu} className="title-bar-server-menu" role="menu" tabIndex={-1} onKeyDown={onKeyDown}>
          {entries.map((entry) => (
            <button
              key={entry.id ?? 'local'}
              type="button"
              role="menuitemradio"
              aria-checked={entry.id === servers.connectedId}
              data-testid="title-bar-server-choice"
              onClick={() => choose(entry.id)}
            >
              {entry.name}
            </button>
          ))}
        </div>
      )}
    </div>
  )
}
