// What the Create panel shows for the add-on's record and for its controller's status: the add-on's state with
// the one action it takes, the backend's badge and readiness, the backend controls, and the managed set-up.
import { isChanging, isErrorStatus } from '../../api/addons'
import type { BackendAction, ConnectionConfig, ConnectionMode, CreateAddonRecord, CreateStatus, SetupStatus } from '../../api/create'

export const NOT_INSTALLED = 'Tarvo Create is not installed'
export const URL_ONLY_NOTE = 'This URL-only backend is controlled by its host application.'
export const UNPINNED =
  'This build carries no pinned ComfyUI release. Connect to an existing ComfyUI or register a local installation.'

export type Tone = 'idle' | 'busy' | 'good' | 'bad'

export interface AddonView {
  // not_installed: the text and a link to Settings › Add-ons; stopped: Start (or, from another computer, the
  // refusal instead); changing: the add-on starts or stops; running: the controller's panel.
  kind: 'not_installed' | 'stopped' | 'changing' | 'running'
  // The add-on's error status, whole.
  error: string | null
  // While changing: what it is doing.
  changing: string | null
}

const CHANGING_TEXT: Record<string, string> = {
  starting: 'Starting…',
  stopping: 'Stopping…',
  repairing: 'Working…',
}

export function addonView({ addon, status }: CreateAddonRecord): AddonView {
  const error = isErrorStatus(status) ? status.error : null
  if (!addon.installed) return { kind: 'not_installed', error, changing: null }
  if (isChanging(status)) return { kind: 'changing', error: null, changing: CHANGING_TEXT[status as string] }
  if (status === 'running') return { kind: 'running', error: null, changing: null }
  return { kind: 'stopped', error, changing: null }
}

export interface BackendView {
  badge: 'Running' | 'Starting…' | 'Stopped'
  tone: Tone
  ready: boolean
  // Why it is not ready, as the controller says.
  error: string | null
  missingNodes: string[]
  missingModels: string[]
  controls: BackendAction[]
  // For a backend the controller does not start or stop.
  note: string | null
}

export function backendView({ backend }: CreateStatus): BackendView {
  const badge =
    backend.state === 'running'
      ? ({ badge: 'Running', tone: 'good' } as const)
      : backend.state === 'starting'
        ? ({ badge: 'Starting…', tone: 'busy' } as const)
        : ({ badge: 'Stopped', tone: 'idle' } as const)
  return {
    ...badge,
    ready: backend.ready,
    error: backend.ready ? null : backend.error,
    missingNodes: backend.ready ? [] : (backend.missing_nodes ?? []),
    missingModels: backend.ready ? [] : (backend.missing_models ?? []),
    // Its own process, starting or running, can be stopped or restarted; otherwise it can be started (a foreign
    // program on the port is the controller's to refuse).
    controls: backend.controllable ? (backend.owned ? ['stop', 'restart'] : ['start']) : [],
    note: backend.controllable ? null : URL_ONLY_NOTE,
  }
}

export interface SetupView {
  // Only in managed mode: the other modes install nothing.
  shown: boolean
  // The build cannot set anything up: ruling text, and no Set up.
  unpinned: string | null
  canSetUp: boolean
  // While the set-up installs or cancels.
  progress: SetupStatus | null
  cancelling: boolean
  // What the last set-up came to.
  outcome: { tone: Tone; text: string } | null
}

function outcomeOf(setup: SetupStatus): SetupView['outcome'] {
  switch (setup.state) {
    case 'error':
      return { tone: 'bad', text: setup.error ?? 'The set-up failed.' }
    case 'cancelled':
      return { tone: 'idle', text: 'Set-up cancelled.' }
    case 'ready':
      return { tone: 'good', text: `Set up: ${[setup.runtime, setup.profile].filter(Boolean).join(', ')}` }
    default:
      return null
  }
}

export function setupView({ mode, setup, catalog }: CreateStatus): SetupView {
  const busy = setup.state === 'installing' || setup.state === 'cancelling'
  const unpinned = catalog.pinned ? null : UNPINNED
  return {
    shown: mode === 'managed',
    unpinned,
    canSetUp: mode === 'managed' && unpinned === null && !busy,
    progress: busy ? setup : null,
    cancelling: setup.state === 'cancelling',
    outcome: outcomeOf(setup),
  }
}

// The connection form's fields, as strings the user edits.
export interface ConnectionDraft {
  mode: ConnectionMode
  backend_url: string
  comfy_directory: string
  python_executable: string
}

// The form as the saved configuration fills it. In the other modes the backend URL is the controller's own
// address, which is no origin to offer for an existing backend.
export function savedConnection(status: CreateStatus): ConnectionDraft {
  return {
    mode: status.mode,
    backend_url: status.mode === 'existing' ? status.backend_url : '',
    comfy_directory: status.comfy_directory ?? '',
    python_executable: status.python_executable ?? '',
  }
}

// The request Save sends: the chosen mode with its own fields, an empty field left out (the controller says what
// is missing).
export function connectionRequest(draft: ConnectionDraft): ConnectionConfig {
  const fields: (keyof Omit<ConnectionDraft, 'mode'>)[] =
    draft.mode === 'existing' ? ['backend_url'] : draft.mode === 'local' ? ['comfy_directory', 'python_executable'] : []
  const request: ConnectionConfig = { mode: draft.mode }
  for (const field of fields) if (draft[field] !== '') request[field] = draft[field]
  return request
}
