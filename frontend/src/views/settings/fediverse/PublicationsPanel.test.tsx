import { fireEvent, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import { groupPublications, type PublicationEntry, type PublicationTarget, type RemoteSource } from '../../../api/online'
import { fakeServer, jsonAnswer } from '../../../testing/fakeServer'
import { remoteSource } from '../../../testing/online'
import { renderPage } from '../../../testing/renderPage'

function source(id: string, family: string, name: string): RemoteSource {
  return remoteSource(id, { provider_family: family, display_name: name })
}

const SOURCES = [source('tarvo', 'tarvobooru', 'Tarvo'), source('dan', 'danbooru', 'Dan'), source('fake', 'fake', 'Stand-in')]

function entry(publicationId: string, createdAt: string, target: Partial<PublicationTarget> & { target_id: string; source_id: string }): PublicationEntry {
  return {
    publication_id: publicationId,
    created_at: createdAt,
    snapshot: {
      library_id: 'lib-1',
      directory_id: 2,
      image_id: Number(publicationId.replace(/\D/g, '')) || 1,
      content_sha256: 'ab'.repeat(32),
      caption: `caption of ${publicationId}`,
      alt_text: null,
      content_warning: null,
      tags: [],
      rating: 'pg',
    },
    target: {
      state: 'queued',
      attempt_count: 0,
      remote_post_id: null,
      remote_url: null,
      receipt: null,
      error: null,
      updated_at: createdAt,
      ...target,
    },
  }
}

describe('the publications list', () => {
  it('gathers the rows of one publication, newest publication first, even when they interleave', () => {
    const same = '2026-12-20T10:00:00Z'
    const rows = [
      entry('p3', '2026-12-21T09:00:00Z', { target_id: 't5', source_id: 'tarvo' }),
      entry('p1', same, { target_id: 'a', source_id: 'tarvo' }),
      entry('p2', same, { target_id: 'b', source_id: 'tarvo' }),
      entry('p1', same, { target_id: 'c', source_id: 'dan' }),
      entry('p0', '2026-12-19T08:00:00Z', { target_id: 'd', source_id: 'fake' }),
    ]
    const groups = groupPublications(rows)
    expect(groups.map((group) => [group.publication_id, group.targets.map((target) => target.target_id)])).toEqual([
      ['p3', ['t5']],
      ['p1', ['a', 'c']],
      ['p2', ['b']],
      ['p0', ['d']],
    ])
    expect(groupPublications([])).toEqual([])
  })

  it('shows each publication once with its thumbnail, caption and targets', async () => {
    fakeServer().answer({
      'GET /api/online/sources': () => ({ sources: SOURCES }),
      'GET /api/online/publications': () => ({
        publications: [
          entry('p7', '2026-12-21T09:00:00Z', {
            target_id: 't1',
            source_id: 'tarvo',
            state: 'pending_moderation',
            attempt_count: 1,
            remote_post_id: '77',
            remote_url: 'http://127.0.0.1:9000/images/77',
          }),
          entry('p7', '2026-12-21T09:00:00Z', {
            target_id: 't2',
            source_id: 'gone-source',
            state: 'failed_retryable',
            attempt_count: 2,
            error: { message: 'Bad request: Target returned HTTP 409', retryable: true },
          }),
        ],
      }),
    })
    renderPage('/settings/fediverse')
    const shown = await screen.findAllByTestId('online-publication')
    expect(shown).toHaveLength(1)
    const card = shown[0]
    expect(within(card).getByTestId('online-publication-caption').textContent).toBe('caption of p7')
    expect(within(card).getByTestId('online-publication-thumb').getAttribute('src')).toBe('/api/images/7/thumbnail?directory_id=2&library_id=primary')
    const targets = within(card).getAllByTestId('online-publication-target')
    const read = (target: HTMLElement, id: string) => within(target).queryByTestId(id)?.textContent ?? null
    expect(targets.map((target) => [read(target, 'online-publication-source'), read(target, 'online-publication-state'), read(target, 'online-publication-attempts'), read(target, 'online-publication-error')])).toEqual([
      ['Tarvo', 'pending_moderation', '1 attempt', null],
      // A board removed since is named by its id.
      ['gone-source', 'failed_retryable', '2 attempts', 'Bad request: Target returned HTTP 409'],
    ])
    expect(within(targets[0]).getByTestId('online-publication-link').getAttribute('href')).toBe('http://127.0.0.1:9000/images/77')
    expect(within(targets[1]).queryByTestId('online-publication-link')).toBeNull()
  })

  it.each([
    ['queued', 'tarvo', ['Deliver']],
    ['failed_retryable', 'tarvo', ['Deliver']],
    ['submitted', 'tarvo', []],
    ['pending_moderation', 'tarvo', []],
    ['published', 'tarvo', []],
    ['failed_terminal', 'tarvo', []],
    ['queued', 'dan', []],
    ['queued', 'fake', ['Simulate']],
    ['published', 'fake', ['Simulate']],
  ])('a target %s on %s shows %j', async (state, sourceId, buttons) => {
    fakeServer().answer({
      'GET /api/online/sources': () => ({ sources: SOURCES }),
      'GET /api/online/publications': () => ({ publications: [entry('p1', '2026-12-21T09:00:00Z', { target_id: 't1', source_id: sourceId, state })] }),
    })
    renderPage('/settings/fediverse')
    const card = await screen.findByTestId('online-publication')
    await waitFor(() => expect(within(card).getByTestId('online-publication-source').textContent).not.toBe(sourceId))
    const shown = [
      ...within(card).queryAllByTestId('online-publication-deliver'),
      ...within(card).queryAllByTestId('online-publication-simulate'),
    ].map((button) => button.textContent)
    expect(shown).toEqual(buttons)
  })

  it('Deliver sends the publication and reads the list again; Simulate toasts how many targets it changed', async () => {
    let state = 'queued'
    fakeServer().answer({
      'GET /api/online/sources': () => ({ sources: SOURCES }),
      'GET /api/online/publications': () => ({
        publications: [
          entry('p1', '2026-12-21T09:00:00Z', { target_id: 't1', source_id: 'tarvo', state }),
          entry('p1', '2026-12-21T09:00:00Z', { target_id: 't2', source_id: 'fake', state: 'queued' }),
        ],
      }),
      'POST /api/online/publications/p1/deliver': () => {
        state = 'pending_moderation'
        return { publication_id: 'p1', targets: [{ target_id: 't1', source_id: 'tarvo', state, receipt: null }] }
      },
      'POST /api/online/publications/p1/simulate': () => jsonAnswer(400, { detail: 'No queued fake deliveries were available' }),
    })
    renderPage('/settings/fediverse')
    const card = await screen.findByTestId('online-publication')
    fireEvent.click(await within(card).findByTestId('online-publication-deliver'))
    await waitFor(() => expect(screen.getAllByTestId('online-publication-state')[0].textContent).toBe('pending_moderation'))
    expect(screen.getAllByTestId('toast').map((toast) => toast.textContent)).toContain('Tarvo: pending_moderation')
    expect(fakeServer().requestsTo('POST', '/api/online/publications/p1/deliver')).toHaveLength(1)
    expect(fakeServer().requestsTo('GET', '/api/online/publications').length).toBeGreaterThanOrEqual(2)
    expect(screen.queryByTestId('online-publication-deliver')).toBeNull()

    fireEvent.click(screen.getByTestId('online-publication-simulate'))
    await waitFor(() => expect(screen.getAllByTestId('toast').map((toast) => toast.textContent)).toContain('No queued fake deliveries were available'))
    fakeServer().answer({ 'POST /api/online/publications/p1/simulate': () => ({ updated_targets: 1 }) })
    fireEvent.click(screen.getByTestId('online-publication-simulate'))
    await waitFor(() => expect(screen.getAllByTestId('toast').map((toast) => toast.textContent)).toContain('Simulated 1 delivery'))
  })

  it('says when nothing was published', async () => {
    fakeServer().answer({
      'GET /api/online/sources': () => ({ sources: [] }),
      'GET /api/online/publications': () => ({ publications: [] }),
    })
    renderPage('/settings/fediverse')
    expect((await screen.findByTestId('online-publications-empty')).textContent).toBe('Nothing published yet: pictures are published from their lightbox.')
  })
})
