// Online image boards: the sources the user registered, their accounts, probing them, browsing their posts and
// the program's asset URL through which a post's pictures and videos show. No route here sends events, so every
// view reloads what it shows after its own actions (the hooks invalidate their keys). Failures read as the server's
// `detail`, else its `error`, else "The request failed".
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query'
import { ApiError, apiUrl, authorizationHeader, DEFAULT_TIMEOUT_MS, errorText } from './client'
import type { MutationCallbacks } from './queryClient'

export const REQUEST_FAILED = 'The request failed'

export type ProviderFamily = 'tarvobooru' | 'danbooru'

export const PROVIDER_FAMILIES: readonly { value: ProviderFamily; label: string }[] = [
  { value: 'tarvobooru', label: 'TarvoBooru' },
  { value: 'danbooru', label: 'Danbooru' },
]

export const POLICY_PROFILES: readonly { value: string; label: string }[] = [
  { value: 'unrestricted', label: 'Everything' },
  { value: 'safe', label: 'Safe only' },
  { value: 'adult-hidden', label: 'Hide adult content' },
]

// The eleven flags, in the order the server stores them.
export const CAPABILITY_NAMES = [
  'browse',
  'search',
  'fetch_detail',
  'fetch_original',
  'authenticate',
  'upload',
  'edit_metadata',
  'delete_remote',
  'favorite',
  'moderation_state',
  'byte_ranges',
] as const

export type CapabilityName = (typeof CAPABILITY_NAMES)[number]
export type SourceCapabilities = Record<CapabilityName, boolean>

export interface RemoteSource {
  source_id: string
  provider_family: string
  display_name: string
  normalized_base_url: string
  policy_profile: string
  enabled: boolean
  allow_local_network: boolean
  capabilities: SourceCapabilities
  last_probe_at: string | null
}

export interface SourceRequest {
  provider_family: ProviderFamily
  display_name: string
  base_url: string
  policy_profile: string
  allow_local_network: boolean
}

export interface ProbeAnswer {
  ok: boolean
  capabilities: SourceCapabilities
  last_probe_at: string
}

export type AuthKind = 'bearer' | 'api_key_header'

export const AUTH_KINDS: readonly { value: AuthKind; label: string }[] = [
  { value: 'bearer', label: 'Bearer token' },
  { value: 'api_key_header', label: 'API key header' },
]

export interface RemoteConnection {
  connection_id: string
  account_display_name: string | null
  trust_state: string
  last_probe_at: string | null
  has_credential: boolean
}

export interface CreatedConnection {
  connection_id: string
  source_id: string
  account_display_name: string | null
  trust_state: string
  has_credential: boolean
}

export interface ConnectionRequest {
  account_display_name: string | null
  auth_kind: AuthKind
  secret: string
}

export interface RemoteMediaVariant {
  kind: string
  asset_url: string
  mime_type: string | null
  width: number | null
  height: number | null
}

export interface RemoteItem {
  source_id: string
  remote_post_id: string
  canonical_url: string
  remote_revision: string | null
  title: string | null
  tags: string[]
  rating: string | null
  source_url: string | null
  width: number | null
  height: number | null
  duration: number | null
  media: RemoteMediaVariant[]
}

export interface RemotePage {
  items: RemoteItem[]
  page: number
  per_page: number
  total: number | null
  stale: boolean
  next_cursor: string | null
}

export interface BrowseQuery {
  q: string
  page: number
}

// The page asks for this many posts at a time.
export const BROWSE_PAGE_SIZE = 40

export const onlinePaths = {
  sources: '/online/sources',
  source: (sourceId: string) => `/online/sources/${encodeURIComponent(sourceId)}`,
  probe: (sourceId: string) => `/online/sources/${encodeURIComponent(sourceId)}/probe`,
  browse: (sourceId: string, { q, page }: BrowseQuery) => {
    const params = new URLSearchParams()
    if (q !== '') params.set('q', q)
    params.set('page', String(page))
    params.set('per_page', String(BROWSE_PAGE_SIZE))
    return `/online/sources/${encodeURIComponent(sourceId)}/browse?${params.toString()}`
  },
  connections: (sourceId: string) => `/online/sources/${encodeURIComponent(sourceId)}/connections`,
  connection: (sourceId: string, connectionId: string) =>
    `/online/sources/${encodeURIComponent(sourceId)}/connections/${encodeURIComponent(connectionId)}`,
  asset: (sourceId: string, postId: string, kind = 'sample') =>
    `/online/sources/${encodeURIComponent(sourceId)}/items/${encodeURIComponent(postId)}/asset/${encodeURIComponent(kind)}`,
}

// Where an <img> or <video> loads a post's variant: the program's own server, never the board.
export function assetUrl(sourceId: string, postId: string, kind = 'sample'): string {
  return apiUrl(onlinePaths.asset(sourceId, postId, kind))
}

export function variantOf(item: RemoteItem, kind: string): RemoteMediaVariant | undefined {
  return item.media.find((variant) => variant.kind === kind)
}

// The variant a tile shows: the thumbnail when the post has one, else the sample; null when it has neither.
export function tileKind(item: RemoteItem): string | null {
  if (variantOf(item, 'thumbnail')) return 'thumbnail'
  if (variantOf(item, 'sample')) return 'sample'
  return null
}

const VIDEO_EXTENSIONS = /\.(mp4|m4v|webm|mov|mkv|ogv)$/i

// The boards name no media types, so a variant is a video by its file's extension.
export function isVideoVariant(variant: RemoteMediaVariant): boolean {
  if (variant.mime_type) return variant.mime_type.toLowerCase().startsWith('video/')
  let path = variant.asset_url
  try {
    path = new URL(variant.asset_url).pathname
  } catch {
    path = variant.asset_url.split(/[?#]/)[0]
  }
  return VIDEO_EXTENSIONS.test(path)
}

async function readBody(response: Response): Promise<unknown> {
  const text = await response.text()
  if (text === '') return null
  try {
    return JSON.parse(text)
  } catch {
    return text
  }
}

// One request of these views. Unlike the page's other requests, a failure without a `detail` or `error` in
// its answer, or without any answer, reads "The request failed".
export async function onlineRequest<T>(method: string, path: string, body?: unknown): Promise<T> {
  const headers: Record<string, string> = { Accept: 'application/json' }
  const auth = authorizationHeader()
  if (auth) headers.Authorization = auth
  if (body !== undefined) headers['Content-Type'] = 'application/json'
  const controller = new AbortController()
  const timer = setTimeout(() => controller.abort(), DEFAULT_TIMEOUT_MS)
  let response: Response
  try {
    response = await fetch(apiUrl(path), {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: controller.signal,
    })
  } catch {
    throw new ApiError(REQUEST_FAILED, null)
  } finally {
    clearTimeout(timer)
  }
  let answer: unknown = null
  try {
    answer = await readBody(response)
  } catch {
    if (response.ok) throw new ApiError(REQUEST_FAILED, response.status)
  }
  if (!response.ok) throw new ApiError(errorText(answer, REQUEST_FAILED), response.status)
  return answer as T
}

export const listSources = () => onlineRequest<{ sources: RemoteSource[] }>('GET', onlinePaths.sources)
export const createSource = (request: SourceRequest) => onlineRequest<RemoteSource>('POST', onlinePaths.sources, request)
export const deleteSource = (sourceId: string) => onlineRequest<null>('DELETE', onlinePaths.source(sourceId))
export const probeSource = (sourceId: string) => onlineRequest<ProbeAnswer>('POST', onlinePaths.probe(sourceId))
export const browseSource = (sourceId: string, query: BrowseQuery) =>
  onlineRequest<RemotePage>('GET', onlinePaths.browse(sourceId, query))
export const listConnections = (sourceId: string) =>
  onlineRequest<{ connections: RemoteConnection[] }>('GET', onlinePaths.connections(sourceId))
export const createConnection = (sourceId: string, request: ConnectionRequest) =>
  onlineRequest<CreatedConnection>('POST', onlinePaths.connections(sourceId), request)
export const deleteConnection = (sourceId: string, connectionId: string) =>
  onlineRequest<null>('DELETE', onlinePaths.connection(sourceId, connectionId))

export const onlineKeys = {
  all: ['online'] as const,
  sources: ['online', 'sources'] as const,
  connections: (sourceId: string) => ['online', 'connections', sourceId] as const,
  browse: (sourceId: string, query: BrowseQuery) => ['online', 'browse', sourceId, query.q, query.page] as const,
}

// Not asked again by the cache: a refusal would only repeat itself, and a board that cannot be reached is
// answered with the saved copy already.
const NO_RETRY = { retry: false } as const

export function useSources() {
  return useQuery({ queryKey: onlineKeys.sources, queryFn: listSources, ...NO_RETRY })
}

export function useConnections(sourceId: string) {
  return useQuery({ queryKey: onlineKeys.connections(sourceId), queryFn: () => listConnections(sourceId), ...NO_RETRY })
}

export function useBrowse(sourceId: string, query: BrowseQuery) {
  return useQuery({
    queryKey: onlineKeys.browse(sourceId, query),
    queryFn: () => browseSource(sourceId, query),
    // Every look asks the board again: the answer says whether it is a saved copy.
    staleTime: 0,
    gcTime: 0,
    ...NO_RETRY,
  })
}

export function useCreateSource(callbacks: MutationCallbacks<RemoteSource, SourceRequest> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: createSource,
    onSuccess: async (answer, request) => {
      await client.invalidateQueries({ queryKey: onlineKeys.sources })
      callbacks.onSuccess?.(answer, request)
    },
    onError: callbacks.onError,
  })
}

export function useDeleteSource(callbacks: MutationCallbacks<null, string> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: deleteSource,
    onSuccess: async (answer, sourceId) => {
      client.removeQueries({ queryKey: onlineKeys.connections(sourceId) })
      await client.invalidateQueries({ queryKey: onlineKeys.sources })
      callbacks.onSuccess?.(answer, sourceId)
    },
    onError: callbacks.onError,
  })
}

// The probe marks the source's accounts verified, so both lists are read again.
export function useProbeSource(callbacks: MutationCallbacks<ProbeAnswer, string> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: probeSource,
    onSuccess: async (answer, sourceId) => {
      await Promise.all([
        client.invalidateQueries({ queryKey: onlineKeys.sources }),
        client.invalidateQueries({ queryKey: onlineKeys.connections(sourceId) }),
      ])
      callbacks.onSuccess?.(answer, sourceId)
    },
    onError: callbacks.onError,
  })
}

export function useCreateConnection(
  sourceId: string,
  callbacks: MutationCallbacks<CreatedConnection, ConnectionRequest> = {},
) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: (request: ConnectionRequest) => createConnection(sourceId, request),
    onSuccess: async (answer, request) => {
      await client.invalidateQueries({ queryKey: onlineKeys.connections(sourceId) })
      callbacks.onSuccess?.(answer, request)
    },
    onError: callbacks.onError,
  })
}

export function useDeleteConnection(sourceId: string, callbacks: MutationCallbacks<null, string> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: (connectionId: string) => deleteConnection(sourceId, connectionId),
    onSuccess: async (answer, connectionId) => {
      await client.invalidateQueries({ queryKey: onlineKeys.connections(sourceId) })
      callbacks.onSuccess?.(answer, connectionId)
    },
    onError: callbacks.onError,
  })
}
