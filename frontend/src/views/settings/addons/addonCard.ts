// What one add-on's card shows for its state: the badge, the actions offered, and what a start or stop means for
// the next program start.
import { isChanging, isErrorStatus, type AddonInfo } from '../../../api/addons'

export type CardAction = 'start' | 'stop' | 'uninstall' | 'verify'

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

function actionsOf(addon: AddonInfo): CardAction[] {
  if (addon.id === 'lada') return addon.installed ? ['verify', 'uninstall'] : ['verify']
  if (!addon.installed) return []
  if (addon.requires_start) return addon.status === 'running' ? ['stop', 'uninstall'] : ['start', 'uninstall']
  return addon.runtime === 'builtin' ? ['uninstall'] : []
}

function persistenceOf(addon: AddonInfo): string | null {
  if (!addon.requires_start || !addon.installed) return null
  if (addon.status === 'running') return STARTS_AGAIN
  // After an error the add-on's choice is whatever it was: a sidecar that died while enabled comes back.
  return addon.status === 'installed' || addon.status === 'stopped' ? STAYS_OFF : null
}

export function cardView(addon: AddonInfo): CardView {
  const changing = isChanging(addon.status)
  return {
    ...badgeOf(addon),
    changing,
    actions: changing ? [] : actionsOf(addon),
    persistence: changing ? null : persistenceOf(addon),
    location: addon.runtime === 'builtin' ? 'Built-in' : addon.port === null ? null : `127.0.0.1:${addon.port}`,
    health: addon.requires_start && addon.status === 'running',
  }
}
