// Entry: find out where the page runs, load the desktop bridge only inside the window shell, and render.
// The design tokens and the shared base come first: each component's own stylesheet builds on them.
import './styles/tokens.css'
import './styles/base.css'
import './styles/controls.css'
import { StrictMode } from 'react'
import { createRoot } from 'react-dom/client'
import { createBrowserRouter } from 'react-router'
import { App } from './App'
import { detectEnvironment } from './env'
import { routes } from './routes'
import type { ShellApi } from './shell/context'
import { browserBackend, shellBackend } from './startup/backend'

async function start(): Promise<void> {
  const env = detectEnvironment()
  let shell: ShellApi | null = null
  if (env.inShell) {
    shell = await import('./shell')
    shell.installEventDispatcher()
  }
  const backend = shell ? shellBackend(shell, env) : browserBackend()
  const router = createBrowserRouter(routes)
  const root = document.getElementById('root')
  if (!root) throw new Error('The page shell has no #root element')
  createRoot(root).render(
    <StrictMode>
      <App env={env} shell={shell} backend={backend} router={router} />
    </StrictMode>,
  )
}

void start()
