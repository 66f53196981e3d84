import { act, fireEvent, screen, waitFor, within } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { galleryWorkflowKeys } from '../../api/create'
import type { ImageRecord } from '../../api/images'
import { createQueryClient } from '../../api/queryClient'
import { fakeServer, jsonAnswer } from '../../testing/fakeServer'
import { imagePaths, imageRecord } from '../../testing/images'
import { renderInApp } from '../../testing/renderInApp'
import { renderPage } from '../../testing/renderPage'
import { MediaLightbox } from '../lightbox/MediaLightbox'
import { createRequests, openInStudio, WORKFLOW_LOADED } from './openInStudio'
import { saveStates } from './saveOutputs'
import { createAddonRecord, createStatus } from './statusFixture'

const CONTROLLER = '/api/addons/tarvo-create/api/create'
const SESSIONS = `${CONTROLLER}/sessions`
const CHANGED = 'The gallery image changed. Open its current version before loading the workflow.'

const studioSession = (id: string, outputs: unknown[] = []) => ({
  id,
  backend_url: 'http://127.0.0.1:8188',
  studio_path: `/api/create/studio/${id}/`,
  expires_at: 0,
  workspace: true,
  latest_run_revision: 0,
  jobs: [{ id: 'p1', status: 'completed' }],
  outputs,
  previews: [],
})

const picture = (session: string, id: string, final = true) => ({
  id,
  prompt_id: 'p1',
  filename: `${id}.png`,
  final,
  media_type: 'image/png',
  url: `/api/create/output/${session}/${id}`,
})

const DIRECTORIES = {
  directories: [
    { id: 1, library_id: 'prim', name: 'Photos', path: '/home/me/Photos', enabled: true, show_images: true },
    { id: 4, library_id: 'ext', name: 'Renders', path: '/media/ext/Renders', enabled: true, show_images: true },
  ],
}
const LIBRARIES = {
  libraries: [
    { uuid: 'prim', name: 'Main library', is_primary: true, mounted: true },
    { uuid: 'ext', name: 'External drive', is_primary: false, mounted: true },
  ],
}

function serveStudio(session: ReturnType<typeof studioSession>) {
  const record = createAddonRecord('running', true)
  fakeServer().answer({
    'GET /api/addons/tarvo-create': () => record,
    [`GET ${CONTROLLER}/status`]: () => createStatus(),
    'GET /api/addons': () => ({ addons: [record.addon] }),
    [`GET ${SESSIONS}/${session.id}`]: () => session,
    [`POST ${SESSIONS}`]: () => session,
    'GET /api/directories': () => DIRECTORIES,
    'GET /api/libraries': () => LIBRARIES,
  })
}

async function openPanel() {
  fireEvent.click(await screen.findByTestId('nav-create'))
  return within(await screen.findByTestId('create-drawer'))
}

afterEach(() => {
  saveStates.clear()
  createRequests.reset()
})

describe('saving from the studio', () => {
  it('saves a tile to Created Images with a spinner, then a check mark and "Saved to Created Images"; again: "Already in"', async () => {
    serveStudio(studioSession('S1', [picture('S1', 'a')]))
    localStorage.setItem('quillmarsh.create.studio-session', 'S1')
    let release: () => void = () => {}
    let status = 'imported'
    fakeServer().answer({
      'POST /api/create/output-directory': () => ({ directory_id: 9, library_id: 'prim', name: 'Created Images', path: '/data/Created Images' }),
      'POST /api/create/import': (request) =>
        new Promise((resolve) => {
          release = () =>
            resolve({ ...(request.body as object), image_id: 3, sha256: 'b'.repeat(64), filename: `tarvo-${'b'.repeat(64)}.png`, status })
        }),
    })
    renderPage('/music')
    const drawer = await openPanel()
    const item = await drawer.findByTestId('create-studio-item')
    expect(within(item).getByTestId('create-save-controls').dataset.state).toBe('unsaved')
    await waitFor(() => expect((within(item).getByTestId('create-save') as HTMLButtonElement).disabled).toBe(false))
    fireEvent.click(within(item).getByTestId('create-save'))
    await within(item).findByTestId('create-save-spinner')
    await waitFor(() => expect(fakeServer().requestsTo('POST', '/api/create/import')).toHaveLength(1))
    expect(fakeServer().requestsTo('POST', '/api/create/output-directory').map((each) => each.body)).toEqual([{}])
    expect(fakeServer().requestsTo('POST', '/api/create/import')[0].body).toEqual({ session_id: 'S1', output_id: 'a', library_id: 'prim', directory_id: 9 })
    act(() => release())
    expect((await screen.findByTestId('toast')).textContent).toBe('Saved to Created Images')
    expect(within(item).getByTestId('create-saved')).toBeTruthy()
    expect(within(item).queryByTestId('create-save-spinner')).toBeNull()

    status = 'existing'
    fireEvent.click(within(item).getByTestId('create-save'))
    await waitFor(() => expect(fakeServer().requestsTo('POST', '/api/create/import')).toHaveLength(2))
    act(() => release())
    await waitFor(() => expect(screen.getAllByTestId('toast').map((each) => each.textContent)).toContain('Already in Created Images'))
    expect(within(item).getByTestId('create-saved')).toBeTruthy()
  })

  it('offers Created Images first and each library’s image folders in the menu; the choice is remembered and used by Save all', async () => {
    serveStudio(studioSession('S2', [picture('S2', 'a'), picture('S2', 'b'), picture('S2', 'p', false)]))
    localStorage.setItem('quillmarsh.create.studio-session', 'S2')
    fakeServer().answer({
      'POST /api/create/import': (request) => {
        const body = request.body as { output_id: string }
        if (body.output_id === 'b') return jsonAnswer(400, { detail: 'Generation output is unavailable or the studio has expired' })
        return { ...(request.body as object), image_id: 3, sha256: 'c'.repeat(64), filename: 'x.png', status: 'imported' }
      },
    })
    renderPage('/music')
    const drawer = await openPanel()
    const [first] = await drawer.findAllByTestId('create-studio-item')
    await waitFor(() => expect((within(first).getByTestId('create-save-menu-toggle') as HTMLButtonElement).disabled).toBe(false))
    await waitFor(() => expect(fakeServer().requestsTo('GET', '/api/directories').some((each) => each.query.get('media_type') === 'image')).toBe(true))
    fireEvent.click(within(first).getByTestId('create-save-menu-toggle'))
    const menu = await screen.findByTestId('create-save-menu')
    await waitFor(() => expect(within(menu).getAllByTestId('create-save-choice')).toHaveLength(3))
    expect(within(menu).getAllByRole('group').map((group) => [group.getAttribute('aria-label'), within(group).getAllByTestId('create-save-choice').map((each) => each.textContent)])).toEqual([
      ['Created Images', ['Created Images']],
      ['Main library', ['Photos']],
      ['External drive', ['Renders']],
    ])
    fireEvent.click(within(menu).getByText('Renders'))
    expect(screen.queryByTestId('create-save-menu')).toBeNull()
    expect((await screen.findByTestId('toast')).textContent).toBe('Saved to Renders')
    expect(localStorage.getItem('quillmarsh.create.save-destination')).toBe('folder:ext:4')
    expect(drawer.getByTestId('create-save-target').textContent).toBe('to Renders')

    // Save all: the one unsaved final output left; its refusal is the server's text, and it stays unsaved.
    fireEvent.click(drawer.getByTestId('create-save-all'))
    await waitFor(() => expect(screen.getAllByTestId('toast').map((each) => each.textContent)).toContain('Generation output is unavailable or the studio has expired'))
    expect(fakeServer().requestsTo('POST', '/api/create/import').map((each) => (each.body as { output_id: string; directory_id: number }).output_id)).toEqual(['a', 'b'])
    expect(fakeServer().requestsTo('POST', '/api/create/output-directory')).toHaveLength(0)
    const items = drawer.getAllByTestId('create-studio-item')
    expect(items.map((each) => within(each).getByTestId('create-save-controls').dataset.state)).toEqual(['saved', 'failed', 'unsaved'])
  })
})

function galleryItem(): ImageRecord {
  return imageRecord(5, {
    filename: 'tarvo-x.png',
    original_filename: null,
    file_hash: 'h5',
    library_id: 'prim',
    directory_id: 9,
    ...imagePaths(5, 'directory_id=9&library_id=prim&file_hash=h5'),
  })
}

function showInLightbox(item: ImageRecord, client = createQueryClient(), onClose = () => {}) {
  fakeServer().answer({ [`GET /api/images/${item.id}`]: () => ({ ...item, files: [], view_count: 0, is_favorite: false }) })
  renderInApp(<MediaLightbox item={item} index={0} total={1} onNavigate={() => {}} onClose={onClose} />, { client })
  fireEvent.keyDown(window, { key: 'i' })
  return screen.findByTestId('info-panel')
}

describe('Open in studio', () => {
  it('shows in the Info panel when the summary answers available, asking with the item’s ids and hash', async () => {
    fakeServer().answer({ 'GET /api/create/workflow': () => ({ available: true }) })
    const panel = await showInLightbox(galleryItem())
    await within(panel).findByTestId('info-open-in-studio')
    const [asked] = fakeServer().requestsTo('GET', '/api/create/workflow')
    expect(Object.fromEntries(asked.query)).toEqual({ library_id: 'prim', directory_id: '9', image_id: '5', file_hash: 'h5', summary: 'true' })
  })

  it('leaves the lightbox with the workflow handed over; a refusal keeps it open with the server’s text', async () => {
    const workflow = { nodes: [{ id: 1 }] }
    let answer: () => unknown = () => jsonAnswer(400, { detail: CHANGED })
    fakeServer().answer({
      'GET /api/create/workflow': (request) => (request.query.get('summary') === 'true' ? { available: true } : answer()),
    })
    const onClose = vi.fn()
    const panel = await showInLightbox(galleryItem(), createQueryClient(), onClose)
    fireEvent.click(await within(panel).findByTestId('info-open-in-studio'))
    expect((await screen.findByTestId('toast')).textContent).toBe(CHANGED)
    expect(onClose).not.toHaveBeenCalled()
    expect(createRequests.current()).toBeNull()

    answer = () => ({ available: true, workflow })
    await waitFor(() => expect((within(panel).getByTestId('info-open-in-studio') as HTMLButtonElement).disabled).toBe(false))
    fireEvent.click(within(panel).getByTestId('info-open-in-studio'))
    await waitFor(() => expect(onClose).toHaveBeenCalledTimes(1))
    expect(createRequests.current()?.workflow).toEqual(workflow)
  })

  it.each([
    ['none is available', () => ({ available: false })],
    ['the route refuses', () => jsonAnswer(404, { detail: 'Image file not found' })],
  ])('is not offered when %s', async (_name, summary) => {
    fakeServer().answer({ 'GET /api/create/workflow': summary })
    const client = createQueryClient()
    const item = galleryItem()
    const panel = await showInLightbox(item, client)
    const key = galleryWorkflowKeys.summary({ library_id: 'prim', directory_id: 9, image_id: item.id, file_hash: 'h5' })
    // The panel has the answer (or the failure) in hand, and shows no button for it.
    await waitFor(() => expect(client.getQueryState(key)?.status).not.toBe('pending'))
    await waitFor(() => expect(client.getQueryState(key)?.fetchStatus).toBe('idle'))
    expect(within(panel).queryByTestId('info-open-in-studio')).toBeNull()
  })

  it('opens the panel and a studio, then hands the workflow over with load-workflow once the studio answers', async () => {
    const workflow = { nodes: [{ id: 9, type: 'TarvoImageSave' }], links: [], extra: { mark: 'from the gallery' } }
    serveStudio(studioSession('S3'))
    fakeServer().answer({ 'GET /api/create/workflow': () => ({ available: true, workflow }) })
    renderPage('/music')
    await screen.findByTestId('nav-create')
    const toast = vi.fn()
    await act(() => openInStudio({ library_id: 'prim', directory_id: 9, image_id: 5, file_hash: 'h5' }, toast))
    expect(toast).not.toHaveBeenCalled()
    const [asked] = fakeServer().requestsTo('GET', '/api/create/workflow')
    expect(asked.query.get('summary')).toBeNull()
    const drawer = within(await screen.findByTestId('create-drawer'))
    const frame = (await drawer.findByTestId('create-studio-frame')) as HTMLIFrameElement
    expect(fakeServer().requestsTo('POST', SESSIONS).map((each) => each.body)).toEqual([{ workspace: true }])

    const sent = vi.spyOn(frame.contentWindow!, 'postMessage')
    fireEvent.load(frame)
    await waitFor(() => expect(sent).toHaveBeenCalledTimes(1))
    const answer = (index: number) => {
      const message = sent.mock.calls[index][0] as { requestId: string; sessionId: string; channel: string }
      window.dispatchEvent(
        new MessageEvent('message', {
          source: frame.contentWindow,
          origin: window.location.origin,
          data: { channel: message.channel, sessionId: message.sessionId, requestId: message.requestId, ok: true, snapshot: {} },
        }),
      )
    }
    expect((sent.mock.calls[0][0] as { action: string }).action).toBe('snapshot')
    act(() => answer(0))
    await waitFor(() => expect(sent).toHaveBeenCalledTimes(2))
    expect(sent.mock.calls[1][0]).toMatchObject({ channel: 'tarvo-create-basic-v1', sessionId: 'S3', action: 'load-workflow', payload: { workflow } })
    act(() => answer(1))
    expect((await screen.findByTestId('toast')).textContent).toBe(WORKFLOW_LOADED)
  })

  it('shows a refusal in a toast and hands nothing over', async () => {
    fakeServer().answer({ 'GET /api/create/workflow': () => jsonAnswer(400, { detail: CHANGED }) })
    const toast = vi.fn()
    expect(await openInStudio({ library_id: 'prim', directory_id: 9, image_id: 5, file_hash: 'old' }, toast)).toBe(false)
    expect(toast).toHaveBeenCalledWith(CHANGED, 'error')
    expect(createRequests.current()).toBeNull()
  })
})
