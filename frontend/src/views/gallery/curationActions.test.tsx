import { QueryClientProvider } from '@tanstack/react-query'
import { act, renderHook, screen, waitFor } from '@testing-library/react'
import type { ReactNode } from 'react'
import { describe, expect, it } from 'vitest'
import type { BatchError, CurationItem } from '../../api/curation'
import { createQueryClient } from '../../api/queryClient'
import { ToastProvider } from '../../components/Toasts'
import { fakeServer, jsonAnswer } from '../../testing/fakeServer'
import { deleteReport, moveReport, NO_FOLDER, queueReport, useCurationActions } from './curationActions'

function item(id: number, directory: number | null, library = 'lib'): CurationItem {
  const libraryId = directory === null ? null : library
  return { id, directory_id: directory, library_id: libraryId, filename: `stored-${id}.png`, original_filename: `${directory ?? 'old'}-${libraryId}-${id}.png` }
}

// Two images numbered 1 in two folders, one in another library, and one of the old shared tables.
const ITEMS = [item(1, 1), item(1, 2), item(1, 2, 'other'), item(1, null)]

describe('the reports of batch answers', () => {
  it.each<{ name: string; entry: BatchError; line: string }>([
    { name: 'the item of that folder', entry: { error: 'Not found: Image not found', id: 1, directory_id: 2 }, line: '2-lib-1.png: Not found: Image not found' },
    {
      name: 'the item of that library',
      entry: { error: 'Bad request: Batch move works within the primary library', id: 1, directory_id: 2, library_id: 'other' },
      line: '2-other-1.png: Bad request: Batch move works within the primary library',
    },
    { name: 'the record without a folder', entry: { error: 'Not found: Image not found', id: 1 }, line: 'old-null-1.png: Not found: Image not found' },
    { name: 'an id the selection does not hold', entry: { error: 'Not found: Image not found', id: 99, directory_id: 1 }, line: 'Image 99: Not found: Image not found' },
  ])('name $name in an error line', ({ entry, line }) => {
    expect(moveReport({ errors: [entry], moved: 3, total_requested: 4 }, ITEMS)).toEqual({ text: `Moved 3 of 4\n${line}`, kind: 'error' })
  })

  it.each([
    { answer: { errors: [], queued: 4, total_requested: 4 }, text: 'Queued 4', kind: 'success' },
    { answer: { errors: [], queued: 1, success: true, total_requested: 2 }, text: 'Queued 1\n1 already queued', kind: 'success' },
    {
      answer: { errors: [{ error: 'Not found: No file path found for image', id: 1, directory_id: 1 }], queued: 0, total_requested: 1 },
      text: 'Queued 0\n1-lib-1.png: Not found: No file path found for image',
      kind: 'error',
    },
    {
      answer: { errors: [{ error: 'Bad request: Ambiguous image id; give directory_id', id: 1 }], queued: 1, total_requested: 4 },
      text: 'Queued 1\n2 already queued\nold-null-1.png: Bad request: Ambiguous image id; give directory_id',
      kind: 'error',
    },
  ])('says "$text" of a queue answer', ({ answer, text, kind }) => {
    expect(queueReport(answer, ITEMS)).toEqual({ text, kind })
  })

  it('counts deletions', () => {
    expect(deleteReport({ deleted: 2, errors: [], total_requested: 2 }, ITEMS)).toEqual({ text: 'Deleted 2 of 2', kind: 'success' })
  })
})

function renderActions() {
  const client = createQueryClient()
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={client}>
      <ToastProvider>{children}</ToastProvider>
    </QueryClientProvider>
  )
  return renderHook(() => useCurationActions(), { wrapper }).result.current
}

const toastTexts = () => screen.queryAllByTestId('toast').map((toast) => toast.querySelector('.toast-text')!.textContent)

describe('unfavouriting', () => {
  it('sends chunks of 400 exact items, and a refused chunk says why', async () => {
    const items = Array.from({ length: 801 }, (_, index) => item(index + 1, (index % 3) + 1))
    fakeServer().answer({
      'POST /api/images/curation/unfavorite': ({ body }) => {
        const sent = (body as { items: unknown[] }).items
        return sent.length === 1 ? jsonAnswer(404, { detail: 'Image not found' }) : { updated: sent.length }
      },
    })
    const actions = renderActions()
    await act(() => actions.unfavourite([...items, item(5, null)]))
    const chunks = fakeServer()
      .requestsTo('POST', '/api/images/curation/unfavorite')
      .map((request) => (request.body as { items: unknown[] }).items)
    expect(chunks.map((chunk) => chunk.length)).toEqual([400, 400, 1])
    expect(chunks.flat()).toEqual(items.map((each) => ({ image_id: each.id, directory_id: each.directory_id, library_id: 'lib' })))
    await waitFor(() =>
      expect(toastTexts()).toEqual([`Unfavourited 800 of 802\nold-null-5.png: ${NO_FOLDER}\n3-lib-801.png: Image not found`]),
    )
  })

  it('says nothing when every item was cleared', async () => {
    fakeServer().answer({ 'POST /api/images/curation/unfavorite': () => ({ updated: 2 }) })
    const actions = renderActions()
    await act(() => actions.unfavourite([item(1, 1), item(1, 2)]))
    expect(fakeServer().requestsTo('POST', '/api/images/curation/unfavorite')).toHaveLength(1)
    expect(toastTexts()).toEqual([])
  })
})
