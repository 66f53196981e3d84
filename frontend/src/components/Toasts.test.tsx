import { act, fireEvent, render, screen, within } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { ToastProvider, useToast, type ToastKind } from './Toasts'

function Announcer({ messages }: { messages: [string, ToastKind][] }) {
  const toast = useToast()
  return (
    <button data-testid="announce" onClick={() => messages.forEach(([text, kind]) => toast(text, kind))}>
      announce
    </button>
  )
}

describe('toasts', () => {
  it('are read out: errors in an assertive live region, the others in a polite one', () => {
    const messages: [string, ToastKind][] = [
      ['Saved', 'success'],
      ['Path does not exist', 'error'],
      ['Scan queued', 'info'],
    ]
    render(
      <ToastProvider>
        <Announcer messages={messages} />
      </ToastProvider>,
    )
    // Both regions are there before anything is said, as readers need.
    const polite = screen.getByTestId('toast-region-info')
    const assertive = screen.getByTestId('toast-region-error')
    expect([polite.getAttribute('aria-live'), assertive.getAttribute('aria-live')]).toEqual(['polite', 'assertive'])
    act(() => screen.getByTestId('announce').click())
    const texts = (region: HTMLElement) => [...region.querySelectorAll('[data-testid="toast"]')].map((toast) => toast.textContent)
    expect(texts(polite)).toEqual(['Saved', 'Scan queued'])
    expect(texts(assertive)).toEqual(['Path does not exist'])
  })

  it("keep a tool's output behind Details, and stay while someone reads it", () => {
    vi.useFakeTimers()
    try {
      function Failures() {
        const toast = useToast()
        return (
          <button
            data-testid="fail"
            onClick={() => {
              toast('Cannot reach the package index at https://pypi.org/simple/', 'error', undefined, 'WARNING: Retrying\nERROR: none')
              toast('Cannot reach it either', 'error', undefined, 'ERROR: none')
              toast('Saved', 'success')
            }}
          >
            fail
          </button>
        )
      }
      render(
        <ToastProvider>
          <Failures />
        </ToastProvider>,
      )
      act(() => screen.getByTestId('fail').click())
      const [read, unread] = screen.getAllByTestId('toast').filter((toast) => toast.classList.contains('toast-error'))
      expect(within(read).getByTestId('failure-output').textContent).toBe('WARNING: Retrying\nERROR: none')
      expect(within(read).getByTestId('failure-details').hasAttribute('open')).toBe(false)
      expect(screen.getByText('Saved').closest('[data-testid="toast"]')!.querySelector('details')).toBeNull()
      // Opening the details is not a click on the toast, which would send it away.
      act(() => {
        const details = within(read).getByTestId('failure-details') as HTMLDetailsElement
        fireEvent.click(within(read).getByText('Details'))
        details.open = true
        fireEvent(details, new Event('toggle'))
      })
      expect(screen.getAllByTestId('toast')).toContain(read)
      act(() => vi.advanceTimersByTime(6_000))
      expect(screen.getAllByTestId('toast')).toEqual([read])
      expect(unread.isConnected).toBe(false)
      act(() => read.click())
      expect(screen.queryAllByTestId('toast')).toEqual([])
    } finally {
      vi.useRealTimers()
    }
  })
})
