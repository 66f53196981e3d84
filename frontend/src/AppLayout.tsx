// The frame around every view: the navigation and the view of the current route.
import { NavLink, Outlet } from 'react-router'
import { FamilyLock } from './components/family/FamilyLock'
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
    <div className="layout">
      <nav className="main-nav" data-testid="main-nav">
        {NAVIGATION.map(({ to, label, end }) => (
          <NavLink key={to} to={to} end={end} className={({ isActive }) => (isActive ? 'nav-link active' : 'nav-link')}>
            {label}
          </NavLink>
        ))}
        <FamilyLock />
      </nav>
      <main className="layout-view">
        <Outlet />
      </main>
    </div>
  )
}
