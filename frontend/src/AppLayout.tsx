// The frame around every view: the navigation, the view of the current route and, under both, the music
// player, which lives here so the music goes on while the user moves between views.
import { NavLink, Outlet } from 'react-router'
import { FamilyLock } from './components/family/FamilyLock'
import { PlayerBar } from './views/music/player/PlayerBar'
import { PlayerProvider } from './views/music/player/PlayerProvider'
import './AppLayout.css'

const NAVIGATION = [
  { to: '/', label: 'Images', end: true },
  { to: '/folders', label: 'Folders', end: false },
  { to: '/videos', label: 'Videos', end: false },
  { to: '/music', label: 'Music', end: false },
  { to: '/collections', label: 'Collections', end: false },
  { to: '/settings', label: 'Settings', end: false },
]

export function AppLayout() {
  return (
    <PlayerProvider>
      <div className="layout">
        <div className="layout-row">
          <nav className="main-nav" data-testid="main-nav">
            {NAVIGATION.map(({ to, label, end }) => (
              <NavLink
                key={to}
                to={to}
                end={end}
                className={({ isActive }) => (isActive ? 'nav-link active' : 'nav-link')}
              >
                {label}
              </NavLink>
            ))}
            <FamilyLock />
          </nav>
          <main className="layout-view">
            <Outlet />
          </main>
        </div>
        <PlayerBar />
      </div>
    </PlayerProvider>
  )
}
