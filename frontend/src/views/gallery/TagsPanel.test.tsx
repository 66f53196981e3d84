import { act, fireEvent, screen, waitFor, within } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import type { TagItem, TagOverview } from '../../api/tags'
import { FakeEventSource, fakeServer, jsonAnswer } from '../../testing/fakeServer'
import { giveGridAViewport, renderPage } from '../../testing/renderPage'

let restoreLayout: () => void
beforeEach(() => (restoreLayout = giveGridAViewport()))
afterEach(() => restoreLayout())

// 250 tags, so the list has three pages of 100; "a/b" is the first.
function serveTags() {
  const tags: TagItem[] = Array.from({ length: 250 }, (_, index) => ({
    id: index + 1,
    name: index === 0 ? 'a/b' : `tag_${index}`,
    category: 'general',
    post_count: 300 - index,
  }))
  const overview = (): TagOverview => ({
    total: tags.length,
    by_category: tags.reduce<Record<string, number>>((counts, tag) => ({ ...counts, [tag.category]: (counts[tag.category] ?? 0) + 1 }), {}),
    top_tags: tags.slice(0, 10).map((tag) => ({ name: tag.name, count: tag.post_count })),
  })
  fakeServer().answer({
    'GET /api/tags/stats/overview': overview,
    'GET /api/tags': ({ query }) => {
      const page = Number(query.get('page'))
      const perPage = Number(query.get('per_page'))
      const found = tags.filter(
        (tag) => tag.name.includes(query.get('q') ?? '') && (!query.has('category') || tag.category === query.get('category')),
      )
      return { tags: found.slice((page - 1) * perPage, page * perPage), total: found.length, page, per_page: perPage }
    },
    'PATCH /api/tags/*': ({ path, query }) => {
      const name = decodeURIComponent(path.split('/')[3])
      const category = query.get('category')!
      if (category === 'meta') return jsonAnswer(400, { detail: 'Invalid category: meta' })
      tags.find((tag) => tag.name === name)!.category = category
      return { category, name }
    },
  })
  return tags
}

const listRequests = () => fakeServer().requestsTo('GET', '/api/tags')
const overviewRequests = () => fakeServer().requestsTo('GET', '/api/tags/stats/overview')
const lastListQuery = () => listRequests().at(-1)!.query.toString()
const rows = () => screen.queryAllByTestId('tags-row')

async function openPanel(path = '/') {
  const page = renderPage(path)
  fireEvent.click(await screen.findByTestId('tags-panel-toggle'))
  await waitFor(() => expect(rows()).toHaveLength(100))
  return page
}

describe('the Tags panel', () => {
  it('shows the overview and a page of tags, and asks for what the search, category, order and pages say', async () => {
    serveTags()
    await openPanel('/videos')
    expect(lastListQuery()).toBe('sort=count&page=1&per_page=100')
    expect(screen.getByTestId('tags-total').textContent).toBe('250 tags')
    expect(screen.getByTestId('tags-count-general').textContent).toContain('250')
    expect(screen.getByTestId('tags-count-artist').textContent).toContain('0')
    expect(within(screen.getByTestId('tags-top')).getAllByRole('button')).toHaveLength(10)
    expect(screen.getByTestId('tags-page').textContent).toBe('Page 1 of 3')
    expect(within(rows()[0]).getByTestId('tags-row-name').textContent).toBe('a/b')
    expect(rows()[0].textContent).toContain('300')

    fireEvent.click(screen.getByTestId('tags-next'))
    await waitFor(() => expect(lastListQuery()).toBe('sort=count&page=2&per_page=100'))
    fireEvent.click(screen.getByTestId('tags-next'))
    await waitFor(() => expect(screen.getByTestId('tags-page').textContent).toBe('Page 3 of 3'))
    expect(rows()).toHaveLength(50)
    expect((screen.getByTestId('tags-next') as HTMLButtonElement).disabled).toBe(true)

    // A new order, category or search starts again at the first page.
    fireEvent.change(screen.getByTestId('tags-sort'), { target: { value: 'name' } })
    await waitFor(() => expect(lastListQuery()).toBe('sort=name&page=1&per_page=100'))
    fireEvent.change(screen.getByTestId('tags-category'), { target: { value: 'artist' } })
    await waitFor(() => expect(lastListQuery()).toBe('category=artist&sort=name&page=1&per_page=100'))
    await waitFor(() => expect(screen.getByTestId('tags-list').textContent).toBe('No tags'))
    fireEvent.change(screen.getByTestId('tags-category'), { target: { value: '' } })
    fireEvent.change(screen.getByTestId('tags-search'), { target: { value: 'tag_1' } })
    fireEvent.keyDown(screen.getByTestId('tags-search'), { key: 'Enter' })
    await waitFor(() => expect(lastListQuery()).toBe('q=tag_1&sort=name&page=1&per_page=100'))
  })

  it('adds a clicked tag to the required tags and an excluded one to the excluded tags', async () => {
    serveTags()
    const { router } = await openPanel('/?tags=cat')
    const search = () => new URLSearchParams(router.state.location.search)
    fireEvent.click(within(rows()[1]).getByTestId('tags-row-name'))
    await waitFor(() => expect(search().get('tags')).toBe('cat, tag_1'))
    fireEvent.click(within(rows()[0]).getByTestId('tags-row-exclude'))
    await waitFor(() => expect(search().get('exclude_tags')).toBe('a/b'))
    await waitFor(() => expect(fakeServer().requestsTo('GET', '/api/images').at(-1)!.query.get('exclude_tags')).toBe('a/b'))
    expect((screen.getByTestId('filter-tags') as HTMLInputElement).value).toBe('cat, tag_1')
  })

  it("changes a tag's category, shows the answer and reads the list and overview again; a refusal shows the server's words", async () => {
    serveTags()
    await openPanel()
    const lists = listRequests().length
    const overviews = overviewRequests().length
    fireEvent.change(within(rows()[0]).getByTestId('tags-row-category'), { target: { value: 'artist' } })
    await waitFor(() => expect(fakeServer().requestsTo('PATCH', '/api/tags/a%2Fb/category')).toHaveLength(1))
    expect(fakeServer().requestsTo('PATCH', '/api/tags/a%2Fb/category')[0].query.toString()).toBe('category=artist')
    await waitFor(() => expect(screen.getByTestId('tags-count-artist').textContent).toContain('1'))
    expect((within(rows()[0]).getByTestId('tags-row-category') as HTMLSelectElement).value).toBe('artist')
    expect(rows()[0].dataset.category).toBe('artist')
    expect(listRequests().length).toBeGreaterThan(lists)
    expect(overviewRequests().length).toBeGreaterThan(overviews)

    fireEvent.change(within(rows()[1]).getByTestId('tags-row-category'), { target: { value: 'meta' } })
    expect((await screen.findByTestId('toast')).textContent).toContain('Invalid category: meta')
    expect((within(rows()[1]).getByTestId('tags-row-category') as HTMLSelectElement).value).toBe('general')
  })

  it('reads everything again when it opens and when the family-mode lock changes', async () => {
    serveTags()
    await openPanel()
    const counts = () => [listRequests().length, overviewRequests().length]
    const [lists, overviews] = counts()
    act(() => FakeEventSource.emit('family_mode', { is_locked: true }))
    await waitFor(() => expect(counts()[0]).toBeGreaterThan(lists))
    await waitFor(() => expect(counts()[1]).toBeGreaterThan(overviews))

    fireEvent.click(screen.getByTestId('tags-panel-close'))
    expect(screen.queryByTestId('tags-panel')).toBeNull()
    const [closedLists, closedOverviews] = counts()
    fireEvent.click(screen.getByTestId('tags-panel-toggle'))
    await waitFor(() => expect(counts()[0]).toBeGreaterThan(closedLists))
    await waitFor(() => expect(counts()[1]).toBeGreaterThan(closedOverviews))
  })

  it("shows the server's words when the list cannot be read", async () => {
    fakeServer().answer({
      'GET /api/tags': () => jsonAnswer(404, { detail: "Library 'x' not found or not mounted" }),
      'GET /api/tags/stats/overview': () => ({ total: 0, by_category: {}, top_tags: [] }),
    })
    renderPage('/')
    fireEvent.click(await screen.findByTestId('tags-panel-toggle'))
    expect((await screen.findByTestId('toast')).textContent).toContain("Library 'x' not found or not mounted")
    expect(screen.getByTestId('tags-total').textContent).toBe('0 tags')
  })
})
