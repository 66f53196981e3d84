import { act, fireEvent, screen, waitFor, within } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import type { AddonStatus } from '../../api/addons'
import type { CreateStatus } from '../../api/create'
import { fakeServer, jsonAnswer } from '../../testing/fakeServer'
import { renderPage } from '../../testing/renderPage'
import { UNPINNED, URL_ONLY_NOTE } from './createPanel'
import { createAddonRecord, createStatus, MISSING } from './statusFixture'

const RECORD = 'GET /api/addons/tarvo-create'
const STATUS = '/api/addons/tarvo-create/api/create/status'
const CONTROLLER = '/api/addons/tarvo-create/api/create'
const HOST_ONLY =
  "Settings, network, and user management are restricted to the host machine. Enable 'Allow settings changes over local network' on the host to manage them from a LAN device."

// A program whose Tarvo Create is in `addon` state and whose controller answers `status`; the returned setters
// change what the next reads answer.
function serveCreate(addon: AddonStatus, status: CreateStatus = createStatus(), installed = true) {
  let record = createAddonRecord(addon, installed)
  let current = status
  fakeServer().answer({
    [RECORD]: () => record,
    [`GET ${STATUS}`]: () => current,
    'GET /api/addons': () => ({ addons: [record.addon] }),
  })
  return {
    addon: (next: AddonStatus) => {
      record = createAddonRecord(next, true)
    },
    status: (next: CreateStatus) => {
      current = next
    },
  }
}

async function openPanel() {
  const button = await screen.findByTestId('nav-create')
  // A click gives the button the keyboard in a browser; jsdom's clicks do not.
  button.focus()
  fireEvent.click(button)
  return screen.findByTestId('create-drawer')
}

const drawer = () => within(screen.getByTestId('create-drawer'))

afterEach(() => {
  vi.useRealTimers()
})

describe('the Create drawer', () => {
  it('opens from the navigation over the view, stays open across views and closes with its button or Escape', async () => {
    serveCreate('not_installed', createStatus(), false)
    const { router } = renderPage('/music')
    const button = await screen.findByTestId('nav-create')
    expect(button.getAttribute('aria-expanded')).toBe('false')
    expect(screen.queryByTestId('create-drawer')).toBeNull()
    await openPanel()
    expect(button.getAttribute('aria-expanded')).toBe('true')
    expect(document.activeElement).toBe(screen.getByTestId('create-drawer'))
    expect((await drawer().findByTestId('create-addon-missing')).textContent).toBe('Tarvo Create is not installed')

    // Its link leads to Settings › Add-ons, and the drawer is still there over that view.
    fireEvent.click(drawer().getByTestId('create-addons-link'))
    await waitFor(() => expect(router.state.location.pathname).toBe('/settings/addons'))
    expect(screen.getByTestId('create-drawer')).toBeTruthy()
    await act(() => router.navigate('/videos'))
    expect(drawer().getByTestId('create-addon-missing')).toBeTruthy()

    fireEvent.click(drawer().getByTestId('create-close'))
    expect(screen.queryByTestId('create-drawer')).toBeNull()
    expect(button.getAttribute('aria-expanded')).toBe('false')

    await openPanel()
    await drawer().findByTestId('create-addon-missing')
    fireEvent.keyDown(drawer().getByTestId('create-addon-missing'), { key: 'Escape' })
    expect(screen.queryByTestId('create-drawer')).toBeNull()
    expect(document.activeElement).toBe(button)
  })

  it('asks nothing while closed, and reads the add-on every 10 s while open', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true })
    serveCreate('installed')
    renderPage('/music')
    await screen.findByTestId('nav-create')
    const reads = () => fakeServer().requests.filter((each) => each.path.startsWith('/api/addons')).length
    await act(() => vi.advanceTimersByTimeAsync(30_000))
    expect(reads()).toBe(0)

    await openPanel()
    await drawer().findByTestId('create-addon-start')
    expect(reads()).toBe(1)
    await act(() => vi.advanceTimersByTimeAsync(10_500))
    expect(reads()).toBe(2)

    fireEvent.click(screen.getByTestId('nav-create'))
    expect(screen.queryByTestId('create-drawer')).toBeNull()
    await act(() => vi.advanceTimersByTimeAsync(60_000))
    expect(reads()).toBe(2)
  })

  it('starts the add-on, then shows its backend: Running and Ready over an existing origin, with the note and no controls', async () => {
    const next = serveCreate('installed')
    fakeServer().answer({
      'POST /api/addons/tarvo-create/start': () => {
        next.addon('running')
        return { addon_id: 'tarvo-create', status: 'started' }
      },
    })
    renderPage('/music')
    await openPanel()
    fireEvent.click(await drawer().findByTestId('create-addon-start'))
    expect((await drawer().findByTestId('create-backend-badge')).textContent).toBe('Running')
    expect(fakeServer().requestsTo('POST', '/api/addons/tarvo-create/start')).toHaveLength(1)
    expect(drawer().getByTestId('create-readiness').textContent).toBe('Ready')
    expect(drawer().getByTestId('create-backend-note').textContent).toBe(URL_ONLY_NOTE)
    expect(drawer().queryByTestId('create-backend-stop')).toBeNull()
    expect(drawer().queryByTestId('create-backend-start')).toBeNull()
    expect((drawer().getByTestId('create-mode-existing') as HTMLInputElement).checked).toBe(true)
    expect((drawer().getByTestId('create-origin') as HTMLInputElement).value).toBe('http://127.0.0.1:8188')
    // The set-up belongs to managed mode.
    expect(drawer().queryByTestId('create-setup')).toBeNull()
  })

  it("shows a start refused from another computer in place of Start, and an error status's whole text", async () => {
    const failed = "Addon 'tarvo-create' failed to become healthy within 30s"
    serveCreate({ error: failed })
    fakeServer().answer({ 'POST /api/addons/tarvo-create/start': () => jsonAnswer(403, { detail: HOST_ONLY, error: 'This endpoint is only accessible from localhost' }) })
    renderPage('/music')
    await openPanel()
    expect((await drawer().findByTestId('create-addon-error')).textContent).toBe(failed)
    fireEvent.click(drawer().getByTestId('create-addon-start'))
    expect((await drawer().findByTestId('create-addon-refusal')).textContent).toBe(HOST_ONLY)
    expect(drawer().queryByTestId('create-addon-start')).toBeNull()
    expect((await screen.findByTestId('toast')).textContent).toBe(HOST_ONLY)
  })

  it('names what a backend lacks', async () => {
    serveCreate(
      'running',
      createStatus({ backend: { ready: false, error: MISSING, missing_nodes: ['TarvoSampler', 'TarvoText'], missing_models: ['tarvo-vae.safetensors'] } }),
    )
    renderPage('/music')
    await openPanel()
    expect((await drawer().findByTestId('create-readiness')).textContent).toBe('Not ready')
    expect(drawer().getByTestId('create-backend-error').textContent).toBe(MISSING)
    const items = (id: string) => within(drawer().getByTestId(id)).getAllByRole('listitem').map((each) => each.textContent)
    expect(items('create-missing-nodes')).toEqual(['TarvoSampler', 'TarvoText'])
    expect(items('create-missing-models')).toEqual(['tarvo-vae.safetensors'])
  })

  it('saves the connection, and shows a refusal next to the fields and in a toast', async () => {
    const refusal = 'Stop ComfyUI before changing its backend configuration.'
    const next = serveCreate('running', createStatus({ mode: 'managed', backend_url: 'http://127.0.0.1:18010', backend: { controllable: true, owned: true } }))
    let answer: () => unknown = () => jsonAnswer(409, { detail: refusal })
    fakeServer().answer({ [`POST ${CONTROLLER}/config`]: () => answer() })
    renderPage('/music')
    await openPanel()
    fireEvent.click(await drawer().findByTestId('create-mode-local'))
    fireEvent.change(drawer().getByTestId('create-comfy-directory'), { target: { value: '/opt/comfy' } })
    fireEvent.change(drawer().getByTestId('create-python-executable'), { target: { value: '/usr/bin/python3' } })
    fireEvent.click(drawer().getByTestId('create-connection-save'))
    expect((await drawer().findByTestId('create-connection-refusal')).textContent).toBe(refusal)
    expect((await screen.findByTestId('toast')).textContent).toBe(refusal)
    expect(fakeServer().requestsTo('POST', `${CONTROLLER}/config`)[0].body).toEqual({
      mode: 'local',
      comfy_directory: '/opt/comfy',
      python_executable: '/usr/bin/python3',
    })
    // The fields keep what was typed.
    expect((drawer().getByTestId('create-comfy-directory') as HTMLInputElement).value).toBe('/opt/comfy')

    const saved = createStatus({
      mode: 'local',
      backend_url: 'http://127.0.0.1:18010',
      comfy_directory: '/opt/comfy',
      python_executable: '/usr/bin/python3',
      backend: { running: false, ready: false, controllable: true, state: 'stopped' },
    })
    answer = () => {
      next.status(saved)
      return saved
    }
    fireEvent.click(drawer().getByTestId('create-connection-save'))
    await waitFor(() => expect(drawer().queryByTestId('create-connection-refusal')).toBeNull())
    expect((await drawer().findByTestId('create-backend-badge')).textContent).toBe('Stopped')
    expect(drawer().getByTestId('create-backend-start')).toBeTruthy()
  })

  it('starts and stops a local backend, reading every second while it starts', async () => {
    const local = (backend: Partial<CreateStatus['backend']>) =>
      createStatus({ mode: 'local', backend_url: 'http://127.0.0.1:18010', comfy_directory: '/c', python_executable: '/p', backend: { controllable: true, ...backend } })
    const next = serveCreate('running', local({ running: false, ready: false, state: 'stopped' }))
    fakeServer().answer({
      [`POST ${CONTROLLER}/backend/start`]: () => {
        // It answers while the backend still starts; the next reads see it running.
        next.status(local({ owned: true }))
        return local({ running: false, ready: false, owned: true, state: 'starting' })
      },
      [`POST ${CONTROLLER}/backend/stop`]: () => {
        next.status(local({ running: false, ready: false, state: 'stopped' }))
        return jsonAnswer(500, { detail: 'ComfyUI could not stop.' })
      },
    })
    renderPage('/music')
    await openPanel()
    fireEvent.click(await drawer().findByTestId('create-backend-start'))
    await waitFor(() => expect(drawer().getByTestId('create-backend-badge').textContent).toBe('Running'), { timeout: 2_500 })
    expect(drawer().getByTestId('create-readiness').textContent).toBe('Ready')
    fireEvent.click(drawer().getByTestId('create-backend-stop'))
    expect((await screen.findByTestId('toast')).textContent).toBe('ComfyUI could not stop.')
    await waitFor(() => expect(drawer().getByTestId('create-backend-badge').textContent).toBe('Stopped'))
  })

  it('offers no set-up in a build without pins', async () => {
    serveCreate('running', createStatus({ mode: 'managed', backend: { running: false, ready: false, controllable: true, state: 'stopped' } }))
    renderPage('/music')
    await openPanel()
    expect((await drawer().findByTestId('create-setup-unpinned')).textContent).toBe(UNPINNED)
    expect(drawer().queryByTestId('create-setup-start')).toBeNull()
  })

  it('sends the host tokens once with Set up, clears them, and shows the progress with Cancel', async () => {
    const catalog = {
      pinned: true,
      profiles: { base: { files: 3, bytes: 3 * 1024 ** 3, pinned: true }, workflow: { files: 4, bytes: 5 * 1024 ** 3, pinned: true } },
      models: [],
    }
    const managed = (setup: Partial<CreateStatus['setup']>) =>
      createStatus({
        mode: 'managed',
        catalog,
        disk: { path: '/state', free_bytes: 100 * 1024 ** 3, total_bytes: 500 * 1024 ** 3 },
        backend: { running: false, ready: false, controllable: true, state: 'stopped' },
        setup,
      })
    const installing = { state: 'installing', phase: 'Downloading tarvo-vae.safetensors', progress: 0.25, bytes_done: 1024 ** 3, bytes_total: 4 * 1024 ** 3, files_done: 1, files_total: 4 } as const
    const next = serveCreate('running', managed({}))
    const heldSetups = () =>
      client.getMutationCache().getAll().filter((each) => JSON.stringify(each.state.variables ?? null).includes('hf_secret'))
    fakeServer().answer({
      [`POST ${CONTROLLER}/setup`]: () => {
        next.status(managed(installing))
        return managed(installing).setup
      },
      [`POST ${CONTROLLER}/cancel-setup`]: () => {
        next.status(managed({ ...installing, state: 'cancelling' }))
        return managed({ ...installing, state: 'cancelling' }).setup
      },
    })
    const { client } = renderPage('/music')
    await openPanel()
    expect((await drawer().findByTestId('create-disk')).textContent).toBe('100 GB free of 500 GB in /state')
    expect((drawer().getByTestId('create-setup-runtime') as HTMLSelectElement).value).toBe('cuda')
    expect((drawer().getByTestId('create-setup-profile') as HTMLSelectElement).value).toBe('workflow')
    expect(drawer().getByTestId('create-setup-size').textContent).toBe('Downloads up to 5.0 GB in 4 files')
    fireEvent.change(drawer().getByTestId('create-setup-runtime'), { target: { value: 'cpu' } })
    fireEvent.change(drawer().getByTestId('create-setup-profile'), { target: { value: 'base' } })
    fireEvent.change(drawer().getByTestId('create-hf-token'), { target: { value: 'hf_secret' } })
    fireEvent.change(drawer().getByTestId('create-civitai-key'), { target: { value: 'civitai-secret' } })
    fireEvent.change(drawer().getByTestId('create-model-root'), { target: { value: '/models' } })
    expect((drawer().getByTestId('create-hf-token') as HTMLInputElement).type).toBe('password')
    fireEvent.click(drawer().getByTestId('create-setup-start'))

    const progress = await drawer().findByTestId('create-setup-progress')
    expect(fakeServer().requestsTo('POST', `${CONTROLLER}/setup`).map((each) => each.body)).toEqual([
      { runtime: 'cpu', profile: 'base', hf_token: 'hf_secret', civitai_api_key: 'civitai-secret', model_root: '/models' },
    ])
    expect(within(progress).getByTestId('create-setup-phase').textContent).toBe('Downloading tarvo-vae.safetensors')
    expect(within(progress).getByTestId('create-setup-bytes').textContent).toBe('1.0 GB of 4.0 GB')
    expect(within(progress).getByTestId('create-setup-files').textContent).toBe('1 of 4 files')
    expect((within(progress).getByRole('progressbar') as HTMLProgressElement).value).toBe(0.25)
    expect(drawer().queryByTestId('create-setup-start')).toBeNull()

    fireEvent.click(within(progress).getByTestId('create-setup-cancel'))
    await waitFor(() => expect(drawer().getByTestId('create-setup-cancel').textContent).toBe('Cancelling…'))
    expect(fakeServer().requestsTo('POST', `${CONTROLLER}/cancel-setup`)).toHaveLength(1)

    // Cancelled, the form comes back without the tokens, and the request that carried them is in no cache.
    next.status(managed({ ...installing, state: 'cancelled' }))
    expect((await drawer().findByTestId('create-setup-outcome', {}, { timeout: 2_500 })).textContent).toBe('Set-up cancelled.')
    expect((drawer().getByTestId('create-hf-token') as HTMLInputElement).value).toBe('')
    expect((drawer().getByTestId('create-civitai-key') as HTMLInputElement).value).toBe('')
    expect(document.body.innerHTML).not.toContain('hf_secret')
    await waitFor(() => expect(heldSetups()).toEqual([]))
  })
})

describe('the studio in the Create panel', () => {
  const SESSIONS = `${CONTROLLER}/sessions`
  const studioSession = (id: string, jobs: unknown[] = [], outputs: unknown[] = []) => ({
    id,
    backend_url: 'http://127.0.0.1:8188',
    studio_path: `/api/create/studio/${id}/`,
    expires_at: 0,
    workspace: true,
    latest_run_revision: 0,
    jobs,
    outputs,
    previews: [],
  })
  const picture = (id: string, final: boolean) => ({
    id,
    prompt_id: 'p1',
    node_id: '9',
    filename: `${id}.png`,
    subfolder: '',
    type: 'output',
    storage: 'comfy',
    final,
    media_type: 'image/png',
    url: `/api/create/output/W1/${id}`,
  })

  afterEach(() => localStorage.clear())

  it('opens a workspace studio in a frame under the API base, keeps it, and asks for it again when the panel reopens', async () => {
    serveCreate('running')
    fakeServer().answer({ [`POST ${SESSIONS}`]: () => studioSession('W1'), [`GET ${SESSIONS}/W1`]: () => studioSession('W1') })
    renderPage('/music')
    await openPanel()
    fireEvent.click(await drawer().findByTestId('create-studio-open'))
    const frame = (await drawer().findByTestId('create-studio-frame')) as HTMLIFrameElement
    expect(frame.getAttribute('src')).toBe('/api/create/studio/W1/')
    expect(fakeServer().requestsTo('POST', SESSIONS).map((each) => each.body)).toEqual([{ workspace: true }])

    fireEvent.click(screen.getByTestId('nav-create'))
    const readsBefore = fakeServer().requestsTo('GET', `${SESSIONS}/W1`).length
    await openPanel()
    await drawer().findByTestId('create-studio-frame')
    await waitFor(() => expect(fakeServer().requestsTo('GET', `${SESSIONS}/W1`)).toHaveLength(readsBefore + 1))
    expect(fakeServer().requestsTo('POST', SESSIONS)).toHaveLength(1)

    // New studio starts an ordinary session in its place.
    fakeServer().answer({ [`GET ${SESSIONS}/N2`]: () => studioSession('N2'), [`POST ${SESSIONS}`]: () => studioSession('N2') })
    fireEvent.click(drawer().getByTestId('create-studio-new'))
    await waitFor(() => expect(drawer().getByTestId('create-studio-frame').getAttribute('src')).toBe('/api/create/studio/N2/'))
    expect(fakeServer().requestsTo('POST', SESSIONS).map((each) => each.body)).toEqual([{ workspace: true }, {}])
  })

  it.each([404, 410])('offers a new studio when the kept one answers %i', async (status) => {
    serveCreate('running')
    localStorage.setItem('quillmarsh.create.studio-session', 'OLD')
    fakeServer().answer({ [`GET ${SESSIONS}/OLD`]: () => jsonAnswer(status, { detail: 'Studio session expired. Open a new studio.' }) })
    renderPage('/music')
    await openPanel()
    expect((await drawer().findByTestId('create-studio-expired')).textContent).toBe('This studio expired. Open a new one.')
    expect(drawer().getByTestId('create-studio-open')).toBeTruthy()
  })

  it('lists outputs final first, opens one full size with its download, shows failed jobs, and stops queued work', async () => {
    serveCreate('running')
    localStorage.setItem('quillmarsh.create.studio-session', 'W1')
    let current = studioSession('W1', [{ id: 'p1', status: 'completed' }, { id: 'p2', status: 'queued' }, { id: 'p3', status: 'error', error: 'Out of memory.' }], [picture('a', false), picture('b', true)])
    fakeServer().answer({
      [`GET ${SESSIONS}/W1`]: () => current,
      [`POST ${SESSIONS}/W1/cancel`]: () => {
        current = { ...current, jobs: current.jobs.map((job) => ((job as { id: string }).id === 'p2' ? { id: 'p2', status: 'cancelled' } : job)) }
        return { cancelled: ['p2'], errors: ['This backend lacks prompt-specific interruption. Its running prompt was left unchanged.'], session: current }
      },
    })
    renderPage('/music')
    await openPanel()
    const strip = await drawer().findByTestId('create-studio-strip')
    expect([...strip.querySelectorAll('img')].map((each) => each.getAttribute('src'))).toEqual(['/api/create/output/W1/b', '/api/create/output/W1/a'])
    expect(drawer().getByTestId('create-studio-errors').textContent).toBe('Out of memory.')

    fireEvent.click(within(strip).getAllByTestId('create-studio-output')[0])
    const viewer = await screen.findByTestId('create-studio-viewer')
    expect(viewer.querySelector('img')?.getAttribute('src')).toBe('/api/create/output/W1/b')
    expect(within(viewer).getByTestId('create-studio-download').getAttribute('href')).toBe('/api/create/output/W1/b')
    fireEvent.keyDown(viewer, { key: 'Escape' })
    expect(screen.queryByTestId('create-studio-viewer')).toBeNull()
    expect(screen.getByTestId('create-drawer')).toBeTruthy()

    fireEvent.click(drawer().getByTestId('create-studio-stop'))
    expect((await screen.findByTestId('toast')).textContent).toBe(
      'This backend lacks prompt-specific interruption. Its running prompt was left unchanged.',
    )
    await waitFor(() => expect(drawer().queryByTestId('create-studio-stop')).toBeNull())
    expect(fakeServer().requestsTo('POST', `${SESSIONS}/W1/cancel`)).toHaveLength(1)
  })

  it('reads the session every 2 s while a job is queued and every 15 s once none is', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true })
    serveCreate('running')
    localStorage.setItem('quillmarsh.create.studio-session', 'W1')
    let jobs = [{ id: 'p1', status: 'queued' }]
    fakeServer().answer({ [`GET ${SESSIONS}/W1`]: () => studioSession('W1', jobs) })
    renderPage('/music')
    await openPanel()
    await drawer().findByTestId('create-studio-frame')
    const reads = () => fakeServer().requestsTo('GET', `${SESSIONS}/W1`).length
    const before = reads()
    await act(() => vi.advanceTimersByTimeAsync(2_100))
    expect(reads()).toBe(before + 1)
    jobs = [{ id: 'p1', status: 'completed' }]
    await act(() => vi.advanceTimersByTimeAsync(2_100))
    const settled = reads()
    await act(() => vi.advanceTimersByTimeAsync(10_000))
    expect(reads()).toBe(settled)
    await act(() => vi.advanceTimersByTimeAsync(5_500))
    expect(reads()).toBe(settled + 1)
  })
})
