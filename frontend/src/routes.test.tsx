import { QueryClientProvider } from '@tanstack/react-query'
import { act, render, screen } from '@testing-library/react'
import { createMemoryRouter, RouterProvider } from 'react-router'
import { describe, expect, it } from 'vitest'
import { createQueryClient } from './api/queryClient'
import { fakeServer } from './testing/fakeServer'
import { routes } from './routes'
import { SETTINGS_SECTIONS } from './views/settings/sections'

async function open(path: string) {
  const router = createMemoryRouter(routes, { initialEntries: [path] })
  render(
    <QueryClientProvider client={createQueryClient()}>
      <RouterProvider router={router} />
    </QueryClientProvider>,
  )
  // A view's module loads on first use, which takes a while when the machine is busy.
  const heading = await screen.findByTestId('view-heading', {}, { timeout: 15_000 })
  return { router, heading }
}

describe('routes', () => {
  it.each([
    ['/', 'Images'],
    ['/folders', 'Folders'],
    ['/videos', 'Videos'],
    ['/music', 'Music'],
    ['/collections', 'Collections'],
    // A collection's heading is its name.
    ['/collections/12', 'Walk'],
    ['/settings', 'Settings'],
  ])('%s shows %s', async (path, title) => {
    fakeServer().answer({
      'GET /api/collections/12': () => ({
        id: 12, name: 'Walk', description: null, media_type: null, item_count: 0, cover_image_id: null,
        created_at: null, updated_at: null, images: [], page: 1, per_page: 50, has_more: false,
      }),
    })
    const { router, heading } = await open(path)
    expect(heading.textContent).toBe(title)
    expect(router.state.location.pathname).toBe(path)
  })

  it.each(SETTINGS_SECTIONS.map((section) => [section.id, section.title]))(
    '/settings/%s shows its section',
    async (id, title) => {
      await open(`/settings/${id}`)
      expect((await screen.findByTestId('settings-section-heading')).textContent).toBe(title)
    },
  )

  it('opens the directories section by default', async () => {
    await open('/settings')
    expect((await screen.findByTestId('settings-section-heading')).textContent).toBe('Directories')
  })

  it.each([
    ['/online', '/settings/fediverse', 'Fediverse'],
    ['/fediverse', '/settings/fediverse', 'Fediverse'],
    ['/directories', '/settings', 'Directories'],
    ['/settings/unknown', '/settings', 'Directories'],
  ])('%s leads to %s', async (path, target, section) => {
    const { router } = await open(path)
    expect((await screen.findByTestId('settings-section-heading')).textContent).toBe(section)
    expect(router.state.location.pathname).toBe(target)
  })

  it.each(['/index.html', '/no/such/view'])('%s leads to the gallery', async (path) => {
    const { router, heading } = await open(path)
    expect(heading.textContent).toBe('Images')
    expect(router.state.location.pathname).toBe('/')
  })

  it('navigates between views on the client', async () => {
    const { router } = await open('/')
    await act(() => router.navigate('/music'))
    expect((await screen.findByText('Music', { selector: 'h1' })).textContent).toBe('Music')
  })
})
