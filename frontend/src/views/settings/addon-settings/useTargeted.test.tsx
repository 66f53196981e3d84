import { act, fireEvent, render } from '@testing-library/react'
import { useRef, useState } from 'react'
import { MemoryRouter } from 'react-router'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { useScrolledToWhenTargeted } from './useTargeted'

// jsdom lays nothing out: the observer is called by hand, as the browser would when the panels above grow.
const observers: Array<() => void> = []
class FakeResizeObserver {
  constructor(private readonly callback: () => void) {}
  observe() {
    observers.push(this.callback)
  }
  disconnect() {
    const index = observers.indexOf(this.callback)
    if (index >= 0) observers.splice(index, 1)
  }
}

let scrolled = 0
beforeEach(() => {
  scrolled = 0
  observers.length = 0
  vi.stubGlobal('ResizeObserver', FakeResizeObserver)
  Element.prototype.scrollIntoView = function () {
    scrolled++
  }
})
afterEach(() => vi.unstubAllGlobals())

function Panels({ initiallyReady }: { initiallyReady: boolean }) {
  const panel = useRef<HTMLElement>(null)
  const [ready, setReady] = useState(initiallyReady)
  useScrolledToWhenTargeted('svp', ready, panel)
  return (
    <div>
      <button onClick={() => setReady(true)}>load</button>
      <section ref={panel} id="svp" />
    </div>
  )
}

const grow = () => act(() => observers.forEach((callback) => callback()))

describe('a panel named in the address', () => {
  it.each([
    ['named', '/settings/addon-settings#svp', 1],
    ['not named', '/settings/addon-settings#cast', 0],
  ])('%s: comes into view once ready, and again while what is above it grows', (_, address, times) => {
    const { getByText } = render(
      <MemoryRouter initialEntries={[address]}>
        <Panels initiallyReady={false} />
      </MemoryRouter>,
    )
    expect(scrolled).toBe(0)
    fireEvent.click(getByText('load'))
    expect(scrolled).toBe(times)
    grow()
    expect(scrolled).toBe(2 * times)
  })

  it.each(['wheel', 'touchStart', 'keyDown', 'pointerDown'] as const)('stays where the user puts it after a %s', (event) => {
    render(
      <MemoryRouter initialEntries={['/settings/addon-settings#svp']}>
        <Panels initiallyReady />
      </MemoryRouter>,
    )
    expect(scrolled).toBe(1)
    fireEvent[event](window)
    grow()
    expect(scrolled).toBe(1)
    expect(observers).toHaveLength(0)
  })
})
