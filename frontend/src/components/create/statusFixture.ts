// Test-only: controller status objects as the Create panel's tests need them.
import type { AddonStatus } from '../../api/addons'
import type { BackendReadiness, CreateAddonRecord, CreateStatus, SetupStatus } from '../../api/create'

export const IDLE_SETUP: SetupStatus = {
  state: 'idle',
  phase: '',
  progress: 0,
  bytes_done: 0,
  bytes_total: 0,
  files_done: 0,
  files_total: 0,
  error: null,
  runtime: null,
  profile: null,
}

export const READY: BackendReadiness = {
  running: true,
  ready: true,
  owned: false,
  error: null,
  missing_nodes: [],
  missing_models: [],
  controllable: false,
  state: 'running',
}

export const MISSING = 'The backend is missing required workflow nodes or models.'

// A controller status: existing mode with a ready backend, changed as the case says.
export function createStatus(change: { backend?: Partial<BackendReadiness>; setup?: Partial<SetupStatus> } & Partial<Omit<CreateStatus, 'backend' | 'setup'>> = {}): CreateStatus {
  const { backend, setup, ...rest } = change
  return {
    mode: 'existing',
    backend_url: 'http://127.0.0.1:8188',
    backend: { ...READY, ...backend },
    setup: { ...IDLE_SETUP, ...setup },
    catalog: { pinned: false, profiles: {}, models: [] },
    disk: { path: '/state', free_bytes: 1, total_bytes: 2 },
    default_runtime: 'cuda',
    supported_runtimes: ['cuda', 'cpu', 'mps'],
    default_profile: 'workflow',
    session_ttl_seconds: 86_400,
    ...rest,
  }
}


// GET /api/addons/tarvo-create: the add-on's record and its status.
export function createAddonRecord(status: AddonStatus, installed = true): CreateAddonRecord {
  return {
    addon: {
      id: 'tarvo-create',
      name: 'Tarvo Create',
      description: 'Image generation with ComfyUI',
      runtime: 'sidecar',
      installation: 'python_venv',
      port: 18009,
      requires_start: true,
      status,
      installed,
    },
    status,
  }
}
