import { act, fireEvent, screen, waitFor } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { fakeServer } from '../../testing/fakeServer'
import { giveGridAViewport, renderPage } from '../../testing/renderPage'

const listRequests = () => fakeServer().requestsTo('GET', '/api/images')
const lastList = () => listRequests().at(-1)!.query

describe('the filter bar', () => {
  let restore: () => void
  beforeEach(() => (restore = giveGridAViewport()))
  afterEach(() => restore())

  it('offers the size bound the list applies, under its name, and reads an old address with a width bound', async () => {
    const { router } = renderPage('/?min_width=1920&min_height=1080')
    await waitFor(() => expect(listRequests().length).toBeGreaterThan(0), { timeout: 5_000 })
    expect(lastList().get('min_height')).toBe('1080')
    expect(lastList().has('min_width')).toBe(false)

    expect(screen.queryByTestId('filter-min-width')).toBeNull()
    const shorter = screen.getByTestId('filter-min-height') as HTMLInputElement
    expect(shorter.placeholder).toBe('Shorter side at least')
    expect(shorter.value).toBe('1080')

    // The only filter set is the one shown; clearing leaves nothing behind.
    fireEvent.click(screen.getByTestId('filter-clear'))
    await waitFor(() => expect(router.state.location.search).toBe(''), { timeout: 5_000 })
    expect(screen.queryByTestId('filter-clear')).toBeNull()
  })

  it.each([
    ['/srv/photos/Holiday 2024', 'Folder: Holiday 2024'],
    ['__unfiled__', 'Folder: Unfiled'],
  ])('shows the folder %s opened from the folders view and clears it', async (source, shown) => {
    const { router } = renderPage(`/?${new URLSearchParams({ import_source: source, sort: 'oldest' })}`)
    const folder = await screen.findByTestId('filter-folder', {}, { timeout: 5_000 })
    expect(folder.textContent).toContain(shown)
    await waitFor(() => expect(lastList().get('import_source')).toBe(source), { timeout: 5_000 })

    fireEvent.click(screen.getByTestId('filter-folder-clear'))
    await waitFor(() => expect(router.state.location.search).toBe('?sort=oldest'), { timeout: 5_000 })
    expect(screen.queryByTestId('filter-folder')).toBeNull()
    await waitFor(() => expect(lastList().has('import_source')).toBe(false), { timeout: 5_000 })
  })

  it('keeps both of two changes made before the page has drawn the first', async () => {
    const { router } = renderPage('/?favorites_only=true')
    await waitFor(() => expect(listRequests().length).toBeGreaterThan(0), { timeout: 5_000 })
    // Both handlers run before anything is drawn again, as fast clicks on a loaded machine do.
    act(() => {
      fireEvent.click(screen.getByTestId('filter-clear'))
      fireEvent.change(screen.getByTestId('filter-media-type'), { target: { value: 'video' } })
    })
    await waitFor(() => expect(router.state.location.search).toBe('?media_type=video'), { timeout: 5_000 })
    await waitFor(() => expect(lastList().get('media_type')).toBe('video'), { timeout: 5_000 })
    expect(lastList().has('favorites_only')).toBe(false)
  })

  it.each([
    ['filter-faces', 'with', { has_faces: 'true' }],
    ['filter-faces', 'without', { has_faces: 'false' }],
    ['filter-min-age', '18', { min_age: '18' }],
    ['filter-max-age', '30', { max_age: '30' }],
  ])('sends %s set to %s in the address and the list request', async (testId, value, sent) => {
    const { router } = renderPage('/')
    await waitFor(() => expect(listRequests().length).toBeGreaterThan(0), { timeout: 5_000 })
    const control = screen.getByTestId(testId)
    fireEvent.change(control, { target: { value } })
    // A typed bound is handed over on Enter (or once typing pauses).
    if (control instanceof HTMLInputElement) fireEvent.keyDown(control, { key: 'Enter' })
    await waitFor(() => expect(Object.fromEntries(new URLSearchParams(router.state.location.search))).toEqual(sent), { timeout: 5_000 })
    await waitFor(() => expect(lastList().get(Object.keys(sent)[0])).toBe(Object.values(sent)[0]), { timeout: 5_000 })
  })

  it('reads faces and ages from the address, and clears them with the other filters', async () => {
    const { router } = renderPage('/?has_faces=false&min_age=20&max_age=35')
    await waitFor(() => expect(listRequests().length).toBeGreaterThan(0), { timeout: 5_000 })
    expect(['has_faces', 'min_age', 'max_age'].map((key) => lastList().get(key))).toEqual(['false', '20', '35'])
    expect((screen.getByRole('combobox', { name: 'Faces' }) as HTMLSelectElement).value).toBe('without')
    expect((screen.getByRole('spinbutton', { name: 'Minimum detected age' }) as HTMLInputElement).value).toBe('20')
    expect((screen.getByRole('spinbutton', { name: 'Maximum detected age' }) as HTMLInputElement).value).toBe('35')

    fireEvent.change(screen.getByTestId('filter-faces'), { target: { value: 'any' } })
    await waitFor(() => expect(router.state.location.search).toBe('?min_age=20&max_age=35'), { timeout: 5_000 })
    await waitFor(() => expect(lastList().has('has_faces')).toBe(false), { timeout: 5_000 })
    fireEvent.click(screen.getByTestId('filter-clear'))
    await waitFor(() => expect(router.state.location.search).toBe(''), { timeout: 5_000 })
    expect((screen.getByTestId('filter-min-age') as HTMLInputElement).value).toBe('')
  })

  it('offers no face or age filter in the videos view', async () => {
    renderPage('/videos')
    await waitFor(() => expect(listRequests().length).toBeGreaterThan(0), { timeout: 5_000 })
    expect(screen.queryByTestId('filter-faces')).toBeNull()
    expect(screen.queryByTestId('filter-min-age')).toBeNull()
  })
})
