// Image generation (the `tarvo-create` add-on): the add-on's own record and its start, then, once it runs, its
// controller's management requests through the add-on proxy (/api/addons/tarvo-create/api/create/…): the status
// object, the backend connection, the managed set-up and the backend's start, stop and restart. The Create panel
// uses the hooks; the keys, paths and polling rules stay here.
import { useIsMutating, useMutation, useQuery, useQueryClient } from '@tanstack/react-query'
import { addonKeys, isChanging, runAddonAction, type AddonInfo, type AddonStatus } from './addons'
import { apiRequest } from './client'
import type { MutationCallbacks } from './queryClient'

export const CREATE_ADDON_ID = 'tarvo-create'
const CONTROLLER = `/addons/${CREATE_ADDON_ID}/api/create`

export type ConnectionMode = 'managed' | 'local' | 'existing'
export type BackendState = 'running' | 'starting' | 'stopped'
export type SetupState = 'idle' | 'installing' | 'cancelling' | 'cancelled' | 'error' | 'ready'
export type BackendAction = 'start' | 'stop' | 'restart'

export const CONNECTION_MODES: readonly ConnectionMode[] = ['managed', 'local', 'existing']
export const SETUP_PROFILES = ['base', 'workflow', 'all'] as const

// The controller's readiness of its backend.
export interface BackendReadiness {
  running: boolean
  ready: boolean
  owned: boolean
  error: string | null
  missing_nodes: string[]
  missing_models: string[]
  controllable: boolean
  state: BackendState
}

// The managed set-up as the installer reports it.
export interface SetupStatus {
  state: SetupState
  phase: string
  progress: number
  bytes_done: number
  bytes_total: number
  files_done: number
  files_total: number
  error: string | null
  runtime: string | null
  profile: string | null
}

export interface CatalogProfile {
  files: number
  bytes: number
  pinned: boolean
}

export interface SetupCatalog {
  // The backend release and every archive carry pins: without them nothing can be set up.
  pinned: boolean
  profiles: Record<string, CatalogProfile>
  models: { folder: string; filename: string; size: number; profiles: string[]; pinned: boolean }[]
}

export interface SetupDisk {
  path: string
  free_bytes: number
  total_bytes: number
}

export interface CreateStatus {
  mode: ConnectionMode
  backend_url: string
  // Local mode only.
  comfy_directory?: string
  python_executable?: string
  backend: BackendReadiness
  setup: SetupStatus
  catalog: SetupCatalog
  disk: SetupDisk
  default_runtime: string
  supported_runtimes: string[]
  default_profile: string
  session_ttl_seconds: number
}

export interface ConnectionConfig {
  mode: ConnectionMode
  backend_url?: string
  comfy_directory?: string
  python_executable?: string
}

// The host tokens go out with this one request and are kept nowhere by the page.
export interface SetupRequest {
  runtime: string
  profile: string
  hf_token?: string
  civitai_api_key?: string
  model_root?: string
}

export interface CreateAddonRecord {
  addon: AddonInfo
  status: AddonStatus
}

export const createKeys = {
  // Below the add-ons' key, so whatever refreshes the add-ons (an action of Settings › Add-ons) refreshes it too.
  addon: [...addonKeys.all, 'record', CREATE_ADDON_ID] as const,
  status: ['create', 'status'] as const,
  // Every controller action shares it, so the status can be read faster while one is under way.
  action: ['create', 'action'] as const,
}

export const getCreateAddon = () => apiRequest<CreateAddonRecord>('GET', `/addons/${CREATE_ADDON_ID}`)
export const getCreateStatus = () => apiRequest<CreateStatus>('GET', `${CONTROLLER}/status`)
export const saveConnection = (config: ConnectionConfig) =>
  apiRequest<CreateStatus>('POST', `${CONTROLLER}/config`, { body: config })
export const startSetup = (request: SetupRequest) => apiRequest<SetupStatus>('POST', `${CONTROLLER}/setup`, { body: request })
export const cancelSetup = () => apiRequest<SetupStatus>('POST', `${CONTROLLER}/cancel-setup`)
export const runBackendAction = (action: BackendAction) => apiRequest<CreateStatus>('POST', `${CONTROLLER}/backend/${action}`)

const BUSY_POLL_MS = 1_000
const SETTLED_POLL_MS = 10_000

// The add-on's record: every second while it starts or stops or an action on it is under way, else every 10 s.
export function createAddonPollInterval(record: CreateAddonRecord | undefined, actionInFlight: boolean): number {
  return actionInFlight || (record !== undefined && isChanging(record.status)) ? BUSY_POLL_MS : SETTLED_POLL_MS
}

// The controller's status: every second while the set-up installs or cancels, the backend starts or an action is
// under way, so progress shows as it happens; otherwise every 10 s.
export function createStatusPollInterval(status: CreateStatus | undefined, actionInFlight: boolean): number {
  if (actionInFlight) return BUSY_POLL_MS
  if (status === undefined) return SETTLED_POLL_MS
  const setupBusy = status.setup?.state === 'installing' || status.setup?.state === 'cancelling'
  return setupBusy || status.backend?.state === 'starting' ? BUSY_POLL_MS : SETTLED_POLL_MS
}

function useCreateActionInFlight(): boolean {
  const addonAction = useIsMutating({ mutationKey: addonKeys.action }) > 0
  const controllerAction = useIsMutating({ mutationKey: createKeys.action }) > 0
  return addonAction || controllerAction
}

// Read only while a panel that shows it is mounted: a closed panel asks nothing.
export function useCreateAddon() {
  const actionInFlight = useCreateActionInFlight()
  return useQuery({
    queryKey: createKeys.addon,
    queryFn: getCreateAddon,
    refetchInterval: (query) => createAddonPollInterval(query.state.data, actionInFlight),
  })
}

export function useCreateStatus(enabled: boolean) {
  const actionInFlight = useCreateActionInFlight()
  return useQuery({
    queryKey: createKeys.status,
    queryFn: getCreateStatus,
    enabled,
    refetchInterval: (query) => createStatusPollInterval(query.state.data, actionInFlight),
  })
}

export function useStartCreateAddon({ onSuccess, onError }: MutationCallbacks<unknown> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationKey: addonKeys.action,
    mutationFn: () => runAddonAction(CREATE_ADDON_ID, 'start'),
    onSuccess,
    onError,
    onSettled: async () => {
      await client.invalidateQueries({ queryKey: addonKeys.all })
      await client.invalidateQueries({ queryKey: createKeys.status })
    },
  })
}

// The answers that are a whole status object replace the cached one.
function useStatusAction<TVariables>(
  run: (variables: TVariables) => Promise<CreateStatus>,
  { onSuccess, onError }: MutationCallbacks<CreateStatus, TVariables>,
) {
  const client = useQueryClient()
  return useMutation({
    mutationKey: createKeys.action,
    mutationFn: run,
    onSuccess: (status, variables) => {
      client.setQueryData(createKeys.status, status)
      onSuccess?.(status, variables)
    },
    onError,
    onSettled: () => client.invalidateQueries({ queryKey: createKeys.status }),
  })
}

export function useSaveConnection(callbacks: MutationCallbacks<CreateStatus, ConnectionConfig> = {}) {
  return useStatusAction(saveConnection, callbacks)
}

export function useBackendAction(callbacks: MutationCallbacks<CreateStatus, BackendAction> = {}) {
  return useStatusAction(runBackendAction, callbacks)
}

// Set-up answers are the installer's status alone: it takes the place of the status object's `setup`.
function useSetupAction<TVariables>(
  run: (variables: TVariables) => Promise<SetupStatus>,
  { onSuccess, onError }: MutationCallbacks<SetupStatus, TVariables>,
  gcTime?: number,
) {
  const client = useQueryClient()
  return useMutation({
    mutationKey: createKeys.action,
    mutationFn: run,
    gcTime,
    onSuccess: (setup, variables) => {
      client.setQueryData<CreateStatus>(createKeys.status, (status) => status && { ...status, setup })
      onSuccess?.(setup, variables)
    },
    onError,
    onSettled: () => client.invalidateQueries({ queryKey: createKeys.status }),
  })
}

// The request holds the host tokens: the finished mutation is dropped from the cache at once (the panel resets it
// when it settles), so they stay in no cache of the page.
export function useStartSetup(callbacks: MutationCallbacks<SetupStatus, SetupRequest> = {}) {
  return useSetupAction(startSetup, callbacks, 0)
}

export function useCancelSetup(callbacks: MutationCallbacks<SetupStatus> = {}) {
  return useSetupAction(() => cancelSetup(), callbacks)
}

// ---- studio sessions ----------------------------------------------------------------------------------------

export type StudioJobStatus = 'queued' | 'running' | 'completed' | 'error' | 'cancelled'

export interface StudioJob {
  id: string
  status: StudioJobStatus
  error?: string | null
}

export interface StudioOutput {
  id: string
  prompt_id: string
  filename: string
  final: boolean
  media_type: string
  // The program's fetch route of the output ("/api/create/output/{session}/{output}").
  url: string
}

export interface StudioSession {
  id: string
  studio_path: string
  expires_at: number
  workspace: boolean
  jobs: StudioJob[]
  outputs: StudioOutput[]
}

export interface StudioCancelAnswer {
  cancelled: string[]
  errors: string[]
  session: StudioSession
}

export const studioKeys = {
  session: (id: string | null) => ['create', 'studio', id] as const,
}

// A workspace session is shared by the devices of one backend, so the window and a browser continue one studio.
export const openStudioSession = (workspace: boolean) =>
  apiRequest<StudioSession>('POST', `${CONTROLLER}/sessions`, { body: workspace ? { workspace: true } : {} })
export const getStudioSession = (id: string) =>
  apiRequest<StudioSession>('GET', `${CONTROLLER}/sessions/${encodeURIComponent(id)}`)
export const cancelStudioSession = (id: string) =>
  apiRequest<StudioCancelAnswer>('POST', `${CONTROLLER}/sessions/${encodeURIComponent(id)}/cancel`)

// ---- saving outputs into the library, and a gallery picture's workflow ------------------------------------

// One output of a studio session stored in a watched image folder: "imported" when it was stored now,
// "existing" when the same picture was already in that folder.
export interface CreateImportRequest {
  session_id: string
  output_id: string
  library_id: string
  directory_id: number
}

export interface CreateImportAnswer {
  library_id: string
  directory_id: number
  image_id: number
  sha256: string
  filename: string
  status: 'imported' | 'existing'
}

// The library's Created Images folder, made and registered when it is missing.
export interface OutputDirectoryAnswer {
  directory_id: number
  library_id: string
  name: string
  path: string
}

// A gallery picture by the ids the gallery knows, with the content hash it showed.
export interface GalleryImageAddress {
  library_id: string
  directory_id: number
  image_id: number
  file_hash?: string
}

export interface GalleryWorkflow {
  available: boolean
  workflow?: Record<string, unknown> | null
}

export const importOutput = (request: CreateImportRequest) =>
  apiRequest<CreateImportAnswer>('POST', '/create/import', { body: request })

// Without a library the primary one is meant.
export const ensureOutputDirectory = (libraryId: string | null = null) =>
  apiRequest<OutputDirectoryAnswer>('POST', '/create/output-directory', { body: libraryId === null ? {} : { library_id: libraryId } })

export function galleryWorkflowPath(address: GalleryImageAddress, summary: boolean): string {
  const query = new URLSearchParams({
    library_id: address.library_id,
    directory_id: String(address.directory_id),
    image_id: String(address.image_id),
  })
  if (address.file_hash !== undefined) query.set('file_hash', address.file_hash)
  if (summary) query.set('summary', 'true')
  return `/create/workflow?${query.toString()}`
}

export const getGalleryWorkflow = (address: GalleryImageAddress, summary: boolean) =>
  apiRequest<GalleryWorkflow>('GET', galleryWorkflowPath(address, summary))

export const galleryWorkflowKeys = {
  summary: (address: GalleryImageAddress) =>
    ['create', 'workflow-summary', address.library_id, address.directory_id, address.image_id, address.file_hash ?? null] as const,
}
