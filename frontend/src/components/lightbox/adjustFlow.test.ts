import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { type AdjustmentPreview, type Adjustments } from '../../api/images'
import { PREVIEW_DELAY_MS, PreviewFlow, type PreviewState } from './adjustFlow'

const values = (brightness: number, contrast = 0, gamma = 0): Adjustments => ({ brightness, contrast, gamma })

// A server whose answers the test releases one by one, in any order.
function harness() {
  const asked: { values: Adjustments; answer: (url: string) => Promise<void> }[] = []
  const discarded: string[] = []
  const states: PreviewState[] = []
  const flow = new PreviewFlow({
    render: (next) =>
      new Promise<AdjustmentPreview>((resolve) => {
        asked.push({
          values: next,
          answer: async (url) => {
            resolve({ adjustment_hash: 'h', adjustments: next, preview_key: 'k', preview_url: url, source_file_hash: 's' })
            await Promise.resolve()
            await Promise.resolve()
          },
        })
      }),
    discard: (url) => discarded.push(url),
    onState: (state) => states.push(state),
    onError: () => {},
  })
  return { flow, asked, discarded, states, last: () => states[states.length - 1] }
}

describe('the adjustment preview flow', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('asks the server once the values have rested, and shows the approximation meanwhile', () => {
    const { flow, asked, last } = harness()
    flow.change(values(10))
    vi.advanceTimersByTime(PREVIEW_DELAY_MS - 1)
    flow.change(values(20))
    vi.advanceTimersByTime(PREVIEW_DELAY_MS - 1)
    expect(asked).toHaveLength(0)
    expect(last()).toEqual({ kind: 'approximate' })
    vi.advanceTimersByTime(1)
    expect(asked.map((each) => each.values)).toEqual([values(20)])
    expect(last()).toEqual({ kind: 'rendering', url: null })
  })

  it('shows a preview only once loaded, and removes every preview it no longer shows', async () => {
    const { flow, asked, discarded, last } = harness()
    flow.change(values(10))
    vi.advanceTimersByTime(PREVIEW_DELAY_MS)
    await asked[0].answer('/p/1')
    expect(last()).toEqual({ kind: 'rendering', url: '/p/1' })
    flow.loaded('/p/1')
    expect(last()).toEqual({ kind: 'preview', url: '/p/1' })

    // A newer request supersedes an older one still rendering: its answer is removed unseen.
    flow.change(values(20))
    vi.advanceTimersByTime(PREVIEW_DELAY_MS)
    flow.change(values(30))
    vi.advanceTimersByTime(PREVIEW_DELAY_MS)
    await asked[1].answer('/p/2')
    expect(discarded).toEqual(['/p/2'])
    flow.loaded('/p/2')
    expect(last()).toEqual({ kind: 'rendering', url: null })

    // The newer preview replaces the one shown, which goes.
    await asked[2].answer('/p/3')
    flow.loaded('/p/3')
    expect(last()).toEqual({ kind: 'preview', url: '/p/3' })
    expect(discarded).toEqual(['/p/2', '/p/1'])

    // Reset (or Apply, closing, another item) removes the one shown and stops the pending request.
    flow.change(values(40))
    flow.clear()
    vi.advanceTimersByTime(PREVIEW_DELAY_MS)
    expect(asked).toHaveLength(3)
    expect(discarded).toEqual(['/p/2', '/p/1', '/p/3'])
    expect(last()).toEqual({ kind: 'original' })
  })

  it('removes a preview that was still loading when the values changed back to zero', async () => {
    const { flow, asked, discarded, last } = harness()
    flow.change(values(0, 5))
    vi.advanceTimersByTime(PREVIEW_DELAY_MS)
    await asked[0].answer('/p/1')
    flow.change(values(0))
    expect(discarded).toEqual(['/p/1'])
    expect(last()).toEqual({ kind: 'original' })
    vi.advanceTimersByTime(PREVIEW_DELAY_MS)
    expect(asked).toHaveLength(1)
  })
})
