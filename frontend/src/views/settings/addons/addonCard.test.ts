import { describe, expect, it } from 'vitest'
import { addonPollInterval, type AddonInfo, type AddonStatus, type LadaReadiness } from '../../../api/addons'
import { cardView, elapsedText, maintenanceText, readinessDetail, readinessText, STARTS_AGAIN, STAYS_OFF } from './addonCard'

function addon(id: string, status: AddonStatus, installed: boolean, requiresStart: boolean): AddonInfo {
  const builtin = id === 'curation-game' || id === 'wd14-sidecar'
  return {
    id,
    name: id,
    description: '',
    runtime: builtin ? 'builtin' : 'sidecar',
    installation: builtin ? 'builtin' : id === 'lada' ? 'managed_bundle' : 'python_venv',
    port: requiresStart ? 18006 : null,
    requires_start: requiresStart,
    status,
    installed,
  }
}

const EXITED = { error: "Addon 'cast' exited (signal: 9 (SIGKILL)). Start the add-on again." }
const INSTALL_FAILED = {
  error: "Internal error: Failed to install addon 'whisper-subtitles': pip install failed: ERROR: No matching distribution found for faster-whisper==1.2.1",
}

describe('an add-on card', () => {
  it.each([
    // status, installed, requires_start, id -> badge, actions, what the next program start does
    ['not_installed', false, true, 'cast', 'Not installed', ['install'], null],
    ['installed', true, true, 'cast', 'Installed', ['start', 'update', 'uninstall'], STAYS_OFF],
    ['running', true, true, 'cast', 'Running', ['stop', 'update', 'uninstall'], STARTS_AGAIN],
    ['stopped', true, true, 'cast', 'Stopped', ['start', 'update', 'uninstall'], STAYS_OFF],
    // In error, the update is offered as the repair.
    [EXITED, true, true, 'cast', 'Error', ['start', 'repair', 'uninstall'], null],
    // An install that failed leaves the add-on not installed, with its error and another try.
    [INSTALL_FAILED, false, true, 'whisper-subtitles', 'Error', ['retry'], null],
    ['starting', true, true, 'cast', 'Starting…', [], null],
    ['stopping', true, true, 'cast', 'Stopping…', [], null],
    ['repairing', true, true, 'cast', 'Working…', [], null],
    ['repairing', false, true, 'cast', 'Working…', [], null],
    ['repairing', true, false, 'wd14-sidecar', 'Working…', [], null],
    // The resting badge follows the files on disk. A built-in add-on has no packages to update.
    ['not_installed', true, false, 'wd14-sidecar', 'Installed', ['uninstall'], null],
    ['installed', true, false, 'curation-game', 'Installed', ['uninstall'], null],
    ['installed', false, true, 'cast', 'Not installed', ['install'], null],
    ['not_installed', false, false, 'curation-game', 'Not installed', ['install'], null],
    // LADA's bundle is installed and verified, not updated.
    ['not_installed', false, false, 'lada', 'Not installed', ['install', 'verify'], null],
    ['installed', true, false, 'lada', 'Installed', ['verify', 'uninstall'], null],
    // A deployment that appeared after the program started: its record still says so, the files say installed.
    ['not_installed', true, false, 'lada', 'Installed', ['verify', 'uninstall'], null],
    ['repairing', true, false, 'lada', 'Working…', [], null],
  ] as const)('%j, installed %s, requires start %s (%s): %s %j', (status, installed, requiresStart, id, badge, actions, persistence) => {
    const view = cardView(addon(id, status, installed, requiresStart))
    expect(view.badge).toBe(badge)
    expect(view.actions).toEqual(actions)
    expect(view.persistence).toBe(persistence)
    expect(view.changing).toBe(badge.endsWith('…'))
  })

  // What LADA offers by its status and readiness: Update for a newer pinned release, Repair for a deployment that no
  // longer fits or runs or an add-on in error, Try again after a first install failed, nothing while it works.
  it.each([
    // status, installed, readiness -> actions
    ['not_installed', false, 'not_installed', ['install', 'verify']],
    ['not_installed', false, null, ['install', 'verify']],
    [{ error: 'LADA installation was cancelled' }, false, 'runtime_failure', ['retry', 'verify']],
    [{ error: "This build carries no trusted LADA release; LADA cannot be installed" }, false, null, ['retry', 'verify']],
    ['installed', true, null, ['verify', 'uninstall']],
    ['installed', true, 'ready', ['verify', 'uninstall']],
    ['installed', true, 'probing', ['verify', 'uninstall']],
    ['installed', true, 'accelerator_unavailable', ['verify', 'uninstall']],
    ['installed', true, 'incompatible_driver', ['verify', 'uninstall']],
    ['installed', true, 'unsupported_platform', ['verify', 'uninstall']],
    ['installed', true, 'update_available', ['update', 'verify', 'uninstall']],
    ['installed', true, 'repair_required', ['repair', 'verify', 'uninstall']],
    ['installed', true, 'runtime_failure', ['repair', 'verify', 'uninstall']],
    // In error the record's readiness does not matter: the reinstall is the mend.
    [{ error: 'The LADA runtime exited' }, true, 'ready', ['repair', 'verify', 'uninstall']],
    [{ error: 'The LADA runtime exited' }, true, 'update_available', ['repair', 'verify', 'uninstall']],
    [{ error: 'The LADA runtime exited' }, true, null, ['repair', 'verify', 'uninstall']],
    // An install, update or repair under way: its progress and Cancel, no action.
    ['repairing', true, 'downloading', []],
    ['repairing', false, 'downloading', []],
    ['repairing', true, 'installing', []],
    ['repairing', true, 'probing', []],
  ] as const)('LADA %j, installed %s, readiness %s: %j', (status, installed, readinessStatus, actions) => {
    const lada: AddonInfo = { ...addon('lada', status, installed, false), ...(readinessStatus && { readiness: readiness(readinessStatus) }) }
    expect(cardView(lada).actions).toEqual(actions)
  })

  it.each([
    ['cast', true, '127.0.0.1:18006'],
    ['wd14-sidecar', false, 'Built-in'],
    ['lada', false, null],
  ] as const)('%s runs at %s', (id, requiresStart, location) => {
    expect(cardView(addon(id, 'installed', true, requiresStart)).location).toBe(location)
  })

  it("shows the status's error, else a refused install of this page while the add-on is not installed", () => {
    const refused = "Failed to install addon 'lada': This build carries no trusted LADA release; LADA cannot be installed"
    expect(cardView(addon('lada', 'not_installed', false, false), refused)).toMatchObject({ error: refused, actions: ['retry', 'verify'] })
    expect(cardView(addon('lada', 'not_installed', false, false))).toMatchObject({ error: null, actions: ['install', 'verify'] })
    expect(cardView(addon('cast', EXITED, false, true), refused).error).toBe(EXITED.error)
    // Installed since (from another window): the old refusal is past.
    expect(cardView(addon('cast', 'installed', true, true), refused)).toMatchObject({ error: null, actions: ['start', 'update', 'uninstall'] })
  })

  it('offers Health only on a running sidecar', () => {
    expect(cardView(addon('cast', 'running', true, true)).health).toBe(true)
    expect(cardView(addon('cast', 'installed', true, true)).health).toBe(false)
    expect(cardView(addon('cast', EXITED, true, true)).health).toBe(false)
  })
})

describe('an install or update under way', () => {
  it.each([
    [0, '0:00'],
    [999, '0:00'],
    [1_000, '0:01'],
    [59_999, '0:59'],
    [60_000, '1:00'],
    [605_000, '10:05'],
    // Past an hour the minutes go on counting.
    [3_725_000, '62:05'],
    // A clock set back while it runs shows no negative time.
    [-5_000, '0:00'],
  ])('%d ms reads %s', (milliseconds, text) => {
    expect(elapsedText(milliseconds)).toBe(text)
  })

  it.each([
    ['install', 'Installing…'],
    ['retry', 'Installing…'],
    ['update', 'Updating…'],
    ['repair', 'Repairing…'],
  ] as const)('%s says %s', (action, text) => {
    expect(maintenanceText(action)).toBe(text)
  })
})

function readiness(status: string, reason: string | null = null, activeBackend: string | null = null): LadaReadiness {
  return { status, reason, configured_backend: 'auto', active_backend: activeBackend, probe_evidence: null }
}

describe('the list poll', () => {
  const list = (...statuses: AddonStatus[]) => statuses.map((status, index) => addon(`a${index}`, status, true, true))
  const lada = (status: string) => [addon('cast', 'installed', true, true), { ...addon('lada', 'installed', true, false), readiness: readiness(status) }]

  it.each([
    ['nothing read yet', undefined, false, 10_000],
    ['every card at rest', list('installed', 'running', 'not_installed', EXITED, 'stopped'), false, 10_000],
    ['an action under way', list('installed', 'running'), true, 1_000],
    ['a card starting', list('installed', 'starting'), false, 1_000],
    ['a card stopping', list('stopping'), false, 1_000],
    ['a card repairing', list('running', 'repairing'), false, 1_000],
    // The start-up verification, or a Verify from another window: its end shows without a reload.
    ['LADA being verified', lada('probing'), false, 1_000],
    ['LADA verified', lada('ready'), false, 10_000],
    ['LADA not ready', lada('runtime_failure'), false, 10_000],
  ] as const)('%s: every %d ms', (_, addons, actionInFlight, interval) => {
    expect(addonPollInterval(addons, actionInFlight)).toBe(interval)
  })
})

describe("LADA's readiness", () => {
  it.each([
    ['unsupported_platform', 'Not available on this system'],
    ['not_installed', 'Not installed'],
    ['accelerator_unavailable', 'No usable graphics accelerator'],
    ['incompatible_driver', 'Graphics driver not supported'],
    ['downloading', 'Downloading…'],
    ['installing', 'Installing…'],
    ['probing', 'Checking…'],
    ['repair_required', 'Needs repair'],
    ['update_available', 'Update available'],
    ['ready', 'Ready'],
    ['runtime_failure', 'Could not run'],
    // A code this page does not know yet is shown as it came, and no inherited name passes for one.
    ['some_new_state', 'some_new_state'],
    ['constructor', 'constructor'],
  ])('%s reads %s', (status, text) => {
    expect(readinessText(status)).toBe(text)
  })
})

describe("what follows LADA's readiness", () => {
  it.each([
    // Ready names the accelerator the probe proved.
    [readiness('ready', null, 'cuda'), 'cuda'],
    [readiness('ready', null, 'xpu'), 'xpu'],
    // Every other status gives its reason.
    [readiness('probing', 'Verifying the selected accelerator with the LADA models'), 'Verifying the selected accelerator with the LADA models'],
    [readiness('runtime_failure', 'CUDA context lost'), 'CUDA context lost'],
    // While an installation runs, the stage's reason.
    [readiness('downloading', 'Downloading and verifying LADA packages'), 'Downloading and verifying LADA packages'],
    [readiness('not_installed', 'Install the LADA add-on to enable video restoration'), 'Install the LADA add-on to enable video restoration'],
    // A backend on a record that is not ready proves nothing and is not shown.
    [readiness('runtime_failure', 'CUDA context lost', 'cuda'), 'CUDA context lost'],
    [readiness('ready'), null],
    [readiness('repair_required', ''), null],
  ])('%j: %j', (record, detail) => {
    expect(readinessDetail(record)).toBe(detail)
  })
})
