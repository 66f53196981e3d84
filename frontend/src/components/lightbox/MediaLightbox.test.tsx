import { fireEvent, screen, waitFor } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import type { ImageRecord } from '../../api/images'
import { fakeServer, jsonAnswer } from '../../testing/fakeServer'
import { imagePaths, imageRecord } from '../../testing/images'
import { renderInApp } from '../../testing/renderInApp'
import { DRIVE_OFFLINE_NOTE, MediaLightbox } from './MediaLightbox'

function record(width: number, height: number): ImageRecord {
  return imageRecord(3, {
    filename: 'phone.jpg',
    file_hash: 'abcd',
    file_size: null,
    width,
    height,
    ...imagePaths(3, 'directory_id=1&library_id=lib-1&file_hash=abcd'),
  })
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
      const view = renderInApp(
        <MediaLightbox item={item} index={0} total={1} onNavigate={() => {}} onClose={() => {}} />,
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

describe('the lightbox on a file it cannot serve', () => {
  const item = record(800, 600)
  const detail = (paths: string[]) => ({
    ...item,
    files: paths.map((path) => ({ exists: true, path, status: 'available' })),
    view_count: 0,
  })

  function open(onClose = vi.fn()) {
    renderInApp(<MediaLightbox item={item} index={0} total={1} onNavigate={() => {}} onClose={onClose} />)
    fireEvent.error(screen.getByTestId('lightbox-image'))
    return onClose
  }

  it('says the drive is offline and offers nothing that would lose the item', async () => {
    let offline = true
    fakeServer().answer({
      'GET /api/images/3': () => detail(['/media/usb/phone.jpg']),
      'GET /api/images/3/file': () =>
        offline ? jsonAnswer(503, { detail: 'Drive is offline' }) : new Response('x', { status: 206, headers: { 'Content-Range': 'bytes 0-0/1' } }),
    })
    open()
    const note = await screen.findByTestId('lightbox-offline')
    expect(note.textContent).toContain(DRIVE_OFFLINE_NOTE)
    for (const control of ['lightbox-remove-missing', 'lightbox-download', 'lightbox-error'])
      expect(screen.queryByTestId(control), control).toBeNull()
    // Plugged in again: another try shows the picture.
    offline = false
    fireEvent.click(screen.getByTestId('lightbox-retry'))
    expect(screen.getByTestId('lightbox-image')).toBeTruthy()
    expect(fakeServer().requestsTo('POST', '/api/library/file-missing')).toHaveLength(0)
  })

  it('offers to remove a file gone from disk, posting the recorded paths, and closes once the program removed it', async () => {
    fakeServer().answer({
      // A favourite in the record (not in the list): the record was read once the button shows it.
      'GET /api/images/3': () => ({ ...detail(['/pictures/old/phone.jpg', '/pictures/phone.jpg']), is_favorite: true }),
      'GET /api/images/3/file': () => jsonAnswer(404, { detail: 'File not found on disk' }),
      'POST /api/library/file-missing': () => ({ marked_missing: true }),
    })
    const onClose = open()
    expect((await screen.findByTestId('lightbox-error-reason')).textContent).toBe('File not found on disk')
    await waitFor(() => expect(screen.getByTestId('lightbox-favorite').getAttribute('aria-pressed')).toBe('true'))
    fireEvent.click(screen.getByTestId('lightbox-remove-missing'))
    await waitFor(() => expect(onClose).toHaveBeenCalledTimes(1))
    expect(fakeServer().requestsTo('POST', '/api/library/file-missing').map((request) => request.body)).toEqual([
      { file_path: '/pictures/old/phone.jpg' },
      { file_path: '/pictures/phone.jpg' },
    ])
  })

  it.each(['File still exists', 'File could not be confirmed missing'])('keeps the item and shows "%s"', async (message) => {
    fakeServer().answer({
      'GET /api/images/3': () => detail(['/pictures/phone.jpg']),
      'GET /api/images/3/file': () => jsonAnswer(404, { detail: 'File not found on disk' }),
      'POST /api/library/file-missing': () => ({ marked_missing: false, message }),
    })
    const onClose = open()
    fireEvent.click(await screen.findByTestId('lightbox-remove-missing'))
    expect((await screen.findByTestId('lightbox-remove-message')).textContent).toBe(message)
    expect(onClose).not.toHaveBeenCalled()
    expect(fakeServer().requestsTo('POST', '/api/library/file-missing')[0].body).toEqual({ file_path: '/pictures/phone.jpg' })
  })

  it('offers no removal for other refusals', async () => {
    fakeServer().answer({
      'GET /api/images/3': () => detail(['/pictures/phone.jpg']),
      'GET /api/images/3/file': () => jsonAnswer(404, { detail: 'No file matches the current image version' }),
    })
    open()
    expect((await screen.findByTestId('lightbox-error-reason')).textContent).toBe('No file matches the current image version')
    expect(screen.queryByTestId('lightbox-remove-missing')).toBeNull()
  })
})
