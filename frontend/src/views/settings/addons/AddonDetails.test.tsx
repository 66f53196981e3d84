import { act, fireEvent, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import type { AddonInfo } from '../../../api/addons'
import { fakeServer, jsonAnswer } from '../../../testing/fakeServer'
import { renderPage } from '../../../testing/renderPage'
import { TAGGER_FRESH } from '../../../testing/addonHealth'

function running(id: string, name: string, port: number): AddonInfo {
  return { id, name, description: `${name} does things`, runtime: 'sidecar', installation: 'python_venv', port, requires_start: true, status: 'running', installed: true }
}

const HEALTH = '/api/addons/auto-tagger/api/health'
const DIAGNOSTIC = '/api/addons/auto-tagger/api/runtime-diagnostic'


const TAGGER_ON_CPU = {
  ...TAGGER_FRESH,
  model_loaded: true,
  registered_providers: ['CPUExecutionProvider'],
  execution_state: 'cpu',
  execution_verified: true,
  active_provider: 'CPUExecutionProvider',
  model_identity: { path: '/m/vit-v3/model.onnx', name: 'vit-v3', sha256: 'ab'.repeat(32), bytes: 2048 },
}

const FAILED_CHECK = {
  status: 'failed',
  exit_code: 1,
  highlights: 'CUDA failure 100: no CUDA-capable device is detected\nFailed to create CUDAExecutionProvider',
  inventory: {
    status: 'completed',
    exit_code: 0,
    probe: {
      inventory_only: true,
      runtime: {
        python: '3.12.8',
        python_executable: '/venv/bin/python',
        onnxruntime: '1.23.2',
        nvidia_smi: { available: false, output: null, error: 'nvidia-smi not found' },
      },
    },
  },
  probe: null,
  stdout: '',
  stderr: '',
  primary: null,
  strict_stage: null,
}

// The program with the Auto Tagger and SVP running; `health` answers the tagger's health (the test may swap it).
function serve(answers: { health: () => unknown }) {
  fakeServer().answer({
    'GET /api/addons': () => ({ addons: [running('auto-tagger', 'Auto Tagger', 18001), running('svp', 'SVP (SmoothVideo Project)', 18008)] }),
    [`GET ${HEALTH}`]: () => answers.health(),
    'GET /api/addons/svp/api/health': () => ({
      status: 'ok',
      ready: true,
      vapoursynth_available: true,
      vspipe_available: true,
      svp_plugins_available: true,
      nvenc_available: false,
    }),
  })
}

function holdAnswer() {
  let release: () => void = () => {}
  const held = new Promise<void>((resolve) => {
    release = resolve
  })
  return { held, release }
}

const card = (id: string) => within(screen.getAllByTestId('addon-card').find((each) => each.dataset.addonId === id)!)

async function openDetails(id: string) {
  await screen.findByTestId('addons-section')
  const details = card(id).getByTestId('addon-health') as HTMLDetailsElement
  expect(details.querySelector('summary')!.textContent).toBe('Details')
  details.open = true
  fireEvent(details, new Event('toggle'))
  return details
}

const lines = (id: string, testId = 'addon-details-line') => card(id).queryAllByTestId(testId).map((each) => each.textContent)

describe("Settings › Add-ons: a running sidecar's Details", () => {
  it('reads the health in words when opened, with the raw answer one click away', async () => {
    serve({ health: () => TAGGER_ON_CPU })
    renderPage('/settings/addons')
    await screen.findByTestId('addons-section')
    expect(fakeServer().requestsTo('GET', HEALTH)).toHaveLength(0)
    await openDetails('auto-tagger')
    await waitFor(() =>
      expect(lines('auto-tagger')).toEqual(['Model: vit-v3, 2.0 KB, SHA-256 abababababab', 'Requested device: CPU', 'Runs on CPU (verified)']),
    )
    expect(card('auto-tagger').queryByTestId('addon-health-answer')).toBeNull()
    const toggle = card('auto-tagger').getByTestId('addon-details-raw')
    expect(toggle.textContent).toBe('Show raw')
    fireEvent.click(toggle)
    expect(card('auto-tagger').getByTestId('addon-health-answer').textContent).toBe(JSON.stringify(TAGGER_ON_CPU, null, 2))
    expect(toggle.textContent).toBe('Hide raw')
    expect(toggle.getAttribute('aria-expanded')).toBe('true')
    fireEvent.click(toggle)
    expect(card('auto-tagger').queryByTestId('addon-health-answer')).toBeNull()

    // Another add-on has its own reading, and no CUDA check.
    await openDetails('svp')
    await waitFor(() => expect(lines('svp')).toEqual(['Ready', 'VapourSynth: present', 'vspipe: present', 'SVPflow: present', 'NVENC: missing']))
    expect(card('svp').queryByTestId('addon-check-cuda')).toBeNull()
  })

  it('reads the health again every 10 s while open, keeps the lines meanwhile, and shows the refusal of a sidecar gone silent', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    try {
      let health: () => unknown = () => TAGGER_FRESH
      serve({ health: () => health() })
      renderPage('/settings/addons')
      const details = await openDetails('auto-tagger')
      await waitFor(() => expect(lines('auto-tagger')[0]).toBe('Model: not loaded yet (loads with the first image)'))
      const reads = fakeServer().requestsTo('GET', HEALTH).length

      const { held, release } = holdAnswer()
      health = async () => {
        await held
        return TAGGER_ON_CPU
      }
      await act(() => vi.advanceTimersByTimeAsync(10_000))
      await waitFor(() => expect(fakeServer().requestsTo('GET', HEALTH).length).toBe(reads + 1))
      // While the sidecar is asked again, the last answer stays on screen.
      expect(lines('auto-tagger')[0]).toBe('Model: not loaded yet (loads with the first image)')
      release()
      await waitFor(() => expect(lines('auto-tagger')[0]).toBe('Model: vit-v3, 2.0 KB, SHA-256 abababababab'))

      health = () => jsonAnswer(503, { detail: "Addon 'auto-tagger' is not responding" })
      await act(() => vi.advanceTimersByTimeAsync(10_000))
      expect((await card('auto-tagger').findByTestId('addon-health-refusal')).textContent).toBe("Addon 'auto-tagger' is not responding")
      expect(lines('auto-tagger')).toEqual([])

      // Closed, it is not asked any more.
      details.open = false
      fireEvent(details, new Event('toggle'))
      const closedReads = fakeServer().requestsTo('GET', HEALTH).length
      await act(() => vi.advanceTimersByTimeAsync(30_000))
      expect(fakeServer().requestsTo('GET', HEALTH)).toHaveLength(closedReads)
    } finally {
      vi.useRealTimers()
    }
  })

  it("runs the CUDA check: busy until it answers, waiting longer than the check's own deadline, then its result, and the health read again", async () => {
    let health: unknown = TAGGER_ON_CPU
    serve({ health: () => health })
    const { held, release } = holdAnswer()
    fakeServer().answer({
      [`POST ${DIAGNOSTIC}`]: async () => {
        await held
        return FAILED_CHECK
      },
    })
    renderPage('/settings/addons')
    await openDetails('auto-tagger')
    await waitFor(() => expect(lines('auto-tagger')).toHaveLength(3))
    const button = card('auto-tagger').getByTestId('addon-check-cuda') as HTMLButtonElement
    expect(button.textContent).toBe('Check CUDA')

    const timers = vi.spyOn(globalThis, 'setTimeout')
    fireEvent.click(button)
    await waitFor(() => expect(fakeServer().requestsTo('POST', DIAGNOSTIC)).toHaveLength(1))
    expect(timers.mock.calls.some(([, delay]) => delay === 310_000)).toBe(true)
    timers.mockRestore()
    await waitFor(() => expect(button.textContent).toBe('Checking CUDA…'))
    expect(button.disabled).toBe(true)
    expect(button.getAttribute('aria-busy')).toBe('true')
    expect(card('auto-tagger').getByTestId('addon-cuda-spinner')).toBeTruthy()
    // The card's own actions stay as they are: the check is the sidecar's business.
    expect((card('auto-tagger').getByTestId('addon-stop') as HTMLButtonElement).disabled).toBe(false)

    const reads = fakeServer().requestsTo('GET', HEALTH).length
    health = { ...TAGGER_ON_CPU, provider_warning: 'CUDA was requested but is unavailable; using CPUExecutionProvider.' }
    release()
    const result = await card('auto-tagger').findByTestId('addon-cuda-result')
    expect(result.dataset.status).toBe('failed')
    expect(within(result).getAllByTestId('addon-cuda-line').map((each) => each.textContent)).toEqual(['Status: failed', 'Exit code: 1'])
    expect(within(result).getByTestId('addon-cuda-highlights').textContent).toBe(FAILED_CHECK.highlights)
    expect(within(result).getAllByTestId('addon-cuda-inventory-line').map((each) => each.textContent)).toEqual([
      'Python: 3.12.8 (/venv/bin/python)',
      'ONNX Runtime: 1.23.2',
      'nvidia-smi: nvidia-smi not found',
    ])
    expect(button.textContent).toBe('Check CUDA')
    expect(button.disabled).toBe(false)
    await waitFor(() => expect(fakeServer().requestsTo('GET', HEALTH).length).toBeGreaterThan(reads))
    await waitFor(() => expect(lines('auto-tagger').at(-1)).toBe('CUDA was requested but is unavailable; using CPUExecutionProvider.'))
  })

  it.each([
    [503, 'No loaded Auto Tagger model to probe'],
    [409, 'CUDA diagnostic is already running'],
  ])('shows a CUDA check refused with %i by its detail, and the button is free again', async (status, detail) => {
    serve({ health: () => TAGGER_FRESH })
    fakeServer().answer({ [`POST ${DIAGNOSTIC}`]: () => jsonAnswer(status, { detail }) })
    renderPage('/settings/addons')
    await openDetails('auto-tagger')
    const button = card('auto-tagger').getByTestId('addon-check-cuda') as HTMLButtonElement
    fireEvent.click(button)
    expect((await card('auto-tagger').findByTestId('addon-cuda-refusal')).textContent).toBe(detail)
    expect(card('auto-tagger').queryByTestId('addon-cuda-result')).toBeNull()
    await waitFor(() => expect(button.disabled).toBe(false))
    expect(fakeServer().requestsTo('POST', DIAGNOSTIC)).toHaveLength(1)
  })
})
