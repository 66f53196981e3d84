import { fireEvent, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import type { AddonInfo, AddonStatus, LadaReadiness } from '../../../api/addons'
import { fakeServer, jsonAnswer } from '../../../testing/fakeServer'
import { renderPage } from '../../../testing/renderPage'

const NOT_INSTALLED_READINESS = {
  active_backend: null,
  configured_backend: 'auto',
  probe_evidence: null,
  reason: 'Install the LADA add-on to enable video restoration',
  status: 'not_installed',
}

function sidecar(id: string, name: string, port: number, status: AddonStatus = 'not_installed', installed = false): AddonInfo {
  return { id, name, description: `${name} does things`, runtime: 'sidecar', installation: 'python_venv', port, requires_start: true, status, installed }
}

function builtin(id: string, name: string, installed = true): AddonInfo {
  return { id, name, description: `${name} does things`, runtime: 'builtin', installation: 'builtin', port: null, requires_start: false, status: installed ? 'installed' : 'not_installed', installed }
}

// The program's nine add-ons, `cast` in the state the test gives.
function catalogue(cast: Partial<AddonInfo> = {}): AddonInfo[] {
  return [
    sidecar('auto-tagger', 'Auto Tagger', 18001),
    sidecar('age-detector', 'Age Detector', 18002),
    sidecar('whisper-subtitles', 'Whisper Subtitles', 18003),
    { ...sidecar('cast', 'Chromecast/DLNA', 18006, 'installed', true), ...cast },
    sidecar('svp', 'SVP (SmoothVideo Project)', 18008),
    {
      id: 'lada',
      name: 'LADA Video Restoration',
      description: 'Restore mosaic-obscured video',
      runtime: 'sidecar',
      installation: 'managed_bundle',
      port: null,
      requires_start: false,
      status: 'not_installed',
      installed: false,
      readiness: NOT_INSTALLED_READINESS,
      license: 'AGPL-3.0-only',
      source_url: 'https://example.test/lada/releases/tag/v1',
    },
    sidecar('tarvo-create', 'Tarvo Create', 18009),
    builtin('curation-game', 'Curation Game'),
    builtin('wd14-sidecar', 'WD14 Text Sidecars', false),
  ]
}

// A program whose `cast` is the given state; returns a setter for the next state.
function serveCatalogue(cast: Partial<AddonInfo>, others: Record<string, Partial<AddonInfo>> = {}) {
  let current = cast
  fakeServer().answer({
    'GET /api/addons': () => ({ addons: catalogue(current).map((each) => ({ ...each, ...others[each.id] })) }),
  })
  return (next: Partial<AddonInfo>) => {
    current = next
  }
}

// An answer the test gives when it chooses: a handler that waits on `held` answers once `release` is called.
function holdAnswer() {
  let release: () => void = () => {}
  const held = new Promise<void>((resolve) => {
    release = resolve
  })
  return { held, release }
}

const card = (id: string) => screen.getAllByTestId('addon-card').find((each) => each.dataset.addonId === id)!

describe('Settings › Add-ons', () => {
  it('shows every add-on in the program order with where it runs, and LADA with its licence and readiness', async () => {
    serveCatalogue({})
    renderPage('/settings/addons')
    await screen.findByTestId('addons-section')
    const cards = screen.getAllByTestId('addon-card')
    expect(cards.map((each) => each.dataset.addonId)).toEqual([
      'auto-tagger',
      'age-detector',
      'whisper-subtitles',
      'cast',
      'svp',
      'lada',
      'tarvo-create',
      'curation-game',
      'wd14-sidecar',
    ])
    const cast = within(card('cast'))
    expect(cast.getByText('Chromecast/DLNA')).toBeTruthy()
    expect(cast.getByTestId('addon-badge').textContent).toBe('Installed')
    expect(cast.getByTestId('addon-location').textContent).toBe('127.0.0.1:18006')
    expect(cast.getByTestId('addon-persistence').textContent).toBe('Stays off until you start it')
    expect(within(card('curation-game')).getByTestId('addon-location').textContent).toBe('Built-in')
    expect(within(card('curation-game')).getByTestId('addon-uninstall')).toBeTruthy()

    const lada = within(card('lada'))
    expect(lada.queryByTestId('addon-location')).toBeNull()
    expect(lada.getByTestId('addon-license').textContent).toContain('AGPL-3.0-only')
    expect(lada.getByTestId('addon-source').getAttribute('href')).toBe('https://example.test/lada/releases/tag/v1')
    expect(lada.getByTestId('addon-readiness').textContent).toBe('Not installed · Install the LADA add-on to enable video restoration')
    expect(screen.getAllByTestId('addon-license')).toHaveLength(1)
  })

  it('starts a sidecar, refetches the list, and offers Stop and Health once it runs', async () => {
    const next = serveCatalogue({})
    fakeServer().answer({
      'POST /api/addons/cast/start': () => {
        next({ status: 'running' })
        return { addon_id: 'cast', status: 'started' }
      },
      'GET /api/addons/cast/api/health': () => ({ status: 'ok', addon: 'cast', devices: [1, 2] }),
    })
    renderPage('/settings/addons')
    fireEvent.click(await screen.findByTestId('addon-start'))
    await waitFor(() => expect(within(card('cast')).getByTestId('addon-badge').textContent).toBe('Running'))
    expect(fakeServer().requestsTo('POST', '/api/addons/cast/start')).toHaveLength(1)
    const cast = within(card('cast'))
    expect(cast.getByTestId('addon-persistence').textContent).toBe('Starts again when Hollowmere starts')
    expect(cast.getByTestId('addon-stop')).toBeTruthy()
    expect(cast.queryByTestId('addon-start')).toBeNull()

    expect(fakeServer().requestsTo('GET', '/api/addons/cast/api/health')).toHaveLength(0)
    const health = cast.getByTestId('addon-health') as HTMLDetailsElement
    health.open = true
    fireEvent(health, new Event('toggle'))
    const answer = await cast.findByTestId('addon-health-answer')
    expect(answer.textContent).toBe(JSON.stringify({ status: 'ok', addon: 'cast', devices: [1, 2] }, null, 2))
  })

  it("shows a health refusal's detail", async () => {
    serveCatalogue({ status: 'running' })
    fakeServer().answer({
      'GET /api/addons/cast/api/health': () => jsonAnswer(503, { detail: "Addon 'cast' is not running or not found" }),
    })
    renderPage('/settings/addons')
    await screen.findByTestId('addons-section')
    const health = within(card('cast')).getByTestId('addon-health') as HTMLDetailsElement
    health.open = true
    fireEvent(health, new Event('toggle'))
    expect((await within(card('cast')).findByTestId('addon-health-refusal')).textContent).toBe("Addon 'cast' is not running or not found")
  })

  it("tells a refused start by the server's detail in a toast, and the card shows the new error", async () => {
    const refusal =
      "Failed to start addon 'cast': Addon 'cast' cannot start: port 18006 is already in use: Listener executable or directory does not match this installed add-on"
    const next = serveCatalogue({})
    fakeServer().answer({
      'POST /api/addons/cast/start': () => {
        next({ status: { error: refusal.replace("Failed to start addon 'cast': ", '') } })
        return jsonAnswer(500, { detail: refusal })
      },
    })
    renderPage('/settings/addons')
    fireEvent.click(await screen.findByTestId('addon-start'))
    expect((await screen.findByTestId('toast')).textContent).toBe(refusal)
    await waitFor(() => expect(within(card('cast')).getByTestId('addon-badge').textContent).toBe('Error'))
    expect(within(card('cast')).getByTestId('addon-error').textContent).toBe(refusal.replace("Failed to start addon 'cast': ", ''))
    expect(within(card('cast')).getByTestId('addon-start')).toBeTruthy()
  })

  it('uninstalls only after the confirmation that names what goes', async () => {
    const next = serveCatalogue({ status: 'running' })
    fakeServer().answer({
      'POST /api/addons/cast/uninstall': () => {
        next({ status: 'not_installed', installed: false })
        return { addon_id: 'cast', status: 'uninstalled' }
      },
    })
    renderPage('/settings/addons')
    await screen.findByTestId('addons-section')
    fireEvent.click(within(card('cast')).getByTestId('addon-uninstall'))
    const dialog = await screen.findByTestId('addon-uninstall-dialog')
    expect(dialog.textContent).toContain("Removes the add-on's folder with its Python environment")
    fireEvent.click(within(dialog).getByTestId('dialog-cancel'))
    expect(screen.queryByTestId('addon-uninstall-dialog')).toBeNull()
    expect(fakeServer().requestsTo('POST', '/api/addons/cast/uninstall')).toHaveLength(0)

    fireEvent.click(within(card('cast')).getByTestId('addon-uninstall'))
    fireEvent.click(within(await screen.findByTestId('addon-uninstall-dialog')).getByTestId('dialog-confirm'))
    await waitFor(() => expect(within(card('cast')).getByTestId('addon-badge').textContent).toBe('Not installed'))
    expect(fakeServer().requestsTo('POST', '/api/addons/cast/uninstall')).toHaveLength(1)
    expect(within(card('cast')).getAllByRole('button').map((each) => each.textContent)).toEqual(['Install'])
  })

  it('shows a spinner and no actions while a card changes state, and reads the list again within a second', async () => {
    const next = serveCatalogue({ status: 'stopping' })
    renderPage('/settings/addons')
    await screen.findByTestId('addons-section')
    const cast = within(card('cast'))
    expect(cast.getByTestId('addon-badge').textContent).toBe('Stopping…')
    expect(cast.getByTestId('addon-spinner')).toBeTruthy()
    expect(cast.queryByRole('button')).toBeNull()
    const reads = fakeServer().requestsTo('GET', '/api/addons').length
    next({ status: 'installed' })
    await waitFor(() => expect(within(card('cast')).getByTestId('addon-badge').textContent).toBe('Installed'), { timeout: 2_500 })
    expect(fakeServer().requestsTo('GET', '/api/addons').length).toBeGreaterThan(reads)
    expect(within(card('cast')).queryByTestId('addon-spinner')).toBeNull()
  })

  it('verifies LADA and shows the readiness it answers', async () => {
    serveCatalogue({})
    let release: () => void = () => {}
    const held = new Promise<void>((resolve) => {
      release = resolve
    })
    fakeServer().answer({
      'POST /api/addons/lada/probe': async () => {
        await held
        return { readiness: { ...NOT_INSTALLED_READINESS, status: 'probing', reason: 'Another LADA operation is already in progress' } }
      },
    })
    renderPage('/settings/addons')
    await screen.findByTestId('addons-section')
    const timers = vi.spyOn(globalThis, 'setTimeout')
    fireEvent.click(within(card('lada')).getByTestId('addon-verify'))
    await waitFor(() => expect(fakeServer().requestsTo('POST', '/api/addons/lada/probe')).toHaveLength(1))
    // The probe's own time-out, far past the default of two minutes.
    expect(timers.mock.calls.some(([, delay]) => delay === 135_000)).toBe(true)
    timers.mockRestore()
    await waitFor(() => expect(within(card('lada')).getByTestId('addon-verify').textContent).toBe('Verifying…'))
    expect(within(card('lada')).getByTestId('addon-spinner')).toBeTruthy()
    release()
    await waitFor(() =>
      expect(within(card('lada')).getByTestId('addon-readiness').textContent).toBe('Checking… · Another LADA operation is already in progress'),
    )
  })
})

describe("Settings › Add-ons: LADA's verification", () => {
  const VERIFYING = {
    ...NOT_INSTALLED_READINESS,
    status: 'probing',
    reason: 'Verifying the selected accelerator with the LADA models',
  }
  const READY: LadaReadiness = { ...NOT_INSTALLED_READINESS, status: 'ready', reason: null, active_backend: 'cuda', probe_evidence: { ready: true } }

  it('reads the list every second while a verification runs elsewhere, and shows its end without a reload', async () => {
    let lada: Partial<AddonInfo> = { status: 'installed', installed: true, readiness: VERIFYING }
    fakeServer().answer({
      'GET /api/addons': () => ({ addons: catalogue().map((each) => (each.id === 'lada' ? { ...each, ...lada } : each)) }),
    })
    renderPage('/settings/addons')
    await screen.findByTestId('addons-section')
    const line = () => within(card('lada')).getByTestId('addon-readiness')
    expect(line().textContent).toBe('Checking… · Verifying the selected accelerator with the LADA models')
    expect(line().querySelector('[data-status]')!.getAttribute('data-status')).toBe('probing')
    expect(within(card('lada')).getByTestId('addon-badge').textContent).toBe('Installed')
    // No request of this window is under way: only the listed readiness makes the list be read again.
    expect(fakeServer().requestsTo('POST', '/api/addons/lada/probe')).toHaveLength(0)
    const reads = fakeServer().requestsTo('GET', '/api/addons').length
    await waitFor(() => expect(fakeServer().requestsTo('GET', '/api/addons').length).toBeGreaterThan(reads), { timeout: 2_500 })
    lada = { ...lada, readiness: READY }
    await waitFor(() => expect(line().textContent).toBe('Ready · cuda'), { timeout: 2_500 })
    expect(line().querySelector('[data-status]')!.getAttribute('data-status')).toBe('ready')
    expect(within(card('lada')).getAllByRole('button').map((each) => each.textContent)).toEqual(['Verify', 'Uninstall'])
  })

  it("shows a Verify's answer: ready with its accelerator, or the runtime's own error", async () => {
    let lada: Partial<AddonInfo> = { status: 'installed', installed: true }
    let answer = READY
    fakeServer().answer({
      'GET /api/addons': () => ({ addons: catalogue().map((each) => (each.id === 'lada' ? { ...each, ...lada } : each)) }),
      'POST /api/addons/lada/probe': () => {
        lada = { ...lada, readiness: answer }
        return { readiness: answer }
      },
    })
    renderPage('/settings/addons')
    await screen.findByTestId('addons-section')
    const line = () => within(card('lada')).getByTestId('addon-readiness')
    fireEvent.click(within(card('lada')).getByTestId('addon-verify'))
    await waitFor(() => expect(line().textContent).toBe('Ready · cuda'))
    await waitFor(() => expect(within(card('lada')).getByTestId('addon-verify').textContent).toBe('Verify'))

    answer = { ...NOT_INSTALLED_READINESS, status: 'runtime_failure', reason: 'CUDA context lost' }
    fireEvent.click(within(card('lada')).getByTestId('addon-verify'))
    await waitFor(() => expect(line().textContent).toBe('Could not run · CUDA context lost'))
    expect(line().querySelector('[data-status]')!.getAttribute('data-status')).toBe('runtime_failure')
    expect(fakeServer().requestsTo('POST', '/api/addons/lada/probe')).toHaveLength(2)
  })
})

describe('Settings › Add-ons: installing and updating', () => {
  it('installs an add-on: Installing… with a bar and the elapsed time while the request runs, then Installed with Start', async () => {
    const next = serveCatalogue({ status: 'not_installed', installed: false })
    const { held, release } = holdAnswer()
    fakeServer().answer({
      'POST /api/addons/cast/install': async () => {
        next({ status: 'repairing', installed: false })
        await held
        next({ status: 'installed', installed: true })
        return { addon_id: 'cast', status: 'installed' }
      },
    })
    renderPage('/settings/addons')
    await screen.findByTestId('addons-section')
    fireEvent.click(within(card('cast')).getByTestId('addon-install'))
    const cast = () => within(card('cast'))
    expect((await cast().findByTestId('addon-running-text')).textContent).toBe('Installing…')
    expect(cast().getByRole('progressbar')).toBeTruthy()
    expect(cast().getByTestId('addon-elapsed').textContent).toBe('0:00')
    // The list poll shows what every other window sees meanwhile.
    await waitFor(() => expect(cast().getByTestId('addon-badge').textContent).toBe('Working…'), { timeout: 2_500 })
    await waitFor(() => expect(cast().getByTestId('addon-elapsed').textContent).toBe('0:01'), { timeout: 2_500 })
    expect(fakeServer().requestsTo('POST', '/api/addons/cast/install')[0].body).toBeUndefined()
    release()
    await waitFor(() => expect(cast().getByTestId('addon-badge').textContent).toBe('Installed'))
    expect(cast().queryByTestId('addon-running')).toBeNull()
    expect(cast().getByTestId('addon-start')).toBeTruthy()
    expect(fakeServer().requestsTo('POST', '/api/addons/cast/install')).toHaveLength(1)
  })

  it("shows a failed install's error on the card with Try again, and no Start", async () => {
    const detail =
      "Failed to install addon 'whisper-subtitles': pip install failed: ERROR: No matching distribution found for faster-whisper==1.2.1"
    let whisper: Partial<AddonInfo> = {}
    fakeServer().answer({
      'GET /api/addons': () => ({ addons: catalogue().map((each) => (each.id === 'whisper-subtitles' ? { ...each, ...whisper } : each)) }),
      'POST /api/addons/whisper-subtitles/install': () => {
        whisper = { status: { error: `Internal error: ${detail}` } }
        return jsonAnswer(500, { detail })
      },
    })
    renderPage('/settings/addons')
    await screen.findByTestId('addons-section')
    fireEvent.click(within(card('whisper-subtitles')).getByTestId('addon-install'))
    expect((await screen.findByTestId('toast')).textContent).toBe(detail)
    const whisperCard = within(card('whisper-subtitles'))
    // The kind of error the server records says nothing to the reader.
    await waitFor(() => expect(whisperCard.getByTestId('addon-error').textContent).toBe(detail))
    expect(whisperCard.getAllByRole('button').map((each) => each.textContent)).toEqual(['Try again'])
    expect(whisperCard.queryByTestId('addon-running')).toBeNull()
  })

  it("says first that the package index is out of reach, with pip's own text behind Details", async () => {
    const pip = [
      "WARNING: Retrying (Retry(total=0, connect=None, read=None, redirect=None, status=None)) after connection broken by 'NewConnectionError(...)': /simple/fastapi/",
      'ERROR: Could not find a version that satisfies the requirement fastapi (from versions: none)',
      'ERROR: No matching distribution found for fastapi',
    ].join('\n')
    const headline = "Failed to install addon 'cast': Cannot reach the package index at https://pypi.org/simple/"
    const detail = `${headline}\n${pip}`
    let cast: Partial<AddonInfo> = { status: 'not_installed', installed: false }
    fakeServer().answer({
      'GET /api/addons': () => ({ addons: catalogue().map((each) => (each.id === 'cast' ? { ...each, ...cast } : each)) }),
      'POST /api/addons/cast/install': () => {
        cast = { ...cast, status: { error: `Internal error: ${detail}` } }
        return jsonAnswer(500, { detail })
      },
    })
    renderPage('/settings/addons')
    await screen.findByTestId('addons-section')
    fireEvent.click(within(card('cast')).getByTestId('addon-install'))

    const toast = await screen.findByTestId('toast')
    expect(within(toast).getByTestId('failure-details').hasAttribute('open')).toBe(false)
    expect(toast.querySelector('.toast-text')!.textContent).toBe(headline)
    expect(within(toast).getByTestId('failure-output').textContent).toBe(pip)
    // Opening the details keeps the toast (a click elsewhere on it still sends it away).
    fireEvent.click(within(toast).getByText('Details'))
    expect(screen.getByTestId('toast')).toBe(toast)

    const error = await within(card('cast')).findByTestId('addon-error')
    expect(within(error).getByTestId('failure-summary').textContent).toBe(headline)
    expect(within(error).getByTestId('failure-details').hasAttribute('open')).toBe(false)
    expect(within(error).getByTestId('failure-output').textContent).toBe(pip)
  })

  it.each([
    ['running', 'addon-update', 'Updating…'],
    [{ error: "Addon 'cast' exited (exit status: 1). Start the add-on again." }, 'addon-repair', 'Repairing…'],
  ] as const)('updates an installed add-on in state %j by %s, and the card is as it was', async (status, button, text) => {
    serveCatalogue({ status })
    const { held, release } = holdAnswer()
    fakeServer().answer({
      'POST /api/addons/cast/update': async () => {
        await held
        return { addon_id: 'cast', status: 'updated' }
      },
    })
    renderPage('/settings/addons')
    await screen.findByTestId('addons-section')
    const cast = () => within(card('cast'))
    fireEvent.click(cast().getByTestId(button))
    expect((await cast().findByTestId('addon-running-text')).textContent).toBe(text)
    expect(cast().getAllByRole('button').every((each) => (each as HTMLButtonElement).disabled)).toBe(true)
    release()
    await waitFor(() => expect(cast().queryByTestId('addon-running')).toBeNull())
    expect(fakeServer().requestsTo('POST', '/api/addons/cast/update')).toHaveLength(1)
    expect(cast().getByTestId(button)).toBeTruthy()
  })

  it('installs LADA only once its licence is accepted, and shows the refusal on the card', async () => {
    serveCatalogue({})
    const refusal = "Failed to install addon 'lada': This build carries no trusted LADA release; LADA cannot be installed"
    fakeServer().answer({ 'POST /api/addons/lada/install': () => jsonAnswer(500, { detail: refusal }) })
    renderPage('/settings/addons')
    await screen.findByTestId('addons-section')
    fireEvent.click(within(card('lada')).getByTestId('addon-install'))
    const dialog = within(await screen.findByTestId('addon-licence-dialog'))
    expect(dialog.getByTestId('addon-licence-text').textContent).toBe('LADA Video Restoration is licensed under AGPL-3.0-only')
    expect(dialog.getByTestId('addon-licence-source').getAttribute('href')).toBe('https://example.test/lada/releases/tag/v1')
    expect(dialog.getByText('I accept the AGPL-3.0-only licence')).toBeTruthy()
    const install = dialog.getByTestId('dialog-confirm') as HTMLButtonElement
    const accept = dialog.getByTestId('addon-licence-accept') as HTMLInputElement
    expect(install.textContent).toBe('Install')
    expect(install.disabled).toBe(true)
    fireEvent.click(accept)
    expect(install.disabled).toBe(false)
    fireEvent.click(accept)
    expect(install.disabled).toBe(true)
    // Cancel sends nothing.
    fireEvent.click(dialog.getByTestId('dialog-cancel'))
    expect(screen.queryByTestId('addon-licence-dialog')).toBeNull()
    expect(fakeServer().requestsTo('POST', '/api/addons/lada/install')).toHaveLength(0)

    fireEvent.click(within(card('lada')).getByTestId('addon-install'))
    const again = within(await screen.findByTestId('addon-licence-dialog'))
    expect((again.getByTestId('addon-licence-accept') as HTMLInputElement).checked).toBe(false)
    fireEvent.click(again.getByTestId('addon-licence-accept'))
    fireEvent.click(again.getByTestId('dialog-confirm'))
    expect(screen.queryByTestId('addon-licence-dialog')).toBeNull()
    await waitFor(() => expect(within(card('lada')).getByTestId('addon-error').textContent).toBe(refusal))
    expect(fakeServer().requestsTo('POST', '/api/addons/lada/install').map((each) => each.body)).toEqual([{ accepted_license: true }])
    expect(within(card('lada')).getByTestId('addon-retry').textContent).toBe('Try again')
  })

  it('shows no Source link in the licence dialog when the program names no source', async () => {
    serveCatalogue({}, { lada: { source_url: undefined } })
    renderPage('/settings/addons')
    await screen.findByTestId('addons-section')
    expect(within(card('lada')).queryByTestId('addon-source')).toBeNull()
    fireEvent.click(within(card('lada')).getByTestId('addon-install'))
    const dialog = within(await screen.findByTestId('addon-licence-dialog'))
    expect(dialog.getByTestId('addon-licence-text').textContent).toBe('LADA Video Restoration is licensed under AGPL-3.0-only')
    expect(dialog.queryByTestId('addon-licence-source')).toBeNull()
  })

  it('leaves Error, the failure and Try again after a first install ends cancelled', async () => {
    const cancelled = 'LADA installation was cancelled'
    let lada: Partial<AddonInfo> = {}
    const { held, release } = holdAnswer()
    fakeServer().answer({
      'GET /api/addons': () => ({ addons: catalogue().map((each) => (each.id === 'lada' ? { ...each, ...lada } : each)) }),
      'POST /api/addons/lada/install': async () => {
        lada = {
          status: 'repairing',
          readiness: { ...NOT_INSTALLED_READINESS, status: 'downloading', reason: 'Downloading and verifying LADA packages' },
          installation_progress: { stage: 'downloading', completed_bytes: 2_097_152, total_bytes: 10_485_760, package: 'linux_x86_64_cuda' },
        }
        await held
        lada = { status: { error: cancelled }, readiness: { ...NOT_INSTALLED_READINESS, status: 'runtime_failure', reason: cancelled } }
        return jsonAnswer(500, { detail: `Failed to install addon 'lada': ${cancelled}` })
      },
      'POST /api/addons/lada/install/cancel': () => {
        release()
        return { addon_id: 'lada', status: 'cancelling' }
      },
    })
    renderPage('/settings/addons')
    await screen.findByTestId('addons-section')
    const ladaCard = () => within(card('lada'))
    fireEvent.click(ladaCard().getByTestId('addon-install'))
    const dialog = within(await screen.findByTestId('addon-licence-dialog'))
    fireEvent.click(dialog.getByTestId('addon-licence-accept'))
    fireEvent.click(dialog.getByTestId('dialog-confirm'))
    // The stage's reason follows the readiness while it runs.
    await waitFor(() => expect(ladaCard().getByTestId('addon-readiness').textContent).toBe('Downloading… · Downloading and verifying LADA packages'), {
      timeout: 2_500,
    })
    expect(ladaCard().getByTestId('addon-badge').textContent).toBe('Working…')
    expect(ladaCard().getByTestId('addon-progress-package').textContent).toBe('linux_x86_64_cuda')
    fireEvent.click(ladaCard().getByTestId('addon-install-cancel'))
    await waitFor(() => expect(ladaCard().getByTestId('addon-badge').textContent).toBe('Error'))
    expect(ladaCard().getByTestId('addon-error').textContent).toBe(cancelled)
    expect(ladaCard().getByTestId('addon-readiness').textContent).toBe(`Could not run · ${cancelled}`)
    expect(ladaCard().getAllByRole('button').map((each) => each.textContent)).toEqual(['Try again', 'Verify'])
    expect(ladaCard().queryByTestId('addon-progress')).toBeNull()
  })

  const REPAIR_REQUIRED: LadaReadiness = {
    ...NOT_INSTALLED_READINESS,
    configured_backend: 'xpu',
    status: 'repair_required',
    reason: 'The selected accelerator does not match the installed LADA backend; update or repair the add-on',
  }
  const READY: LadaReadiness = { ...NOT_INSTALLED_READINESS, status: 'ready', reason: null, active_backend: 'cuda' }
  const UPDATE_AVAILABLE: LadaReadiness = { ...NOT_INSTALLED_READINESS, status: 'update_available', reason: 'A newer LADA release is pinned' }

  // An installed LADA reinstalled through the update route, which asks for the licence as the install does.
  it.each([
    ['Repair', 'repair', REPAIR_REQUIRED, 'Needs repair'],
    ['Update', 'update', UPDATE_AVAILABLE, 'Update available'],
  ] as const)('%ss an installed LADA through the licence dialog and the update route', async (label, button, before, words) => {
    let lada: Partial<AddonInfo> = { status: 'installed', installed: true, readiness: before }
    const { held, release } = holdAnswer()
    fakeServer().answer({
      'GET /api/addons': () => ({ addons: catalogue().map((each) => (each.id === 'lada' ? { ...each, ...lada } : each)) }),
      'POST /api/addons/lada/update': async () => {
        lada = {
          ...lada,
          status: 'repairing',
          readiness: { ...before, status: 'probing', reason: 'Verifying the selected accelerator with the LADA models' },
          installation_progress: { stage: 'probing', completed_bytes: 10_485_760, total_bytes: 10_485_760, package: null },
        }
        await held
        lada = { status: 'installed', installed: true, readiness: READY }
        return { addon_id: 'lada', status: 'updated', readiness: READY }
      },
    })
    renderPage('/settings/addons')
    await screen.findByTestId('addons-section')
    const ladaCard = () => within(card('lada'))
    expect(ladaCard().getByTestId('addon-readiness').textContent).toBe(`${words} · ${before.reason}`)
    expect(ladaCard().getAllByRole('button').map((each) => each.textContent)).toEqual([label, 'Verify', 'Uninstall'])
    fireEvent.click(ladaCard().getByTestId(`addon-${button}`))
    const dialog = within(await screen.findByTestId('addon-licence-dialog'))
    const confirm = dialog.getByTestId('dialog-confirm') as HTMLButtonElement
    expect(confirm.textContent).toBe(label)
    expect(confirm.disabled).toBe(true)
    expect(fakeServer().requestsTo('POST', '/api/addons/lada/update')).toHaveLength(0)
    fireEvent.click(dialog.getByTestId('addon-licence-accept'))
    fireEvent.click(confirm)
    await waitFor(() => expect(ladaCard().getByTestId('addon-badge').textContent).toBe('Working…'), { timeout: 2_500 })
    expect(ladaCard().getByTestId('addon-progress-stage').textContent).toBe('probing')
    expect(ladaCard().getByTestId('addon-install-cancel')).toBeTruthy()
    expect(fakeServer().requestsTo('POST', '/api/addons/lada/update').map((each) => each.body)).toEqual([{ accepted_license: true }])
    expect(fakeServer().requestsTo('POST', '/api/addons/lada/install')).toHaveLength(0)
    release()
    await waitFor(() => expect(ladaCard().getByTestId('addon-readiness').textContent).toBe('Ready · cuda'))
    expect(ladaCard().getAllByRole('button').map((each) => each.textContent)).toEqual(['Verify', 'Uninstall'])
    expect(ladaCard().queryByTestId('addon-progress')).toBeNull()
  })

  it('leaves the card as it was after a failed repair, with the answer in a toast', async () => {
    const detail = "Failed to repair addon 'lada': No supported NVIDIA CUDA or Intel XPU accelerator was detected"
    const before: Partial<AddonInfo> = { status: 'installed', installed: true, readiness: REPAIR_REQUIRED }
    let lada = before
    const { held, release } = holdAnswer()
    fakeServer().answer({
      'GET /api/addons': () => ({ addons: catalogue().map((each) => (each.id === 'lada' ? { ...each, ...lada } : each)) }),
      'POST /api/addons/lada/update': async () => {
        lada = {
          ...before,
          status: 'repairing',
          readiness: { ...REPAIR_REQUIRED, status: 'downloading', reason: 'Downloading and verifying LADA packages' },
          installation_progress: { stage: 'resolving', completed_bytes: 0, total_bytes: 0, package: null },
        }
        await held
        // The record returns to what it was before the attempt.
        lada = before
        return jsonAnswer(500, { detail })
      },
    })
    renderPage('/settings/addons')
    await screen.findByTestId('addons-section')
    const ladaCard = () => within(card('lada'))
    fireEvent.click(ladaCard().getByTestId('addon-repair'))
    const dialog = within(await screen.findByTestId('addon-licence-dialog'))
    fireEvent.click(dialog.getByTestId('addon-licence-accept'))
    fireEvent.click(dialog.getByTestId('dialog-confirm'))
    await waitFor(() => expect(ladaCard().getByTestId('addon-progress-stage').textContent).toBe('resolving'), { timeout: 2_500 })
    release()
    expect((await screen.findByTestId('toast')).textContent).toBe(detail)
    await waitFor(() => expect(ladaCard().queryByTestId('addon-progress')).toBeNull())
    expect(ladaCard().getByTestId('addon-badge').textContent).toBe('Installed')
    expect(ladaCard().getByTestId('addon-readiness').textContent).toBe(`Needs repair · ${REPAIR_REQUIRED.reason}`)
    expect(ladaCard().queryByTestId('addon-error')).toBeNull()
    expect(ladaCard().getAllByRole('button').map((each) => each.textContent)).toEqual(['Repair', 'Verify', 'Uninstall'])
  })

  it("shows a repair's readiness, also when it is the one listed before a Verify found the need", async () => {
    let lada: Partial<AddonInfo> = { status: 'installed', installed: true, readiness: READY }
    fakeServer().answer({
      'GET /api/addons': () => ({ addons: catalogue().map((each) => (each.id === 'lada' ? { ...each, ...lada } : each)) }),
      'POST /api/addons/lada/probe': () => {
        lada = { ...lada, readiness: REPAIR_REQUIRED }
        return { readiness: REPAIR_REQUIRED }
      },
      'POST /api/addons/lada/update': () => {
        lada = { ...lada, readiness: READY }
        return { addon_id: 'lada', status: 'updated', readiness: READY }
      },
    })
    renderPage('/settings/addons')
    await screen.findByTestId('addons-section')
    const ladaCard = () => within(card('lada'))
    await waitFor(() => expect(ladaCard().getByTestId('addon-readiness').textContent).toBe('Ready · cuda'))
    fireEvent.click(ladaCard().getByTestId('addon-verify'))
    await waitFor(() => expect(ladaCard().getByTestId('addon-readiness').textContent).toBe(`Needs repair · ${REPAIR_REQUIRED.reason}`))
    await waitFor(() => expect(fakeServer().requestsTo('GET', '/api/addons').length).toBeGreaterThan(1))
    fireEvent.click(ladaCard().getByTestId('addon-repair'))
    const dialog = within(await screen.findByTestId('addon-licence-dialog'))
    fireEvent.click(dialog.getByTestId('addon-licence-accept'))
    fireEvent.click(dialog.getByTestId('dialog-confirm'))
    await waitFor(() => expect(ladaCard().getByTestId('addon-readiness').textContent).toBe('Ready · cuda'))
    expect(ladaCard().getAllByRole('button').map((each) => each.textContent)).toEqual(['Verify', 'Uninstall'])
  })

  it("shows LADA's installation progress, in every window, with Cancel", async () => {
    serveCatalogue(
      {},
      { lada: { status: 'repairing', installation_progress: { stage: 'downloading', completed_bytes: 1_572_864, total_bytes: 10_485_760, package: 'torch' } } },
    )
    fakeServer().answer({ 'POST /api/addons/lada/install/cancel': () => ({ status: 'cancelling', addon_id: 'lada' }) })
    renderPage('/settings/addons')
    const progress = within(await screen.findByTestId('addon-progress'))
    expect(progress.getByTestId('addon-progress-stage').textContent).toBe('downloading')
    expect(progress.getByTestId('addon-progress-bytes').textContent).toBe('1.5 MB of 10 MB')
    expect(progress.getByTestId('addon-progress-package').textContent).toBe('torch')
    fireEvent.click(progress.getByTestId('addon-install-cancel'))
    await waitFor(() => expect(fakeServer().requestsTo('POST', '/api/addons/lada/install/cancel')).toHaveLength(1))
  })
})
