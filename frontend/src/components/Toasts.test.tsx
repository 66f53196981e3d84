import { act, render, screen } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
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
})
