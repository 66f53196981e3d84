// The page's client-side routes. The window shell and the HTTP server answer every route path with the
// page shell, so each of these can also be loaded directly.
import type { ComponentType } from 'react'
import { Navigate, type RouteObject } from 'react-router'
import { AppLayout } from './AppLayout'

type ViewModule = { default: ComponentType }
const view = (load: () => Promise<ViewModule>) => async () => ({ Component: (await load()).default })

const settings = view(() => import('./views/settings/SettingsView'))

// The path of the page a share link opens on another device.
export const WATCH_PATH = /^\/watch\/[^/]+\/?$/

export function isWatchPath(pathname: string): boolean {
  return WATCH_PATH.test(pathname)
}

export const routes: RouteObject[] = [
  // A share link's page stands alone: none of the app's frame (navigation, the library's stream, the cast
  // status, requests that need an account) runs for a recipient.
  { path: '/watch/:token', lazy: view(() => import('./views/watch/WatchView')), HydrateFallback: () => null },
  {
    element: <AppLayout />,
    HydrateFallback: () => null,
    children: [
      { path: '/', lazy: view(() => import('./views/gallery/GalleryView')) },
      { path: '/folders', lazy: view(() => import('./views/folders/FoldersView')) },
      { path: '/videos', lazy: view(() => import('./views/videos/VideosView')) },
      { path: '/music', lazy: view(() => import('./views/music/MusicView')) },
      { path: '/collections', lazy: view(() => import('./views/collections/CollectionsView')) },
      { path: '/collections/:id', lazy: view(() => import('./views/collections/CollectionView')) },
      { path: '/settings', lazy: settings },
      { path: '/settings/:section', lazy: settings },
      { path: '/online', element: <Navigate to="/settings/fediverse" replace /> },
      { path: '/fediverse', element: <Navigate to="/settings/fediverse" replace /> },
      { path: '/directories', element: <Navigate to="/settings" replace /> },
      // Anything else, including the shell's start page "/index.html", shows the gallery.
      { path: '*', element: <Navigate to="/" replace /> },
    ],
  },
]
