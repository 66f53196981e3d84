import { fireEvent, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import { fakeServer } from '../../testing/fakeServer'
import { renderPage } from '../../testing/renderPage'
import { serveCollections } from './collectionsFake'

describe('the collections list', () => {
  it('keeps the tab in the address and creates a collection of the tab’s type', async () => {
    serveCollections()
    const { router } = renderPage('/collections')
    expect(await screen.findByText('No collections yet')).toBeTruthy()
    fireEvent.click(screen.getByTestId('collections-tab-video'))
    await waitFor(() => expect(router.state.location.search).toBe('?type=video'))
    await waitFor(() => expect(fakeServer().requestsTo('GET', '/api/collections').at(-1)?.query.get('media_type')).toBe('video'))

    fireEvent.click(await screen.findByTestId('collections-empty-new'))
    // The name is required in the dialog.
    fireEvent.click(screen.getByTestId('collection-dialog-submit'))
    expect(await screen.findByText('Enter a name')).toBeTruthy()
    expect(fakeServer().requestsTo('POST', '/api/collections')).toHaveLength(0)
    expect((screen.getByTestId('collection-type') as HTMLSelectElement).value).toBe('video')
    fireEvent.change(screen.getByTestId('collection-name'), { target: { value: ' Trip ' } })
    fireEvent.click(screen.getByTestId('collection-dialog-submit'))

    const card = await screen.findByTestId('collection-card')
    expect(fakeServer().requestsTo('POST', '/api/collections')[0].body).toEqual({
      name: 'Trip',
      description: null,
      media_type: 'video',
    })
    expect(within(card).getByTestId('collection-count').textContent).toBe('0 items')
    expect(within(card).getByTestId('collection-cover-empty')).toBeTruthy()
  })

  it('shows cards with their cover and count, renames one and deletes one after a warning', async () => {
    const state = serveCollections([
      { name: 'Trip', description: 'Summer', item_count: 12, cover_thumbnail_url: '/api/images/1/thumbnail?directory_id=2' },
      { name: 'Cats', item_count: 1, cover_thumbnail_url: '/api/images/5/thumbnail' },
    ])
    renderPage('/collections')
    const cards = await screen.findAllByTestId('collection-card')
    expect(cards.map((card) => within(card).getByTestId('collection-count').textContent)).toEqual(['12 items', '1 item'])
    expect(within(cards[0]).getByText('Summer')).toBeTruthy()
    // A cover the server refuses leaves the placeholder.
    fireEvent.error(within(cards[1]).getByTestId('collection-cover'))
    expect(within(cards[1]).getByTestId('collection-cover-empty')).toBeTruthy()

    fireEvent.click(within(cards[0]).getByTestId('collection-menu'))
    fireEvent.click(within(cards[0]).getByTestId('collection-rename'))
    expect((screen.getByTestId('collection-name') as HTMLInputElement).value).toBe('Trip')
    fireEvent.change(screen.getByTestId('collection-name'), { target: { value: 'Holiday' } })
    fireEvent.click(screen.getByTestId('collection-dialog-submit'))
    await waitFor(() => expect(fakeServer().requestsTo('PATCH', '/api/collections/1')[0]?.body).toEqual({ name: 'Holiday', description: 'Summer' }))
    expect(await screen.findByText('Holiday')).toBeTruthy()

    const cats = screen.getAllByTestId('collection-card')[1]
    fireEvent.click(within(cats).getByTestId('collection-menu'))
    fireEvent.click(within(cats).getByTestId('collection-delete'))
    const dialog = screen.getByTestId('collection-delete-dialog')
    expect(dialog.textContent).toContain('its items stay in the library')
    fireEvent.click(within(dialog).getByTestId('dialog-confirm'))
    await waitFor(() => expect(screen.getAllByTestId('collection-card')).toHaveLength(1))
    expect(fakeServer().requestsTo('DELETE', '/api/collections/2')).toHaveLength(1)
    expect(state.collections.map((collection) => collection.name)).toEqual(['Holiday'])
  })

  it('opens a menu from the keyboard and closes it with Escape', async () => {
    serveCollections([{ name: 'Trip' }])
    renderPage('/collections')
    const toggle = await screen.findByTestId('collection-menu')
    fireEvent.click(toggle)
    await waitFor(() => expect(document.activeElement).toBe(screen.getByTestId('collection-rename')))
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowDown' })
    expect(document.activeElement).toBe(screen.getByTestId('collection-delete'))
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' })
    expect(screen.queryByRole('menu')).toBeNull()
    expect(document.activeElement).toBe(toggle)
  })
})
