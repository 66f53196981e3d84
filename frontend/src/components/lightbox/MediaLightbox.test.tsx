import { QueryClientProvider } from '@tanstack/react-query'
import { fireEvent, render, screen } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import { createQueryClient } from '../../api/queryClient'
import type { ImageRecord } from '../../api/images'
import { fakeServer } from '../../testing/fakeServer'
import { ToastProvider } from '../Toasts'
import { MediaLightbox } from './MediaLightbox'

function record(width: number, height: number): ImageRecord {
  const query = 'directory_id=1&library_id=lib-1&file_hash=abcd'
  return {
    id: 3,
    filename: 'phone.jpg',
    original_filename: 'phone.jpg',
    file_hash: 'abcd',
    file_path: '/pictures/phone.jpg',
    file_status: 'present',
    file_size: null,
    width,
    height,
    duration: null,
    rating: null,
    is_favorite: false,
    directory_id: 1,
    directory_name: 'pictures',
    library_id: 'lib-1',
    created_at: null,
    tags: [],
    url: `/api/images/3/file?${query}`,
    thumbnail_url: `/api/images/3/thumbnail?${query}`,
  }
}

const facts = () =>
  [...screen.getByTestId('media-lightbox').querySelectorAll('.lightbox-facts > span')].map((fact) => fact.textContent)

describe('the lightbox facts', () => {
  // The browser turns a picture by its EXIF orientation; the stored size is the file's own.
  it('name the size a picture is shown at where the browser turned it', () => {
    const cases: [number, number, number, number, string][] = [
      [1200, 600, 600, 1200, '1200 × 600 (shown 600 × 1200)'],
      [600, 1200, 1200, 600, '600 × 1200 (shown 1200 × 600)'],
      [1200, 600, 1200, 600, '1200 × 600'],
      [500, 500, 500, 500, '500 × 500'],
      [1200, 600, 300, 150, '1200 × 600'],
    ]
    for (const [width, height, shownWidth, shownHeight, expected] of cases) {
      const item = record(width, height)
      fakeServer().answer({ 'GET /api/images/3': () => ({ ...item, files: [], view_count: 0 }) })
      const view = render(
        <QueryClientProvider client={createQueryClient()}>
          <ToastProvider>
            <MediaLightbox item={item} index={0} total={1} onNavigate={() => {}} onClose={() => {}} />
          </ToastProvider>
        </QueryClientProvider>,
      )
      expect(facts()).toEqual(['1 / 1', `${width} × ${height}`, 'pictures'])
      const image = screen.getByTestId('lightbox-image')
      Object.defineProperty(image, 'naturalWidth', { value: shownWidth })
      Object.defineProperty(image, 'naturalHeight', { value: shownHeight })
      fireEvent.load(image)
      const shown = `${width} × ${height} shown at ${shownWidth} × ${shownHeight}`
      expect(facts(), shown).toEqual(['1 / 1', expected, 'pictures'])
      view.unmount()
    }
  })
})
