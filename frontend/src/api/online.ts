// Online image boards: the sources the user registered, their accounts, probing them, browsing their posts, the
// program's asset URL through which a post's pictures and videos show, importing a post into a watched folder and
// publishing the library's pictures to boards. No route here sends events (an imported picture reaches the gallery
// through the importer's own), so every view reloads what it shows after its own actions (the hooks invalidate
// their keys). Failures read as the server's `detail`, else its `error`, else "The request failed".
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

// ---- Import into the library, and publishing the library's pictures -------------------------------------------

// The variants a post can be imported as; absent on the server means the original.
export type ImportKind = 'original' | 'sample'

export interface ImportRequest {
  directory_id: number
  kind: ImportKind
  // Left out for the server's own name.
  filename?: string
}

export interface ImportAnswer {
  directory_id: number
  image_id: number
  sha256: string
  status: 'imported' | 'already_imported'
}

// What is posted, frozen when the publication is made. The server fills in `content_sha256`, `rating` and the
// library's id, a null `caption` with the picture's prompt and an empty `tags` with the picture's own tags.
export interface PublicationSnapshot {
  library_id: string
  directory_id: number
  image_id: number
  content_sha256: string | null
  caption: string | null
  alt_text: string | null
  content_warning: string | null
  tags: string[]
  rating: string | null
}

export interface CreatePublication {
  snapshot: PublicationSnapshot
  target_source_ids: string[]
}

export interface QueuedTarget {
  idempotency_key: string
  source_id: string
  state: string
  target_id: string
}

export interface CreatedPublication {
  created_at: string
  publication_id: string
  snapshot: PublicationSnapshot
  targets: QueuedTarget[]
}

export type PreflightReason = 'ready' | 'read_only' | 'disabled'

export interface PreflightTarget {
  source_id: string
  display_name: string
  capabilities: SourceCapabilities
  eligible: boolean
  reason: PreflightReason
}

export interface TargetError {
  message: string
  retryable?: boolean
}

export interface PublicationTarget {
  target_id: string
  source_id: string
  state: string
  attempt_count: number
  remote_post_id: string | null
  remote_url: string | null
  receipt: unknown
  error: TargetError | null
  updated_at: string
}

// One row of the list: a publication's target, with its publication beside it.
export interface PublicationEntry {
  publication_id: string
  snapshot: PublicationSnapshot | null
  created_at: string
  target: PublicationTarget
}

export interface DeliveredTarget {
  target_id: string
  source_id: string
  state: string
  receipt?: unknown
  error?: TargetError
}

export interface DeliveryAnswer {
  publication_id: string
  targets: DeliveredTarget[]
}

export interface SimulateAnswer {
  updated_targets: number
}

// The states that another delivery picks up.
export const DELIVERABLE_STATES: readonly string[] = ['queued', 'failed_retryable']

export const publicationPaths = {
  importItem: (sourceId: string, postId: string) =>
    `/online/sources/${encodeURIComponent(sourceId)}/items/${encodeURIComponent(postId)}/import`,
  publications: '/online/publications',
  preflight: '/online/publications/preflight',
  simulate: (publicationId: string) => `/online/publications/${encodeURIComponent(publicationId)}/simulate`,
  deliver: (publicationId: string) => `/online/publications/${encodeURIComponent(publicationId)}/deliver`,
}

export const importItem = (sourceId: string, postId: string, request: ImportRequest) =>
  onlineRequest<ImportAnswer>('POST', publicationPaths.importItem(sourceId, postId), request)
export const preflightTargets = (sourceIds: string[]) =>
  onlineRequest<{ targets: PreflightTarget[] }>('POST', publicationPaths.preflight, { target_source_ids: sourceIds })
export const createPublication = (request: CreatePublication) =>
  onlineRequest<CreatedPublication>('POST', publicationPaths.publications, request)
export const listPublications = () => onlineRequest<{ publications: PublicationEntry[] }>('GET', publicationPaths.publications)
export const deliverPublication = (publicationId: string) =>
  onlineRequest<DeliveryAnswer>('POST', publicationPaths.deliver(publicationId))
export const simulatePublication = (publicationId: string) =>
  onlineRequest<SimulateAnswer>('POST', publicationPaths.simulate(publicationId))

export interface PublicationGroup {
  publication_id: string
  snapshot: PublicationSnapshot | null
  created_at: string
  targets: PublicationTarget[]
}

// The list names one target a row; the panel shows a publication once with its targets, newest first. Rows of one
// publication need not sit together (two made at the same instant interleave), so they are gathered by id.
export function groupPublications(entries: readonly PublicationEntry[]): PublicationGroup[] {
  const groups = new Map<string, PublicationGroup>()
  for (const entry of entries) {
    const group = groups.get(entry.publication_id)
    if (group) group.targets.push(entry.target)
    else
      groups.set(entry.publication_id, {
        publication_id: entry.publication_id,
        snapshot: entry.snapshot,
        created_at: entry.created_at,
        targets: [entry.target],
      })
  }
  // A stable sort: the server's order stays among equal times.
  return [...groups.values()].sort((a, b) => (a.created_at < b.created_at ? 1 : a.created_at > b.created_at ? -1 : 0))
}

// Whether Deliver can send this target: it waits or may be tried again, and its board takes uploads this way.
export function canDeliver(target: Pick<PublicationTarget, 'state'>, source: Pick<RemoteSource, 'provider_family'> | undefined): boolean {
  return source?.provider_family === 'tarvobooru' && DELIVERABLE_STATES.includes(target.state)
}

// Whether Simulate applies: the target's source is a stand-in board.
export function canSimulate(source: Pick<RemoteSource, 'provider_family'> | undefined): boolean {
  return source?.provider_family === 'fake'
}

// A picture's thumbnail as a publication names it (always an item of the primary library).
export function publicationThumbnailUrl(snapshot: Pick<PublicationSnapshot, 'directory_id' | 'image_id'>): string {
  const params = new URLSearchParams({ directory_id: String(snapshot.directory_id), library_id: 'primary' })
  return apiUrl(`/images/${snapshot.image_id}/thumbnail?${params.toString()}`)
}

export const publicationKeys = {
  list: ['online', 'publications'] as const,
  preflight: (sourceIds: readonly string[]) => ['online', 'preflight', ...sourceIds] as const,
}

export function usePublications() {
  return useQuery({ queryKey: publicationKeys.list, queryFn: listPublications, ...NO_RETRY })
}

// Asked each time the dialog opens: a probe since may have changed what a board takes.
export function usePreflight(sourceIds: readonly string[] | null) {
  return useQuery({
    queryKey: publicationKeys.preflight(sourceIds ?? []),
    queryFn: () => preflightTargets([...(sourceIds ?? [])]),
    enabled: sourceIds !== null,
    staleTime: 0,
    gcTime: 0,
    ...NO_RETRY,
  })
}

// The new picture reaches the gallery through the importer's own event; nothing here is read again.
export function useImportItem(sourceId: string, postId: string, callbacks: MutationCallbacks<ImportAnswer, ImportRequest> = {}) {
  return useMutation({
    mutationFn: (request: ImportRequest) => importItem(sourceId, postId, request),
    onSuccess: callbacks.onSuccess,
    onError: callbacks.onError,
  })
}

export function useCreatePublication(callbacks: MutationCallbacks<CreatedPublication, CreatePublication> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: createPublication,
    onSuccess: async (answer, request) => {
      await client.invalidateQueries({ queryKey: publicationKeys.list })
      callbacks.onSuccess?.(answer, request)
    },
    onError: callbacks.onError,
  })
}

// A delivery changes the targets' states whatever it answers, so the list is read again after either.
export function useDeliverPublication(callbacks: MutationCallbacks<DeliveryAnswer, string> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: deliverPublication,
    onSuccess: callbacks.onSuccess,
    onError: callbacks.onError,
    onSettled: () => client.invalidateQueries({ queryKey: publicationKeys.list }),
  })
}

export function useSimulatePublication(callbacks: MutationCallbacks<SimulateAnswer, string> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: simulatePublication,
    onSuccess: callbacks.onSuccess,
    onError: callbacks.onError,
    onSettled: () => client.invalidateQueries({ queryKey: publicationKeys.list }),
  })
}
