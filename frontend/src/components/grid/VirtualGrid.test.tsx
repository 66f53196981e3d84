import { act, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { giveGridAViewport } from '../../testing/renderPage'
import { VirtualGrid } from './VirtualGrid'

// The grid reads a scroll at the next frame: the test draws that frame itself.
let frames: FrameRequestCallback[] = []
const drawFrame = () =>
  act(() => {
    const due = frames
    frames = []
    due.forEach((callback) => callback(performance.now()))
  })

let restoreViewport: () => void
beforeEach(() => {
  restoreViewport = giveGridAViewport(1000, 600)
  frames = []
  vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => frames.push(callback))
  vi.stubGlobal('cancelAnimationFrame', () => {})
})
afterEach(() => restoreViewport())

describe('the virtual grid while scrolling', () => {
  it('renders again only when a step reaches other rows', () => {
    // Ten columns of 100 px tiles: a row is 100 px high, the view 6 rows, and 2 rows kept beyond each edge.
    const renderTile = vi.fn((index: number) => <span data-testid={`tile-${index}`} />)
    render(<VirtualGrid count={1000} tileSize={100} gap={0} renderTile={renderTile} />)
    const grid = screen.getByTestId('virtual-grid')
    const scrollTo = (top: number) => {
      grid.scrollTop = top
      fireEvent.scroll(grid)
      drawFrame()
    }
    expect(screen.queryByTestId('tile-79')).not.toBeNull()
    expect(screen.queryByTestId('tile-80')).toBeNull()

    scrollTo(50)
    const calls = renderTile.mock.calls.length
    // Within the same rows (the same top row, bottom row and row taken as the top): nothing renders.
    scrollTo(60)
    scrollTo(90)
    expect(renderTile.mock.calls.length).toBe(calls)

    // One row on: its tiles come in.
    scrollTo(150)
    expect(renderTile.mock.calls.length).toBeGreaterThan(calls)
    expect(screen.queryByTestId('tile-89')).not.toBeNull()
  })
})
