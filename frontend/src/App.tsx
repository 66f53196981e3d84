// The page frame: the title bar (desktop window), the loading screen until the server answers, then the
// routed views, with toasts and the direct-file lightbox over them, sharing one cache of server answers. In the
// desktop window the native video session brings the stored player choice to the window.
import { QueryClientProvider } from '@tanstack/react-query'
import { lazy, Suspense, useState, useSyncExternalStore, type ReactNode } from 'react'
import { RouterProvider, type createBrowserRouter } from 'react-router'
import { createQueryClient } from './api/queryClient'
import { GridSkipProvider, SkipToGrid } from './components/GridSkip'
import { LibraryNotices } from './components/LibraryNotices'
import { LoadingScreen } from './components/LoadingScreen'
import { DirectFileLightbox } from './components/lightbox/DirectFileLightbox'
import { DirectFilesProvider } from './components/lightbox/DirectFiles'
import { ToastProvider } from './components/Toasts'
import type { PageEnvironment } from './env'
import { NativeVideoProvider } from './nativeVideo/NativeVideo'
import { isWatchPath } from './routes'
import { ServerGate } from './servers/ServerGate'
import { ServersProvider } from './servers/ServersContext'
import { ShellContext, type ShellApi } from './shell/context'
import type { Backend } from './startup/backend'
import { useBackendReady } from './startup/health'
import './App.css'

const TitleBar = lazy(() => import('./components/TitleBar'))

interface AppProps {
  env: PageEnvironment
  shell: ShellApi | null
  backend: Backend
  router: ReturnType<typeof createBrowserRouter>
}

function WithDirectFiles({ shell, children }: { shell: ShellApi | null; children: ReactNode }) {
  return shell ? <DirectFilesProvider shell={shell}>{children}</DirectFilesProvider> : children
}

function WithServers({ shell, ready, children }: { shell: ShellApi | null; ready: boolean; children: ReactNode }) {
  return shell ? (
    <ServersProvider shell={shell} ready={ready}>
      {children}
    </ServersProvider>
  ) : (
    children
  )
}

// Whether the router shows a share link's page, which runs without the app around it.
function useWatching(router: AppProps['router']): boolean {
  return useSyncExternalStore(
    (listener) => router.subscribe(listener),
    () => isWatchPath(router.state.location.pathname),
  )
}

export function App({ env, shell, backend, router }: AppProps) {
  const ready = useBackendReady(backend)
  const [queryClient] = useState(createQueryClient)
  const desktopWindow = shell !== null && !env.phoneShell
  const watching = useWatching(router)
  if (watching)
    return (
      <QueryClientProvider client={queryClient}>
        <ShellContext.Provider value={null}>
          <ToastProvider>
            <div className="app">
              <div className="app-body">{ready ? <RouterProvider router={router} /> : <LoadingScreen />}</div>
            </div>
          </ToastProvider>
        </ShellContext.Provider>
      </QueryClientProvider>
    )
  return (
    <QueryClientProvider client={queryClient}>
      <ShellContext.Provider value={shell}>
        <ToastProvider>
          <WithServers shell={desktopWindow ? shell : null} ready={ready}>
            <NativeVideoProvider shell={desktopWindow ? shell : null} ready={ready}>
              <WithDirectFiles shell={shell}>
                <GridSkipProvider>
                  <div className={desktopWindow ? 'app app-desktop' : 'app'}>
                    {/* First, before the title bar: the keyboard's first stop. */}
                    <SkipToGrid />
                    {desktopWindow && (
                      <Suspense fallback={<div className="title-bar" />}>
                        <TitleBar />
                      </Suspense>
                    )}
                    <div className="app-body">
                      {ready ? (
                        <ServerGate>
                          <RouterProvider router={router} />
                        </ServerGate>
                      ) : (
                        <LoadingScreen />
                      )}
                    </div>
                    {ready && shell && <DirectFileLightbox />}
                    {ready && <LibraryNotices />}
                  </div>
                </GridSkipProvider>
              </WithDirectFiles>
            </NativeVideoProvider>
          </WithServers>
        </ToastProvider>
      </ShellContext.Provider>
    </QueryClientProvider>
  )
}
