import { QueryClientProvider } from '@tanstack/react-query'
import { fireEvent, render, screen } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { createQueryClient } from '../api/queryClient'
import { ToastProvider } from '../components/Toasts'
import type { ShellApi } from '../shell/context'
import { ServerSwitch } from './ServerSwitch'
import { ServersProvider } from './ServersContext'
import { writeServers } from './store'

function renderSwitch() {
  const shell = {
    loadPairedServerCredentials: vi.fn(async () => ({})),
    storePairedServerCredentials: vi.fn(async () => null),
    setRemoteProxy: vi.fn(async () => null),
    testRemoteServer: vi.fn(async () => ({ success: true })),
    listen: () => () => {},
  }
  render(
    <QueryClientProvider client={createQueryClient()}>
      <ToastProvider>
        <ServersProvider shell={shell as unknown as ShellApi} ready>
          <ServerSwitch />
        </ServersProvider>
      </ToastProvider>
    </QueryClientProvider>,
  )
}

describe('the title bar’s server switch', () => {
  it.each([
    // [clicks on the button, tooltip, menu entries]
    [0, 'Switch server', []],
    [1, null, ['This device', 'Attic']],
    [2, 'Switch server', []],
  ] as const)('after %i clicks its tooltip is %j and the menu lists %j', (clicks, tooltip, entries) => {
    localStorage.clear()
    writeServers(localStorage, [{ id: 'srv-1', name: 'Attic', url: 'http://attic:8790', fallbackUrl: null, lastUrl: null, advertised: [] }])
    renderSwitch()
    const button = screen.getByTestId('title-bar-server')
    for (let i = 0; i < clicks; i++) fireEvent.click(button)
    // No tooltip over the open menu's entries.
    expect(button.getAttribute('title')).toBe(tooltip)
    expect(button.textContent).toBe('This device')
    expect(screen.queryAllByTestId('title-bar-server-choice').map((node) => node.textContent)).toEqual(entries)
  })
})
