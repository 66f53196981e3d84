// Other devices reaching this library: the network settings, the addresses devices use, the port test, the QR
// pairing payload, the router's port mappings (UPnP), the paired devices and the companion app's package. Views use
// the hooks; the keys, paths and the few rules of reading the answers stay here.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query'
import { ApiError, apiRequest } from './client'
import type { MutationCallbacks } from './queryClient'

export const AUTH_LEVELS = ['none', 'public', 'local_network', 'always'] as const
export type AuthLevel = (typeof AUTH_LEVELS)[number]

// The stored section, defaults filled in. A member another client wrote may hold any JSON type, so the page tests
// each before it uses it.
export interface NetworkSettings {
  local_network_enabled: unknown
  public_network_enabled: unknown
  local_port: unknown
  public_port: unknown
  auth_required_level: unknown
  upnp_enabled: unknown
  allow_settings_local_network: unknown
  [member: string]: unknown
}

export interface NetworkChange {
  local_network_enabled?: boolean
  public_network_enabled?: boolean
  local_port?: number
  public_port?: number
  auth_required_level?: string
  upnp_enabled?: boolean
  allow_settings_local_network?: boolean
}

export interface NetworkState {
  settings: NetworkSettings
  local_ip: string | null
  all_local_ips: string[]
  local_url: string | null
  public_url: string | null
  upnp_status: { external_ip: string | null; gateway_found: boolean } | null
}

export interface NetworkSaved {
  success: boolean
  settings: NetworkSettings
  restart_required: boolean
}

export interface NetworkAddresses {
  local_url: string | null
  server_id: string
  server_port: number
  tailscale_url: string | null
}

export interface PortTest {
  port: number
  available: boolean
  error: string | null
}

// The QR pairing payload, kept as the server wrote it: the QR code carries it whole, in the server's key order.
export interface QrPayload {
  auth: boolean
  cert_fingerprint: null
  fingerprint: null
  local: string | null
  name: string
  nonce: string
  nonce_expires: string | null
  public: null
  tailscale: string | null
  type: string
  version: number
}

export type UpnpProtocol = 'TCP' | 'UDP'

export interface UpnpGateway {
  addr: string
  root_url: string
  control_url: string
}

export interface UpnpDiscovery {
  success: boolean
  gateway_found: boolean
  gateway?: UpnpGateway
  error?: string
}

export interface UpnpMapping {
  description: string
  enabled: boolean
  external_port: number
  internal_client: string
  internal_port: number
  lease_duration: number
  protocol: string
  remote_host: string
}

export interface UpnpMappings {
  success: boolean
  mappings: UpnpMapping[]
  note?: string
}

export interface OpenPortRequest {
  external_port: number
  internal_port?: number
  protocol?: UpnpProtocol
  description?: string
}

export interface OpenedPort {
  success: boolean
  external_port: number
  internal_port: number
  protocol: string
  description: string
}

export interface PairedDevice {
  createdAt: string
  deviceId: string
  displayName: string
  lastSeenAt: string | null
  publicKeyFingerprint: string
  revokedAt: string | null
}

export interface AppUpdateCheck {
  apk_available: boolean
  update_available: boolean
  version: string
}

export const networkKeys = {
  settings: ['network', 'settings'] as const,
  addresses: ['network', 'addresses'] as const,
  qrData: ['network', 'qr-data'] as const,
  mappings: ['network', 'upnp', 'mappings'] as const,
  externalIp: ['network', 'upnp', 'external-ip'] as const,
  devices: ['device-pairing', 'devices'] as const,
  appUpdate: ['app-update', 'check'] as const,
}

// A gateway search waits up to 10 s, and a listing reads one entry per exchange after it.
const UPNP_TIMEOUT_MS = 60_000

export const getNetwork = () => apiRequest<NetworkState>('GET', '/network')
// The JSON body reader refuses a port out of range in its own words, shown as they are.
export const saveNetwork = (change: NetworkChange) =>
  apiRequest<NetworkSaved>('POST', '/network', { body: change, plainTextErrors: true })
export const getAddresses = () => apiRequest<NetworkAddresses>('GET', '/network/addresses')
// The JSON body reader's own words (a port out of range) are shown as they are.
export const testPort = (port: number) =>
  apiRequest<PortTest>('POST', '/network/test-port', { body: { port }, plainTextErrors: true })
export const getQrData = () => apiRequest<QrPayload>('GET', '/network/qr-data')
export const discoverGateway = () =>
  apiRequest<UpnpDiscovery>('POST', '/network/upnp/discover', { timeoutMs: UPNP_TIMEOUT_MS })
export const getExternalIp = () =>
  apiRequest<{ success: boolean; external_ip: string }>('GET', '/network/upnp/external-ip', { timeoutMs: UPNP_TIMEOUT_MS })
export const getMappings = () => apiRequest<UpnpMappings>('GET', '/network/upnp/mappings', { timeoutMs: UPNP_TIMEOUT_MS })
export const openPort = (request: OpenPortRequest) =>
  apiRequest<OpenedPort>('POST', '/network/upnp/open-port', { body: request, timeoutMs: UPNP_TIMEOUT_MS, plainTextErrors: true })
export const closePort = (port: number) =>
  apiRequest<{ success: boolean; external_port: number }>('DELETE', `/network/upnp/close-port/${port}`, {
    timeoutMs: UPNP_TIMEOUT_MS,
    plainTextErrors: true,
  })
export const listDevices = () => apiRequest<{ devices: PairedDevice[] }>('GET', '/device-pairing/devices')
export const revokeDevice = (id: string) =>
  apiRequest<{ success: boolean }>('DELETE', `/device-pairing/devices/${encodeURIComponent(id)}`)
export const checkAppUpdate = () => apiRequest<AppUpdateCheck>('GET', '/app-update/check')

// The text of a failed request. A refusal by the access layer of another server (what stays on that computer) says
// so in its `error`; everything else reads as the client made it (`detail`, else `error`, else the transport's).
export function networkErrorText(error: unknown): string {
  if (error instanceof ApiError && error.status === 403 && error.body && typeof error.body === 'object') {
    const text = (error.body as Record<string, unknown>).error
    if (typeof text === 'string' && text !== '') return text
  }
  return error instanceof Error ? error.message : String(error)
}

// A stored port as the form shows it: a JSON integer in range, else the default.
export function storedPort(value: unknown, fallback: number): number {
  return typeof value === 'number' && Number.isInteger(value) && value >= 0 && value <= 65535 ? value : fallback
}

// What the fingerprint column shows: QR-paired phones have no key, and a key's fingerprint is long.
export const LEGACY_QR_PREFIX = 'legacy-qr:'
export function fingerprintLabel(fingerprint: string): string {
  return fingerprint.startsWith(LEGACY_QR_PREFIX) ? 'QR pairing' : fingerprint.slice(0, 12)
}

// Only TCP mappings can be closed: the close route names no protocol and removes the TCP mapping of the port.
export function canClose(mapping: Pick<UpnpMapping, 'protocol'>): boolean {
  return mapping.protocol.toUpperCase() === 'TCP'
}

export function leaseText(seconds: number): string {
  return seconds === 0 ? 'permanent' : `${seconds} s`
}

// The time left until `expires` (RFC 3339) as m:ss, never below 0:00; null when the time does not read.
export function countdownText(expires: string | null, nowMs: number): string | null {
  if (expires === null) return null
  const end = Date.parse(expires)
  if (Number.isNaN(end)) return null
  const seconds = Math.max(0, Math.ceil((end - nowMs) / 1000))
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`
}

export function useNetwork() {
  return useQuery({ queryKey: networkKeys.settings, queryFn: getNetwork })
}

export function useSaveNetwork({ onSuccess, onError }: MutationCallbacks<NetworkSaved, NetworkChange> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: saveNetwork,
    onSuccess: (answer, change) => {
      void client.invalidateQueries({ queryKey: networkKeys.settings })
      void client.invalidateQueries({ queryKey: networkKeys.addresses })
      onSuccess?.(answer, change)
    },
    onError,
  })
}

export function useAddresses() {
  return useQuery({ queryKey: networkKeys.addresses, queryFn: getAddresses })
}

export function useTestPort({ onSuccess, onError }: MutationCallbacks<PortTest, number> = {}) {
  return useMutation({ mutationFn: testPort, onSuccess, onError })
}

// Each read issues a new nonce, so the code is fetched once and again only on "New code".
export function useQrData() {
  return useQuery({
    queryKey: networkKeys.qrData,
    queryFn: getQrData,
    staleTime: Infinity,
    gcTime: 0,
    refetchOnWindowFocus: false,
    refetchOnReconnect: false,
  })
}

export function useDiscoverGateway({ onSuccess, onError }: MutationCallbacks<UpnpDiscovery> = {}) {
  return useMutation({ mutationFn: discoverGateway, onSuccess, onError })
}

// Every read searches for the gateway again (up to 10 s), so the router's state is read only when asked for.
export function useExternalIp() {
  return useQuery({ queryKey: networkKeys.externalIp, queryFn: getExternalIp, enabled: false, retry: false })
}

export function useMappings() {
  return useQuery({ queryKey: networkKeys.mappings, queryFn: getMappings, enabled: false, retry: false })
}

export function useOpenPort({ onSuccess, onError }: MutationCallbacks<OpenedPort, OpenPortRequest> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: openPort,
    onSuccess: (answer, request) => {
      void client.refetchQueries({ queryKey: networkKeys.mappings })
      onSuccess?.(answer, request)
    },
    onError,
  })
}

export function useClosePort({ onSuccess, onError }: MutationCallbacks<unknown, number> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: closePort,
    onSuccess: (answer, port) => {
      client.setQueryData<UpnpMappings>(
        networkKeys.mappings,
        (list) => list && { ...list, mappings: list.mappings.filter((each) => !(each.external_port === port && canClose(each))) },
      )
      void client.refetchQueries({ queryKey: networkKeys.mappings })
      onSuccess?.(answer, port)
    },
    onError,
  })
}

export function useDevices(pollMs: number | false = false) {
  return useQuery({ queryKey: networkKeys.devices, queryFn: listDevices, refetchInterval: pollMs })
}

export function useRevokeDevice({ onSuccess, onError }: MutationCallbacks<unknown, string> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: revokeDevice,
    onSuccess: (answer, id) => {
      void client.invalidateQueries({ queryKey: networkKeys.devices })
      onSuccess?.(answer, id)
    },
    onError,
  })
}

export function useAppUpdate() {
  return useQuery({ queryKey: networkKeys.appUpdate, queryFn: checkAppUpdate })
}
