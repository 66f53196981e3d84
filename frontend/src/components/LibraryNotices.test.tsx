import { QueryClientProvider, useQuery } from '@tanstack/react-query'
import { act, render, screen, waitFor } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import { createQueryClient } from '../api/queryClient'
import { FakeEventSource } from '../testing/fakeServer'
import { LibraryNotices } from './LibraryNotices'
import { ToastProvider } from './Toasts'

// A view's answer: how many times the server was asked for it.
let asks = 0
function Shown() {
  const asked = useQuery({ queryKey: ['asked'], queryFn: () => ++asks, staleTime: Infinity })
  return <div data-testid="asked">{asked.data}</div>
}

describe('library notices', () => {
  it('ask every view again each time the event stream connects, the first time included', async () => {
    render(
      <QueryClientProvider client={createQueryClient()}>
        <ToastProvider>
          <LibraryNotices />
          <Shown />
        </ToastProvider>
      </QueryClientProvider>,
    )
    await waitFor(() => expect(screen.getByTestId('asked').textContent).toBe('1'))
    act(() => FakeEventSource.open())
    await waitFor(() => expect(screen.getByTestId('asked').textContent).toBe('2'))
    // A reconnection after the program was restarted.
    act(() => FakeEventSource.open())
    await waitFor(() => expect(screen.getByTestId('asked').textContent).toBe('3'))
  })
})
