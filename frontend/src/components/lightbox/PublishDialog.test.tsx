import { fireEvent, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { libraryKeys } from '../../api/libraries'
import type { RemoteSource } from '../../api/online'
import { createQueryClient } from '../../api/queryClient'
import { fakeServer, jsonAnswer } from '../../testing/fakeServer'
import { imagePaths, imageRecord } from '../../testing/images'
import { remoteSource } from '../../testing/online'
import { renderInApp } from '../../testing/renderInApp'
import { MediaLightbox } from './MediaLightbox'
import { PublishDialog } from './PublishDialog'

function source(id: string, name: string, enabled = true): RemoteSource {
  return remoteSource(id, { display_name: name, enabled })
}

const ITEM = imageRecord(5, { directory_id: 2, library_id: 'lib-1', rating: 'pg', ...imagePaths(5, 'directory_id=2&library_id=lib-1') })

// Boards A (ready), R (never probed) and X (disabled since the list was read), and Off, disabled, which the
// preflight is not asked about.
function serve() {
  const created = {
    created_at: '2026-12-21T09:00:00Z',
    publication_id: 'pub-1',
    snapshot: {},
    targets: [{ idempotency_key: 'pub-1:a:publish:1', source_id: 'a', state: 'queued', target_id: 't-a' }],
  }
  fakeServer().answer({
    'GET /api/online/sources': () => ({ sources: [source('a', 'Board A'), source('off', 'Off', false), source('r', 'Board R'), source('x', 'Board X')] }),
    'POST /api/online/publications/preflight': ({ body }) => ({
      targets: (body as { target_source_ids: string[] }).target_source_ids.map((id) => ({
        source_id: id,
        display_name: `Board ${id.toUpperCase()}`,
        capabilities: {},
        eligible: id === 'a',
        reason: id === 'a' ? 'ready' : id === 'r' ? 'read_only' : 'disabled',
      })),
    }),
    'POST /api/online/publications': ({ body }) => {
      const request = body as { target_source_ids: string[] }
      return jsonAnswer(201, {
        ...created,
        targets: request.target_source_ids.map((id) => ({ idempotency_key: `pub-1:${id}:publish:1`, source_id: id, state: 'queued', target_id: `t-${id}` })),
      })
    },
    'GET /api/online/publications': () => ({ publications: [] }),
  })
}

async function openDialog() {
  renderInApp(<PublishDialog item={ITEM} onClose={() => {}} />)
  const dialog = await screen.findByTestId('publish-dialog')
  await waitFor(() => expect(within(dialog).getAllByTestId('publish-target')).toHaveLength(3))
  return dialog
}

const targetRow = (dialog: HTMLElement, id: string) =>
  within(dialog).getAllByTestId('publish-target').find((row) => row.getAttribute('data-source-id') === id)!

describe('Publish… in the lightbox', () => {
  it('asks the preflight about every enabled board; only ready ones can be ticked, the others say why', async () => {
    serve()
    const dialog = await openDialog()
    expect(fakeServer().requestsTo('POST', '/api/online/publications/preflight').map((request) => request.body)).toEqual([
      { target_source_ids: ['a', 'r', 'x'] },
    ])
    const rows = ['a', 'r', 'x'].map((id) => targetRow(dialog, id))
    expect(rows.map((row) => (within(row).getByTestId('publish-target-tick') as HTMLInputElement).disabled)).toEqual([false, true, true])
    expect(rows.map((row) => within(row).queryByTestId('publish-target-note')?.textContent ?? null)).toEqual([
      null,
      'Cannot take uploads (probe it to refresh)',
      'Disabled',
    ])
    expect((within(dialog).getByTestId('publish-confirm') as HTMLButtonElement).disabled).toBe(true)
  })

  it.each([
    [
      'empty fields: the server fills in the caption and the tags',
      {},
      { caption: null, alt_text: null, content_warning: null, tags: [] },
    ],
    [
      'every field',
      { caption: 'A red square', alt: 'red', warning: 'bright', tags: 'red, square , ,art' },
      { caption: 'A red square', alt_text: 'red', content_warning: 'bright', tags: ['red', 'square', 'art'] },
    ],
  ] as const)('posts the publication with %s', async (_, typed, fields) => {
    serve()
    const dialog = await openDialog()
    fireEvent.click(within(targetRow(dialog, 'a')).getByTestId('publish-target-tick'))
    const type = (id: string, value: string | undefined) => value !== undefined && fireEvent.change(within(dialog).getByTestId(id), { target: { value } })
    if ('caption' in typed) {
      type('publish-caption', typed.caption)
      type('publish-alt-text', typed.alt)
      type('publish-content-warning', typed.warning)
      type('publish-tags', typed.tags)
    }
    fireEvent.click(within(dialog).getByTestId('publish-confirm'))
    await within(dialog).findByTestId('publish-queued')
    expect(fakeServer().requestsTo('POST', '/api/online/publications').map((request) => request.body)).toEqual([
      {
        snapshot: { library_id: 'lib-1', directory_id: 2, image_id: 5, content_sha256: null, rating: 'pg', ...fields },
        target_source_ids: ['a'],
      },
    ])
    const queued = within(dialog).getAllByTestId('publish-result')
    expect(queued.map((row) => row.textContent)).toEqual(['Board Aqueued'])
  })

  it('Deliver now lists each target as the delivery left it', async () => {
    serve()
    fakeServer().answer({
      'GET /api/online/sources': () => ({ sources: [source('a', 'Board A'), source('b', 'Board B')] }),
      'POST /api/online/publications/preflight': () => ({
        targets: ['a', 'b'].map((id) => ({ source_id: id, display_name: `Board ${id.toUpperCase()}`, capabilities: {}, eligible: true, reason: 'ready' })),
      }),
      'POST /api/online/publications/pub-1/deliver': () => ({
        publication_id: 'pub-1',
        targets: [
          { target_id: 't-a', source_id: 'a', state: 'pending_moderation', receipt: { canonical_url: 'http://127.0.0.1:9000/images/77' } },
          { target_id: 't-b', source_id: 'b', state: 'failed_retryable', error: { message: 'Bad request: Target returned HTTP 409', retryable: true } },
        ],
      }),
    })
    renderInApp(<PublishDialog item={ITEM} onClose={() => {}} />)
    const dialog = await screen.findByTestId('publish-dialog')
    await waitFor(() => expect(within(dialog).getAllByTestId('publish-target')).toHaveLength(2))
    for (const row of within(dialog).getAllByTestId('publish-target')) fireEvent.click(within(row).getByTestId('publish-target-tick'))
    fireEvent.click(within(dialog).getByTestId('publish-confirm'))
    fireEvent.click(await within(dialog).findByTestId('publish-deliver'))
    await waitFor(() =>
      expect(within(dialog).getAllByTestId('publish-result-state').map((state) => state.textContent)).toEqual(['pending_moderation', 'failed_retryable']),
    )
    expect(within(dialog).getAllByTestId('publish-result-error').map((error) => error.textContent)).toEqual(['Bad request: Target returned HTTP 409'])
    expect(fakeServer().requestsTo('POST', '/api/online/publications/pub-1/deliver')).toHaveLength(1)
    // A target that may pass another time can be tried again.
    expect((within(dialog).getByTestId('publish-deliver') as HTMLButtonElement).disabled).toBe(false)
  })

  it("shows the server's refusal, else that the request failed", async () => {
    serve()
    const dialog = await openDialog()
    fireEvent.click(within(targetRow(dialog, 'a')).getByTestId('publish-target-tick'))
    fakeServer().answer({ 'POST /api/online/publications': () => jsonAnswer(400, { detail: 'Publication media is unavailable' }) })
    fireEvent.click(within(dialog).getByTestId('publish-confirm'))
    expect((await within(dialog).findByTestId('publish-error')).textContent).toBe('Publication media is unavailable')
    fakeServer().answer({ 'POST /api/online/publications': () => new Response('', { status: 500 }) })
    fireEvent.click(within(dialog).getByTestId('publish-confirm'))
    await waitFor(() => expect(within(dialog).getByTestId('publish-error').textContent).toBe('The request failed'))
  })

  it.each([
    ['an item of the primary library', 'lib-1', true],
    ['an item of another library', 'lib-2', false],
  ])('the lightbox offers Publish… for %s', async (_, libraryId, offered) => {
    serve()
    fakeServer().answer({ 'GET /api/images/5': () => ({ ...ITEM, library_id: libraryId, files: [], view_count: 0 }) })
    // The libraries are known before the lightbox opens, so its first look decides.
    const client = createQueryClient()
    client.setQueryData(libraryKeys.list, [
      { uuid: 'lib-1', name: 'Main', is_primary: true, mounted: true },
      { uuid: 'lib-2', name: 'USB', is_primary: false, mounted: true },
    ])
    const onNavigate = vi.fn()
    renderInApp(<MediaLightbox item={{ ...ITEM, library_id: libraryId }} index={0} total={2} onNavigate={onNavigate} onClose={() => {}} />, { client })
    expect(screen.queryByTestId('lightbox-publish') !== null).toBe(offered)
    if (!offered) return
    fireEvent.click(screen.getByTestId('lightbox-publish'))
    const dialog = await screen.findByTestId('publish-dialog')
    // Inside the lightbox, which keeps the keyboard within itself.
    expect(within(screen.getByTestId('media-lightbox')).getByTestId('publish-dialog')).toBe(dialog)
    // The dialog has the keyboard: an arrow on one of its buttons does not step to the next item.
    fireEvent.keyDown(within(dialog).getByTestId('dialog-cancel'), { key: 'ArrowRight' })
    expect(onNavigate).not.toHaveBeenCalled()
    expect(screen.getByTestId('publish-dialog')).toBe(dialog)
  })
})
