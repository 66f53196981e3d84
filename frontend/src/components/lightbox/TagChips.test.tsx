import { fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import type { ImageRecord, ImageTag } from '../../api/images'
import { fakeServer } from '../../testing/fakeServer'
import { imageRecord } from '../../testing/images'
import { giveGridAViewport, renderPage } from '../../testing/renderPage'
import { sortedTags, TagChips } from './TagChips'

let restoreLayout: () => void
beforeEach(() => (restoreLayout = giveGridAViewport()))
afterEach(() => restoreLayout())

const DETAIL_TAGS: ImageTag[] = [
  { name: 'smile', category: 'general' },
  { name: 'zoe', category: 'artist' },
  { name: 'alice', category: 'character' },
  { name: 'highres', category: 'meta' },
  { name: 'blue_eyes', category: 'general' },
  { name: 'ann', category: 'artist' },
]

function item(id: number): ImageRecord {
  return imageRecord(id, {
    original_filename: null,
    rating: 'pg',
    library_id: 'lib',
    // The list's record carries fewer tags than the detail: the chips show the detail's.
    tags: [{ name: 'smile', category: 'general' }],
  })
}

describe("the lightbox's tag chips", () => {
  it('are in category order, then by name; an unknown category comes last', () => {
    expect(sortedTags([...DETAIL_TAGS, { name: 'odd', category: null }]).map((tag) => tag.name)).toEqual([
      'blue_eyes',
      'smile',
      'alice',
      'ann',
      'zoe',
      'highres',
      'odd',
    ])
  })

  it("show the detail's tags coloured by category; a click closes the lightbox and filters the gallery by that tag", async () => {
    const items = [item(2), item(1)]
    fakeServer().answer({
      'GET /api/images': ({ query }) => {
        const found = query.get('tags') === 'alice' ? items.slice(0, 1) : items
        return { images: found, page: 1, per_page: Number(query.get('per_page')), total: found.length, total_pages: 1 }
      },
      'GET /api/images/*': () => ({ ...item(2), tags: DETAIL_TAGS, files: [], view_count: 0 }),
    })
    const { router } = renderPage('/?tags=smile&exclude_tags=sad')
    const tiles = () => screen.queryAllByTestId('gallery-tile')
    await waitFor(() => expect(tiles()).toHaveLength(2))
    fireEvent.click(tiles()[0])
    const lightbox = await screen.findByTestId('media-lightbox')
    await waitFor(() => expect(within(lightbox).getAllByTestId('tag-chip')).toHaveLength(6))
    const chips = within(lightbox).getAllByTestId('tag-chip')
    expect(chips.map((chip) => chip.textContent)).toEqual(['blue_eyes', 'smile', 'alice', 'ann', 'zoe', 'highres'])
    expect(chips.map((chip) => chip.parentElement!.dataset.category)).toEqual([
      'general',
      'general',
      'character',
      'artist',
      'artist',
      'meta',
    ])

    fireEvent.click(chips[2])
    await waitFor(() => expect(screen.queryByTestId('media-lightbox')).toBeNull())
    const search = new URLSearchParams(router.state.location.search)
    expect(search.get('tags')).toBe('alice')
    expect(search.get('exclude_tags')).toBe('sad')
    await waitFor(() => expect(tiles()).toHaveLength(1))
    expect(fakeServer().requestsTo('GET', '/api/images').at(-1)!.query.get('tags')).toBe('alice')
    expect((screen.getByTestId('filter-tags') as HTMLInputElement).value).toBe('alice')
  })
})

describe('where each tag came from', () => {
  const cases: { tag: ImageTag; text: string; title: string }[] = [
    {
      tag: { name: 'long_hair', category: 'general', confidence: 0.87, is_manual: false },
      text: 'long_hair 87%',
      title: 'From the Auto Tagger, 87% confident\ngeneral: show the items tagged long_hair',
    },
    {
      tag: { name: 'solo', category: 'general', confidence: 0.996, is_manual: false },
      text: 'solo 100%',
      title: 'From the Auto Tagger, 100% confident\ngeneral: show the items tagged solo',
    },
    {
      tag: { name: 'beach', category: 'general', confidence: null, is_manual: true },
      text: 'beach manual',
      title: 'Added from a tag file or by hand\ngeneral: show the items tagged beach',
    },
    // A manual link keeps the confidence the tagger gave it; the mark says it is the user's.
    {
      tag: { name: 'sky', category: 'general', confidence: 0.4, is_manual: true },
      text: 'sky manual',
      title: 'Added from a tag file or by hand\ngeneral: show the items tagged sky',
    },
    {
      tag: { name: 'old', category: 'general', confidence: null, is_manual: false },
      text: 'old',
      title: 'From the Auto Tagger\ngeneral: show the items tagged old',
    },
    // Records that do not say where a tag came from render as before.
    { tag: { name: 'alice', category: 'character' }, text: 'alice', title: 'character: show the items tagged alice' },
    { tag: { name: 'odd', category: null }, text: 'odd', title: 'Show the items tagged odd' },
  ]

  it.each(cases)('$text', ({ tag, text, title }) => {
    render(<TagChips tags={[tag]} onPick={() => {}} />)
    const chip = screen.getByTestId('tag-chip')
    expect(chip.textContent).toBe(text)
    expect(chip.title).toBe(title)
    expect(screen.queryAllByTestId('tag-chip-mark')).toHaveLength(text.includes(' ') ? 1 : 0)
  })
})
