// Test-only: a route of the page rendered as the app renders it once the server is ready.
import { createMemoryRouter, RouterProvider } from 'react-router'
import { createQueryClient } from '../api/queryClient'
import { GridSkipProvider, SkipToGrid } from '../components/GridSkip'
import { routes } from '../routes'
import type { ShellApi } from '../shell/context'
import { renderInApp } from './renderInApp'

export function renderPage(path: string, shell: Partial<ShellApi> | null = null) {
  const router = createMemoryRouter(routes, { initialEntries: [path] })
  const client = createQueryClient()
  renderInApp(
    <GridSkipProvider>
      <SkipToGrid />
      <RouterProvider router={router} />
    </GridSkipProvider>,
    { client, shell },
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
