// What one add-on's card shows for its state: the badge, the actions offered, what a start or stop means for the
// next program start, and the texts of an install or update under way.
import { isChanging, isErrorStatus, type AddonInfo, type LadaReadiness } from '../../../api/addons'

// `retry` installs again after an install failed; `repair` is an update offered to an add-on in error.
export type CardAction = 'install' | 'retry' | 'update' | 'repair' | 'start' | 'stop' | 'uninstall' | 'verify'

export interface CardView {
  badge: string
  // The badge's colour: quiet, under way, good or bad.
  tone: 'idle' | 'busy' | 'good' | 'bad'
  // Between two states: a spinner and no actions.
  changing: boolean
  actions: CardAction[]
  // Whether the add-on comes back by itself at the next program start.
  persistence: string | null
  // Where it runs: its loopback address, "Built-in", or nothing (LADA starts with a playback session).
  location: string | null
  health: boolean
  // Why it is not working: the status's error, else what the page's own last install or update was answered. Its
  // first line says what happened; a tool's own output may follow on the lines after it.
  error: string | null
}

export const STARTS_AGAIN = 'Starts again when Hollowmere starts'
export const STAYS_OFF = 'Stays off until you start it'

function badgeOf(addon: AddonInfo): Pick<CardView, 'badge' | 'tone'> {
  const { status } = addon
  if (isErrorStatus(status)) return { badge: 'Error', tone: 'bad' }
  switch (status) {
    case 'starting':
      return { badge: 'Starting…', tone: 'busy' }
    case 'stopping':
      return { badge: 'Stopping…', tone: 'busy' }
    case 'repairing':
      return { badge: 'Working…', tone: 'busy' }
    case 'running':
      return { badge: 'Running', tone: 'good' }
    case 'stopped':
      return { badge: 'Stopped', tone: 'idle' }
    // The two resting states follow the files on disk, which `installed` reads at every listing.
    default:
      return addon.installed ? { badge: 'Installed', tone: 'idle' } : { badge: 'Not installed', tone: 'idle' }
  }
}

// An installed LADA is reinstalled from the pinned release when that release is newer than the deployment, and
// repaired the same way when the deployment no longer fits this computer, no longer runs, or the add-on is in error.
// Otherwise Verify is all it needs.
function ladaReinstall(addon: AddonInfo): CardAction[] {
  if (isErrorStatus(addon.status)) return ['repair']
  switch (addon.readiness?.status) {
    case 'update_available':
      return ['update']
    case 'repair_required':
    case 'runtime_failure':
      return ['repair']
    default:
      return []
  }
}

function actionsOf(addon: AddonInfo, failed: boolean): CardAction[] {
  if (!addon.installed) {
    const install: CardAction = failed ? 'retry' : 'install'
    return addon.id === 'lada' ? [install, 'verify'] : [install]
  }
  if (addon.id === 'lada') return [...ladaReinstall(addon), 'verify', 'uninstall']
  // Only an add-on with its own Python environment has packages to bring up to date; in error the same request
  // is the way to mend it.
  const update: CardAction[] = addon.installation === 'python_venv' ? [isErrorStatus(addon.status) ? 'repair' : 'update'] : []
  if (addon.requires_start) return [addon.status === 'running' ? 'stop' : 'start', ...update, 'uninstall']
  return [...update, 'uninstall']
}

function persistenceOf(addon: AddonInfo): string | null {
  if (!addon.requires_start || !addon.installed) return null
  if (addon.status === 'running') return STARTS_AGAIN
  // After an error the add-on's choice is whatever it was: a sidecar that died while enabled comes back.
  return addon.status === 'installed' || addon.status === 'stopped' ? STAYS_OFF : null
}

// A failed install or update is recorded on the add-on as the server's "Internal error: …" text; the kind of
// error says nothing to the person reading the card, what follows it does.
const INTERNAL_ERROR = 'Internal error: '

function withoutKind(error: string): string {
  return error.startsWith(INTERNAL_ERROR) ? error.slice(INTERNAL_ERROR.length) : error
}

// `failure`: the answer to this page's last install of the add-on when it was refused, which the record need not
// carry (LADA's refusals leave its status as it was).
export function cardView(addon: AddonInfo, failure: string | null = null): CardView {
  const changing = isChanging(addon.status)
  // Once the add-on is installed (from another window, say), an earlier refusal no longer says anything.
  const error = isErrorStatus(addon.status) ? withoutKind(addon.status.error) : addon.installed ? null : failure
  return {
    ...badgeOf(addon),
    changing,
    actions: changing ? [] : actionsOf(addon, error !== null),
    persistence: changing ? null : persistenceOf(addon),
    location: addon.runtime === 'builtin' ? 'Built-in' : addon.port === null ? null : `127.0.0.1:${addon.port}`,
    health: addon.requires_start && addon.status === 'running',
    error,
  }
}

// What the card says while its install or update runs.
export function maintenanceText(action: 'install' | 'retry' | 'update' | 'repair'): string {
  if (action === 'update') return 'Updating…'
  if (action === 'repair') return 'Repairing…'
  return 'Installing…'
}

// How long an install or update has run, as m:ss (minutes are not wrapped into hours: "75:03").
export function elapsedText(milliseconds: number): string {
  const seconds = Math.max(0, Math.floor(milliseconds / 1000))
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`
}

// LADA's readiness in words. The program answers a code; one it may add later is shown as it comes.
const READINESS_WORDS: Record<string, string> = {
  unsupported_platform: 'Not available on this system',
  not_installed: 'Not installed',
  accelerator_unavailable: 'No usable graphics accelerator',
  incompatible_driver: 'Graphics driver not supported',
  downloading: 'Downloading…',
  installing: 'Installing…',
  probing: 'Checking…',
  repair_required: 'Needs repair',
  update_available: 'Update available',
  ready: 'Ready',
  runtime_failure: 'Could not run',
}

export function readinessText(status: string): string {
  return Object.hasOwn(READINESS_WORDS, status) ? READINESS_WORDS[status] : status
}

// What follows the readiness in words: for `ready` the accelerator the probe proved ("cuda", "xpu"), else the
// program's reason; null when there is neither.
export function readinessDetail(readiness: LadaReadiness): string | null {
  const parts = [readiness.status === 'ready' ? readiness.active_backend : null, readiness.reason]
  const shown = parts.filter((part): part is string => typeof part === 'string' && part !== '')
  return shown.length > 0 ? shown.join(' · ') : null
}
