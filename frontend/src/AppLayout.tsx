// The frame around every view: the navigation, the view of the current route with the Create drawer over it and,
// under both, the music player. The player and the drawer live here so the music goes on and the drawer stays open
// while the user moves between views; so does the cast status stream, for the navigation's chip and the remote,
// and the galleries' cached lists follow the library's changes here, so a gallery opened again shows what changed
// while another view was open.
import { Fragment, useState } from 'react'
import { NavLink, Outlet } from 'react-router'
import { CastStatusProvider } from './api/cast'
import { CastChip } from './components/cast/CastChip'
import { CreateDrawer, CreateNavButton } from './components/create/CreateDrawer'
import { useCreateOpenRequests } from './components/create/openInStudio'
import { FamilyLock } from './components/family/FamilyLock'
import { useGalleryListsFollowLibrary } from './views/gallery/refresh'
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
  const [creating, setCreating] = useState(false)
  // Open in studio, from the lightbox, opens the drawer too.
  useCreateOpenRequests(() => setCreating(true))
  useGalleryListsFollowLibrary()
  return (
    <CastStatusProvider>
      <PlayerProvider>
        <div className="layout">
          <div className="layout-row">
            <nav className="main-nav" data-testid="main-nav">
              {NAVIGATION.map(({ to, label, end }) => (
                <Fragment key={to}>
                  {to === '/settings' && <CreateNavButton open={creating} onToggle={() => setCreating((open) => !open)} />}
                  <NavLink to={to} end={end} className={({ isActive }) => (isActive ? 'nav-link active' : 'nav-link')}>
                    {label}
                  </NavLink>
                </Fragment>
              ))}
              <CastChip />
              <FamilyLock />
            </nav>
            <main className="layout-view">
              <Outlet />
            </main>
            <CreateDrawer open={creating} onClose={() => setCreating(false)} />
          </div>
          <PlayerBar />
        </div>
      </PlayerProvider>
    </CastStatusProvider>
  )
}
