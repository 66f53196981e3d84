// The optional add-ons (/api/addons): the list with each one's live state, installing, updating, starting,
// stopping and uninstalling an add-on, verifying the LADA runtime, a running sidecar's own health through the
// add-on proxy, and the Auto Tagger's CUDA check. Views use the hooks; the keys, paths and time-outs stay here.
import { useIsMutating, useMutation, useQuery, useQueryClient } from '@tanstack/react-query'
import { apiRequest } from './client'
import type { MutationCallbacks } from './queryClient'

// The add-ons whose work the library views queue: tagging images, and finding faces and their ages.
export const TAGGER_ADDON_ID = 'auto-tagger'
export const AGE_DETECTOR_ADDON_ID = 'age-detector'

// A verification loads the accelerated runtime and runs a probe on it; the program allows it more than two minutes.
export const ADDON_PROBE_TIMEOUT_MS = 135_000

// The Auto Tagger gives its CUDA check 300 s; the page waits a little longer so it never gives up on a check that
// is still running (a second click would only be told one is under way).
export const RUNTIME_DIAGNOSTIC_TIMEOUT_MS = 310_000

// How often an open Details disclosure asks the sidecar again.
export const ADDON_HEALTH_POLL_MS = 10_000

export type AddonStateName = 'not_installed' | 'installed' | 'starting' | 'stopping' | 'repairing' | 'running' | 'stopped'
// An error is the one state with a text: why the add-on is not running.
export type AddonStatus = AddonStateName | { error: string }

export interface LadaReadiness {
  status: string
  reason: string | null
  configured_backend: string
  active_backend: string | null
  probe_evidence: unknown
}

export interface LadaInstallProgress {
  stage: string
  completed_bytes: number
  total_bytes: number
  package: string | null
}

export interface AddonInfo {
  id: string
  name: string
  description: string
  runtime: 'sidecar' | 'builtin'
  installation: 'python_venv' | 'managed_bundle' | 'builtin'
  port: number | null
  requires_start: boolean
  status: AddonStatus
  installed: boolean
  readiness?: LadaReadiness
  installation_progress?: LadaInstallProgress
  license?: string
  source_url?: string
}

export type AddonAction = 'start' | 'stop' | 'uninstall'

// Installing and updating make environments and run pip, which takes as long as the package index needs: the page
// waits for the answer without a time-out.
export type AddonMaintenance = 'install' | 'update'

export interface AddonMaintenanceRequest {
  kind: AddonMaintenance
  // LADA's licence, accepted in its dialog; no other add-on asks for it, and they are sent no body.
  acceptedLicense?: boolean
}

export const addonKeys = {
  all: ['addons'] as const,
  list: ['addons', 'list'] as const,
  health: (id: string) => ['addons', 'health', id] as const,
  runtimeDiagnostic: (id: string) => ['addons', 'runtime-diagnostic', id] as const,
  one: (id: string) => ['addons', 'one', id] as const,
  // Every action shares it, so the list can tell whether any is under way.
  action: ['addons', 'action'] as const,
}

export const listAddons = () => apiRequest<{ addons: AddonInfo[] }>('GET', '/addons')

// One add-on's record and its state, read afresh.
export const getAddon = (id: string) =>
  apiRequest<{ addon: AddonInfo; status: AddonStatus }>('GET', `/addons/${encodeURIComponent(id)}`)

export const runAddonAction = (id: string, action: AddonAction) =>
  apiRequest<{ addon_id: string; status: string }>('POST', `/addons/${encodeURIComponent(id)}/${action}`)

export const runAddonMaintenance = (id: string, { kind, acceptedLicense }: AddonMaintenanceRequest) =>
  apiRequest<{ addon_id: string; status: string }>('POST', `/addons/${encodeURIComponent(id)}/${kind}`, {
    timeoutMs: null,
    body: acceptedLicense === undefined ? undefined : { accepted_license: acceptedLicense },
  })

// Asks the running LADA installation to stop; it answers at once and the installation ends by itself.
export const cancelLadaInstall = () => apiRequest<{ addon_id: string; status: string }>('POST', '/addons/lada/install/cancel')

export const verifyLada = () =>
  apiRequest<{ readiness: LadaReadiness }>('POST', '/addons/lada/probe', { timeoutMs: ADDON_PROBE_TIMEOUT_MS })

// The sidecar's own answer to GET /health, through the program.
export const addonHealth = (id: string) => apiRequest<unknown>('GET', `/addons/${encodeURIComponent(id)}/api/health`)

// One probe run of the CUDA check (the inventory, the primary probe or the strict stage): its report, when one
// was printed, is under `probe`.
export interface ProbeRun {
  status?: string
  exit_code?: number | null
  error?: string
  probe?: unknown
  highlights?: string
}

// The Auto Tagger's answer to its CUDA check; only the fields the page shows are named.
export interface RuntimeDiagnostic extends ProbeRun {
  status: string
  inventory?: ProbeRun | null
  primary?: ProbeRun | null
  strict_stage?: ProbeRun | null
}

export const runRuntimeDiagnostic = (id: string) =>
  apiRequest<RuntimeDiagnostic>('POST', `/addons/${encodeURIComponent(id)}/api/runtime-diagnostic`, {
    timeoutMs: RUNTIME_DIAGNOSTIC_TIMEOUT_MS,
  })

export function isErrorStatus(status: AddonStatus): status is { error: string } {
  return typeof status === 'object' && status !== null && typeof status.error === 'string'
}

// Starting, stopping and repairing: the add-on is between two states and takes no action meanwhile.
export function isChanging(status: AddonStatus): boolean {
  return status === 'starting' || status === 'stopping' || status === 'repairing'
}

const CHANGING_POLL_MS = 1_000
const SETTLED_POLL_MS = 10_000

// A LADA verification is under way: the start-up one, or a Verify from this window or another.
export function isVerifying(addon: AddonInfo): boolean {
  return addon.readiness?.status === 'probing'
}

// How often the list is read again: every second while a card is changing state, LADA is being verified or an
// action is under way, so the change (and a verification's end) shows as it happens; otherwise every 10 s, so a
// sidecar that ended by itself shows without a reload.
export function addonPollInterval(addons: readonly AddonInfo[] | undefined, actionInFlight: boolean): number {
  const moving = (addons ?? []).some((addon) => isChanging(addon.status) || isVerifying(addon))
  return actionInFlight || moving ? CHANGING_POLL_MS : SETTLED_POLL_MS
}

// The list, read again as addonPollInterval says while it is shown (a hidden window reads nothing).
export function useAddons() {
  const actionInFlight = useIsMutating({ mutationKey: addonKeys.action }) > 0
  return useQuery({
    queryKey: addonKeys.list,
    queryFn: listAddons,
    refetchInterval: (query) => addonPollInterval(query.state.data?.addons, actionInFlight),
  })
}

export function useAddonAction(id: string, { onSuccess, onError }: MutationCallbacks<unknown, AddonAction> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationKey: addonKeys.action,
    mutationFn: (action: AddonAction) => runAddonAction(id, action),
    onSuccess,
    onError,
    // A refused action changes the state too (a start that failed leaves the error on the card).
    onSettled: () => client.invalidateQueries({ queryKey: addonKeys.all }),
  })
}

export function useAddonMaintenance(id: string, { onSuccess, onError }: MutationCallbacks<unknown, AddonMaintenanceRequest> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationKey: addonKeys.action,
    mutationFn: (request: AddonMaintenanceRequest) => runAddonMaintenance(id, request),
    onSuccess,
    onError,
    // A failed install leaves its error on the record, and an update may have restarted the sidecar.
    onSettled: () => client.invalidateQueries({ queryKey: addonKeys.all }),
  })
}

export function useCancelLadaInstall({ onError }: MutationCallbacks<unknown> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: cancelLadaInstall,
    onError,
    onSettled: () => client.invalidateQueries({ queryKey: addonKeys.list }),
  })
}

export function useVerifyLada({ onSuccess, onError }: MutationCallbacks<LadaReadiness> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationKey: addonKeys.action,
    mutationFn: verifyLada,
    onSuccess: ({ readiness }) => onSuccess?.(readiness, undefined),
    onError,
    onSettled: () => client.invalidateQueries({ queryKey: addonKeys.list }),
  })
}

// Whether the add-on runs now, read again as a settled list is (a sidecar may end by itself); false until known,
// and when the program does not know the add-on. Views that queue an add-on's work offer it only while this holds.
export function useAddonRunning(id: string): boolean {
  const query = useQuery({
    queryKey: addonKeys.one(id),
    queryFn: () => getAddon(id),
    refetchInterval: SETTLED_POLL_MS,
  })
  return query.data?.status === 'running'
}

// Read when the card's Details disclosure opens and every 10 s while it stays open, and not retried: a refusal (a
// sidecar that stopped answering) is itself the answer to show.
export function useAddonHealth(id: string, enabled: boolean) {
  return useQuery({
    queryKey: addonKeys.health(id),
    queryFn: () => addonHealth(id),
    enabled,
    retry: false,
    staleTime: 0,
    refetchInterval: enabled ? ADDON_HEALTH_POLL_MS : false,
  })
}

// The CUDA check; its outcome changes what the sidecar reports, so its health is read again afterwards.
export function useRuntimeDiagnostic(id: string) {
  const client = useQueryClient()
  return useMutation({
    mutationKey: addonKeys.runtimeDiagnostic(id),
    mutationFn: () => runRuntimeDiagnostic(id),
    onSettled: () => client.invalidateQueries({ queryKey: addonKeys.health(id) }),
  })
}
