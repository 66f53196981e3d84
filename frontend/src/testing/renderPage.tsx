// Test-only: a route of the page rendered as the app renders it once the server is ready.
import { QueryClientProvider } from '@tanstack/react-query'
import { render } from '@testing-library/react'
import { createMemoryRouter, RouterProvider } from 'react-router'
import { createQueryClient } from '../api/queryClient'
import { GridSkipProvider, SkipToGrid } from '../components/GridSkip'
import { ToastProvider } from '../components/Toasts'
import { routes } from '../routes'
import { ShellContext, type ShellApi } from '../shell/context'

export function renderPage(path: string, shell: Partial<ShellApi> | null = null) {
  const router = createMemoryRouter(routes, { initialEntries: [path] })
  const client = createQueryClient()
  render(
    <QueryClientProvider client={client}>
      <ShellContext.Provider value={shell as ShellApi | null}>
        <ToastProvider>
          <GridSkipProvider>
            <SkipToGrid />
            <RouterProvider router={router} />
          </GridSkipProvider>
        </ToastProvider>
      </ShellContext.Provider>
    </QueryClientProvider>,
  )
  return { router, client }
}

// jsdom lays nothing out; the virtual grid gets a viewport of this size.
export function giveGridAViewport(width = 1000, height = 600): () => void {
  const element = Element.prototype
  const sized = (size: number, name: 'clientWidth' | 'clientHeight') => {
    const fallback = Object.getOwnPropertyDescriptor(element, name)!
    return {
      configurable: true,
      get(this: HTMLElement) {
        return this.classList.contains('virtual-grid') ? size : fallback.get!.call(this)
      },
    }
  }
  Object.defineProperty(HTMLElement.prototype, 'clientWidth', sized(width, 'clientWidth'))
  Object.defineProperty(HTMLElement.prototype, 'clientHeight', sized(height, 'clientHeight'))
  return () => {
    delete (HTMLElement.prototype as { clientWidth?: number }).clientWidth
    delete (HTMLElement.prototype as { clientHeight?: number }).clientHeight
  }
}
