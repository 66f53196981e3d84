import { fireEvent, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import type { DirectoryRecord } from '../../../api/directories'
import { fakeServer, jsonAnswer } from '../../../testing/fakeServer'
import { renderPage } from '../../../testing/renderPage'

const folder: DirectoryRecord = {
  id: 7,
  library_id: 'lib-uuid',
  name: 'kids',
  path: '/srv/kids',
  path_exists: true,
  enabled: true,
  recursive: true,
  auto_tag: true,
  auto_age_detect: false,
  show_images: true,
  show_videos: true,
  show_music: true,
  family_safe: true,
  lan_visible: true,
  public_access: false,
  image_count: 12,
  tagged_count: 0,
  tagged_pct: 0,
  favorited_count: 0,
  favorited_pct: 0,
  music_count: 0,
  last_scanned_at: null,
  created_at: '2026-01-01T00:00:00Z',
  metadata_format: 'auto',
  uses_per_directory_db: true,
}

describe('the Family safe switch of a folder', () => {
  it('shows the asked value while the change runs, then the stored one', async () => {
    const list = [{ ...folder }]
    let release: (answer: Response) => void = () => {}
    fakeServer().answer({
      'GET /api/directories': () => ({ directories: list }),
      'PATCH /api/directories/*': ({ body }) =>
        new Promise<Response>((resolve) => {
          release = (answer) => {
            if (answer.ok) Object.assign(list[0], body)
            resolve(answer)
          }
        }),
    })
    renderPage('/settings')
    const row = (await screen.findAllByTestId('directory-row', {}, { timeout: 15_000 }))[0]
    const safe = within(row).getByTestId('directory-family_safe') as HTMLInputElement
    expect(safe.checked).toBe(true)

    fireEvent.click(safe)
    await waitFor(() => expect(fakeServer().requestsTo('PATCH', '/api/directories/7')).toHaveLength(1))
    const patch = fakeServer().requestsTo('PATCH', '/api/directories/7')[0]
    expect(patch.body).toEqual({ family_safe: false })
    expect(patch.query.get('library_id')).toBe('lib-uuid')
    expect(safe.checked).toBe(false)
    release(jsonAnswer(200, { id: 7, updated: true }))
    await waitFor(() => expect(safe.disabled).toBe(false))
    expect(safe.checked).toBe(false)

    // Refused: the switch goes back to the stored value and the reason is shown.
    fireEvent.click(safe)
    await waitFor(() => expect(fakeServer().requestsTo('PATCH', '/api/directories/7')).toHaveLength(2))
    expect(safe.checked).toBe(true)
    release(jsonAnswer(500, { detail: 'Database error: disk I/O error' }))
    await screen.findByText('Database error: disk I/O error')
    await waitFor(() => expect(safe.checked).toBe(false))
  })
})
