import { fireEvent, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import { fakeServer, jsonAnswer } from '../../../testing/fakeServer'
import { renderPage } from '../../../testing/renderPage'

describe('Settings > General', () => {
  it('lists saved searches: Apply opens the gallery at the search, one that cannot be read is only deletable', async () => {
    const searches = [
      { id: 'a1', name: 'Cats', created_at: '2026-03-01T10:00:00Z', filters: { tags: 'cat', sort: 'oldest', view: 'images' } },
      { id: 'b2', name: 'Broken', created_at: '2026-03-02T10:00:00Z', filters: ['tags', 'cat'] },
    ]
    fakeServer().answer({
      'GET /api/settings/saved-searches': () => ({ searches }),
      'DELETE /api/settings/saved-searches/*': ({ path }) => {
        searches.splice(searches.findIndex((each) => path.endsWith(each.id)), 1)
        return { success: true }
      },
    })
    const { router } = renderPage('/settings/general')
    const rows = await screen.findAllByTestId('saved-search')
    expect(rows.map((row) => row.textContent)).toEqual([expect.stringContaining('Cats'), expect.stringContaining('Broken')])
    expect(within(rows[1]).getByTestId('saved-search-apply')).toHaveProperty('disabled', true)

    fireEvent.click(within(rows[1]).getByTestId('saved-search-delete'))
    await waitFor(() => expect(screen.getAllByTestId('saved-search')).toHaveLength(1))
    expect(fakeServer().requestsTo('DELETE', '/api/settings/saved-searches/b2')).toHaveLength(1)

    fireEvent.click(within(rows[0]).getByTestId('saved-search-apply'))
    await waitFor(() => expect(router.state.location.pathname).toBe('/'))
    expect(router.state.location.search).toBe('?tags=cat&sort=oldest')
  })

  it('sets a PIN of two matching fields, and shows the refusal of another device', async () => {
    const family = { auto_lock_on_start: true, enabled: true, has_pin: false, is_locked: false }
    fakeServer().answer({
      'GET /api/settings/family-mode': () => family,
      'POST /api/settings/family-mode': ({ body }) => {
        if ((body as { pin?: string }).pin === undefined)
          return jsonAnswer(403, { detail: 'Family mode configuration is only accessible from localhost' })
        family.has_pin = true
        return { ...family, pin_hash: 'set' }
      },
    })
    renderPage('/settings/general')
    const pin = await screen.findByTestId('family-pin-new')
    expect(pin).toHaveProperty('type', 'password')
    fireEvent.change(pin, { target: { value: '12' } })
    fireEvent.change(screen.getByTestId('family-pin-again'), { target: { value: '12' } })
    expect(screen.getByTestId('family-pin-save')).toHaveProperty('disabled', true)
    fireEvent.change(pin, { target: { value: '2468' } })
    fireEvent.change(screen.getByTestId('family-pin-again'), { target: { value: '2468' } })
    fireEvent.click(screen.getByTestId('family-pin-save'))
    await waitFor(() => expect(screen.getByTestId('family-pin-state').textContent).toBe('PIN set'))
    expect(fakeServer().requestsTo('POST', '/api/settings/family-mode')[0].body).toEqual({ pin: '2468' })

    fireEvent.click(screen.getByTestId('family-auto-lock'))
    await waitFor(() =>
      expect(screen.getByTestId('family-refusal').textContent).toBe('Family mode configuration is only accessible from localhost'),
    )
    expect(screen.getByTestId('family-enabled')).toHaveProperty('disabled', true)
  })

  it('is read-only while locked with a PIN', async () => {
    fakeServer().answer({
      'GET /api/settings/family-mode': () => ({ auto_lock_on_start: true, enabled: true, has_pin: true, is_locked: true }),
    })
    renderPage('/settings/general')
    await screen.findByText('Unlock to change family mode')
    for (const id of ['family-enabled', 'family-auto-lock', 'family-pin-new', 'family-lock-now'])
      expect(screen.getByTestId(id)).toHaveProperty('disabled', true)
  })
})
