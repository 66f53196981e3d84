// Test-only: one component rendered inside what the app puts around every view (queries, the desktop shell's
// commands, toasts), without the router.
import { QueryClientProvider, type QueryClient } from '@tanstack/react-query'
import { render } from '@testing-library/react'
import { useState, type ReactElement, type ReactNode } from 'react'
import { createQueryClient } from '../api/queryClient'
import { ToastProvider } from '../components/Toasts'
import { ShellContext, type ShellApi } from '../shell/context'

interface Surroundings {
  // The query cache; a fresh one for each render when not given.
  client?: QueryClient
  // The desktop window's commands; null is the page in a browser.
  shell?: Partial<ShellApi> | null
}

function AppProviders({ client, shell = null, children }: Surroundings & { children: ReactNode }) {
  const [queries] = useState(() => client ?? createQueryClient())
  return (
    <QueryClientProvider client={queries}>
      <ShellContext.Provider value={shell as ShellApi | null}>
        <ToastProvider>{children}</ToastProvider>
      </ShellContext.Provider>
    </QueryClientProvider>
  )
}

// A rerender keeps the same surroundings (and the same fresh query cache).
export function renderInApp(ui: ReactElement, surroundings: Surroundings = {}) {
  return render(ui, {
    wrapper: ({ children }) => <AppProviders {...surroundings}>{children}</AppProviders>,
  })
}

