import { describe, expect, it } from 'vitest'
import { createAddonPollInterval, createStatusPollInterval } from '../../api/create'
import { addonView, backendView, connectionRequest, savedConnection, setupView, UNPINNED, URL_ONLY_NOTE } from './createPanel'
import { createAddonRecord, createStatus, MISSING } from './statusFixture'

describe('the backend as the Create panel shows it', () => {
  it.each([
    // case, status -> badge, readiness, missing nodes, missing models, controls, note, poll interval (ms)
    ['existing and ready', createStatus(), 'Running', true, [], [], [], URL_ONLY_NOTE, 10_000],
    [
      'existing without a class',
      createStatus({ backend: { ready: false, error: MISSING, missing_nodes: ['TarvoSampler'] } }),
      'Running',
      false,
      ['TarvoSampler'],
      [],
      [],
      URL_ONLY_NOTE,
      10_000,
    ],
    [
      'existing, unreachable',
      createStatus({ backend: { running: false, ready: false, state: 'stopped', error: 'ComfyUI is unavailable. Check the backend and retry.' } }),
      'Stopped',
      false,
      [],
      [],
      [],
      URL_ONLY_NOTE,
      10_000,
    ],
    [
      'local, stopped',
      createStatus({ mode: 'local', backend: { running: false, ready: false, controllable: true, state: 'stopped' } }),
      'Stopped',
      false,
      [],
      [],
      ['start'],
      null,
      10_000,
    ],
    [
      'local, starting',
      createStatus({ mode: 'local', backend: { running: false, ready: false, owned: true, controllable: true, state: 'starting' } }),
      'Starting…',
      false,
      [],
      [],
      ['stop', 'restart'],
      null,
      1_000,
    ],
    [
      'local, running and ready',
      createStatus({ mode: 'local', backend: { owned: true, controllable: true } }),
      'Running',
      true,
      [],
      [],
      ['stop', 'restart'],
      null,
      10_000,
    ],
    [
      'managed, missing a model file and a node',
      createStatus({
        mode: 'managed',
        backend: { owned: true, controllable: true, ready: false, error: MISSING, missing_nodes: ['TarvoText'], missing_models: ['tarvo-vae.safetensors'] },
      }),
      'Running',
      false,
      ['TarvoText'],
      ['tarvo-vae.safetensors'],
      ['stop', 'restart'],
      null,
      10_000,
    ],
    [
      'managed, a foreign backend on its port',
      createStatus({
        mode: 'managed',
        backend: { controllable: true, ready: false, error: 'Port 18010 is occupied by a backend this controller does not own.' },
      }),
      'Running',
      false,
      [],
      [],
      ['start'],
      null,
      10_000,
    ],
    [
      'managed, setting up',
      createStatus({ mode: 'managed', backend: { running: false, ready: false, controllable: true, state: 'stopped' }, setup: { state: 'installing' } }),
      'Stopped',
      false,
      [],
      [],
      ['start'],
      null,
      1_000,
    ],
    [
      'managed, cancelling the set-up',
      createStatus({ mode: 'managed', backend: { running: false, ready: false, controllable: true, state: 'stopped' }, setup: { state: 'cancelling' } }),
      'Stopped',
      false,
      [],
      [],
      ['start'],
      null,
      1_000,
    ],
  ] as const)('%s', (_name, status, badge, ready, nodes, models, controls, note, poll) => {
    const view = backendView(status)
    expect(view.badge).toBe(badge)
    expect(view.ready).toBe(ready)
    expect(view.missingNodes).toEqual(nodes)
    expect(view.missingModels).toEqual(models)
    expect(view.controls).toEqual(controls)
    expect(view.note).toBe(note)
    expect(view.error).toBe(ready ? null : status.backend.error)
    expect(createStatusPollInterval(status, false)).toBe(poll)
    // An action under way reads every second, whatever the state.
    expect(createStatusPollInterval(status, true)).toBe(1_000)
  })

  it('reads every 10 s before the first answer', () => {
    expect(createStatusPollInterval(undefined, false)).toBe(10_000)
  })
})

describe('the managed set-up as the Create panel shows it', () => {
  const pinned = { pinned: true, profiles: { workflow: { files: 3, bytes: 3_000, pinned: true } }, models: [] }
  it.each([
    // case, status -> shown, unpinned text, Set up offered, progress shown, cancelling, outcome
    ['existing mode', createStatus(), false, UNPINNED, false, false, false, null],
    ['managed without pins', createStatus({ mode: 'managed' }), true, UNPINNED, false, false, false, null],
    ['managed with pins', createStatus({ mode: 'managed', catalog: pinned }), true, null, true, false, false, null],
    ['installing', createStatus({ mode: 'managed', catalog: pinned, setup: { state: 'installing', progress: 0.5 } }), true, null, false, true, false, null],
    ['cancelling', createStatus({ mode: 'managed', catalog: pinned, setup: { state: 'cancelling' } }), true, null, false, true, true, null],
    ['cancelled', createStatus({ mode: 'managed', catalog: pinned, setup: { state: 'cancelled' } }), true, null, true, false, false, 'Set-up cancelled.'],
    ['failed', createStatus({ mode: 'managed', catalog: pinned, setup: { state: 'error', error: 'tarvo-vae.safetensors: size mismatch' } }), true, null, true, false, false, 'tarvo-vae.safetensors: size mismatch'],
    ['ready', createStatus({ mode: 'managed', catalog: pinned, setup: { state: 'ready', runtime: 'cpu', profile: 'base' } }), true, null, true, false, false, 'Set up: cpu, base'],
  ] as const)('%s', (_name, status, shown, unpinned, canSetUp, progress, cancelling, outcome) => {
    const view = setupView(status)
    expect(view.shown).toBe(shown)
    expect(view.unpinned).toBe(unpinned)
    expect(view.canSetUp).toBe(canSetUp)
    expect(view.progress !== null).toBe(progress)
    expect(view.cancelling).toBe(cancelling)
    expect(view.outcome?.text ?? null).toBe(outcome)
  })
})

describe('the add-on as the Create panel shows it', () => {
  const failed = { error: "Addon 'tarvo-create' failed to become healthy within 30s" }
  it.each([
    // installed, status -> kind, error, changing text, poll interval (ms)
    [false, 'not_installed', 'not_installed', null, null, 10_000],
    [false, failed, 'not_installed', failed.error, null, 10_000],
    [true, 'installed', 'stopped', null, null, 10_000],
    [true, 'stopped', 'stopped', null, null, 10_000],
    [true, failed, 'stopped', failed.error, null, 10_000],
    [true, 'starting', 'changing', null, 'Starting…', 1_000],
    [true, 'stopping', 'changing', null, 'Stopping…', 1_000],
    [true, 'running', 'running', null, null, 10_000],
  ] as const)('installed %s, %j', (installed, status, kind, error, changing, poll) => {
    const record = createAddonRecord(status, installed)
    expect(addonView(record)).toEqual({ kind, error, changing })
    expect(createAddonPollInterval(record, false)).toBe(poll)
    expect(createAddonPollInterval(record, true)).toBe(1_000)
  })
})

describe('the connection form', () => {
  it('starts from the saved configuration, offering no origin outside existing mode', () => {
    expect(savedConnection(createStatus())).toEqual({
      mode: 'existing',
      backend_url: 'http://127.0.0.1:8188',
      comfy_directory: '',
      python_executable: '',
    })
    expect(savedConnection(createStatus({ mode: 'managed', backend_url: 'http://127.0.0.1:18010' })).backend_url).toBe('')
    expect(
      savedConnection(createStatus({ mode: 'local', backend_url: 'http://127.0.0.1:18010', comfy_directory: '/c', python_executable: '/p' })),
    ).toEqual({ mode: 'local', backend_url: '', comfy_directory: '/c', python_executable: '/p' })
  })

  it.each([
    [{ mode: 'managed', backend_url: 'http://x:1', comfy_directory: '/c', python_executable: '/p' }, { mode: 'managed' }],
    [{ mode: 'local', backend_url: 'http://x:1', comfy_directory: '/c', python_executable: '/p' }, { mode: 'local', comfy_directory: '/c', python_executable: '/p' }],
    [{ mode: 'local', backend_url: '', comfy_directory: '/c', python_executable: '' }, { mode: 'local', comfy_directory: '/c' }],
    [{ mode: 'existing', backend_url: 'http://x:1', comfy_directory: '/c', python_executable: '' }, { mode: 'existing', backend_url: 'http://x:1' }],
    [{ mode: 'existing', backend_url: '', comfy_directory: '', python_executable: '' }, { mode: 'existing' }],
  ] as const)('sends %j as %j', (draft, request) => {
    expect(connectionRequest(draft)).toEqual(request)
  })
})
