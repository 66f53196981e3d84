import { fireEvent, screen, waitFor, within } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import type { SavedSearch } from '../../api/settings'
import { fakeServer } from '../../testing/fakeServer'
import { giveGridAViewport, renderPage } from '../../testing/renderPage'

let restoreLayout: () => void
beforeEach(() => {
  restoreLayout = giveGridAViewport(1000, 600)
})
afterEach(() => restoreLayout())

describe("a gallery's saved searches", () => {
  it('saves the set filters, opens a saved one at its address and deletes one', async () => {
    const searches: SavedSearch[] = []
    fakeServer().answer({
      'GET /api/settings/saved-searches': () => ({ searches }),
      'POST /api/settings/saved-searches': ({ body }) => {
        const { name, filters } = body as { name: string; filters: unknown }
        const search = { id: `s${searches.length}`, name, filters, created_at: '2026-03-01T10:00:00Z' }
        searches.push(search)
        return { search }
      },
      'DELETE /api/settings/saved-searches/*': ({ path }) => {
        searches.splice(searches.findIndex((each) => path.endsWith(`/${each.id}`)), 1)
        return { success: true }
      },
    })
    const { router } = renderPage('/videos?tags=cat&sort=oldest')
    fireEvent.click(await screen.findByTestId('saved-search-open-save'))
    fireEvent.change(await screen.findByTestId('saved-search-name'), { target: { value: 'Old cats' } })
    fireEvent.click(screen.getByTestId('saved-search-save'))
    await waitFor(() => expect(searches).toHaveLength(1))
    expect(searches[0].filters).toEqual({ media_type: 'video', tags: 'cat', sort: 'oldest', view: 'videos' })

    await waitFor(() => expect(screen.queryByTestId('saved-search-dialog')).toBeNull())
    await router.navigate('/')
    await waitFor(() => expect(screen.getByTestId('view-heading').textContent).toBe('Images'))
    fireEvent.click(screen.getByTestId('saved-search-menu'))
    const entry = await screen.findByTestId('saved-search-entry')
    fireEvent.click(within(entry).getByText('Old cats'))
    await waitFor(() => expect(router.state.location.pathname).toBe('/videos'))
    expect(new URLSearchParams(router.state.location.search).get('tags')).toBe('cat')

    fireEvent.click(await screen.findByTestId('saved-search-menu'))
    fireEvent.click(await screen.findByTestId('saved-search-entry-delete'))
    await waitFor(() => expect(screen.queryByTestId('saved-search-entry')).toBeNull())
    expect(searches).toHaveLength(0)
  })
})
