import { describe, expect, it } from 'vitest'
import { batchTargets, chunked, locatorOf, settleLimited, UNFAVORITE_CHUNK } from './curation'

describe('curation requests', () => {
  it.each([
    { record: { id: 4, directory_id: 2, library_id: 'lib' }, locator: { image_id: 4, directory_id: 2, library_id: 'lib' } },
    // No library known: the server takes the primary one.
    { record: { id: 4, directory_id: 2, library_id: null }, locator: { image_id: 4, directory_id: 2 } },
    // A record of the old shared tables has no directory to name.
    { record: { id: 4, directory_id: null, library_id: 'lib' }, locator: null },
  ])('makes the locator of $record', ({ record, locator }) => {
    expect(locatorOf(record)).toEqual(locator)
  })

  it('names items exactly, and by bare id only the records without a directory', () => {
    const records = [
      { id: 1, directory_id: 1, library_id: 'lib' },
      { id: 1, directory_id: 2, library_id: 'lib' },
      { id: 7, directory_id: null, library_id: null },
      { id: 3, directory_id: 1, library_id: 'other' },
    ]
    expect(batchTargets(records)).toEqual({
      items: [
        { image_id: 1, directory_id: 1, library_id: 'lib' },
        { image_id: 1, directory_id: 2, library_id: 'lib' },
        { image_id: 3, directory_id: 1, library_id: 'other' },
      ],
      image_ids: [7],
    })
    // No empty list of bare ids.
    expect(batchTargets(records.slice(0, 1))).toEqual({ items: [{ image_id: 1, directory_id: 1, library_id: 'lib' }] })
  })

  it.each([
    { length: 0, sizes: [] },
    { length: 400, sizes: [400] },
    { length: 401, sizes: [400, 1] },
    { length: 1000, sizes: [400, 400, 200] },
  ])('cuts $length items into chunks the server takes', ({ length, sizes }) => {
    const chunks = chunked(Array.from({ length }, (_, index) => index), UNFAVORITE_CHUNK)
    expect(chunks.map((chunk) => chunk.length)).toEqual(sizes)
    expect(chunks.flat()).toEqual(Array.from({ length }, (_, index) => index))
  })

  it('runs at most the limit at once, and keeps each outcome in its place', async () => {
    let running = 0
    let most = 0
    const waiting: (() => void)[] = []
    const outcomes = settleLimited([1, 2, 3, 4, 5, 6, 7], 4, async (value) => {
      running++
      most = Math.max(most, running)
      await new Promise<void>((resolve) => waiting.push(resolve))
      running--
      if (value % 3 === 0) throw new Error(`no ${value}`)
      return value * 10
    })
    // Release the requests one by one as they start, until all seven ran.
    for (let released = 0; released < 7; released++) {
      await expect.poll(() => waiting.length).toBeGreaterThan(0)
      waiting.shift()!()
    }
    const settled = await outcomes
    expect(most).toBe(4)
    expect(settled.map((outcome) => (outcome.status === 'fulfilled' ? outcome.value : (outcome.reason as Error).message))).toEqual([
      10,
      20,
      'no 3',
      40,
      50,
      'no 6',
      70,
    ])
  })
})
