// Share links: a link another device opens to watch one library item and follow this player. The sharer makes
// and ends links, reports its playback into them, and remembers the links it made per item; the recipient's
// watch page reads a link's information and follows its event stream. Views use the hooks; the keys, paths, the
// link builder, the sync scheduler and the follower's decision stay here, the last two as plain functions.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query'
import { useSyncExternalStore } from 'react'
import { ApiError, apiRequest } from './client'
import type { MutationCallbacks } from './queryClient'

export interface NetworkInfo {
  hostname: string | null
  local_ip: string | null
  port: number
}

export interface CreatedShare {
  token: string
  share_url: string
  stream_url: string
  expires_at: string
}

export interface SharePlaybackState {
  is_playing: boolean
  current_time: number | null
  updated_at: string
}

// The shared item as the share's information describes it.
export interface SharedImage {
  id: number
  filename: string
  original_filename: string | null
  duration: number | null
  width: number | null
  height: number | null
  file_size: number | null
  url: string
  thumbnail_url: string
}

export interface ShareInfo {
  token: string
  image_id: number
  directory_id: number | null
  created_at: string
  expires_at?: string
  playback_state: SharePlaybackState
  image: SharedImage | null
}

// What the sharer reports, and what the recipient's stream carries.
export interface PlaybackReport {
  is_playing: boolean
  current_time: number
}

// One message of a share's event stream ("connected" first, then "playback_sync" per report).
export interface ShareEvent {
  type: 'connected' | 'playback_sync'
  data: { is_playing: boolean; current_time: number | null }
  timestamp?: string
}

export const SHARE_STOPPED = 'The sharer stopped sharing.'
export const SHARE_GONE = 'This link has expired or was revoked.'

// The lifetimes a link may have, in seconds; the program's default is the middle one.
export const EXPIRY_CHOICES = [
  { label: '1 hour', seconds: 3_600 },
  { label: '1 day', seconds: 86_400 },
  { label: '7 days', seconds: 604_800 },
] as const
export const DEFAULT_EXPIRY_SECONDS = 86_400

export const sharePaths = {
  create: '/share/create',
  networkInfo: '/share/network-info',
  session: (token: string) => `/share/${encodeURIComponent(token)}`,
  info: (token: string) => `/share/${encodeURIComponent(token)}/info`,
  sync: (token: string) => `/share/${encodeURIComponent(token)}/sync`,
  // Under the page's own origin: the recipient's page is served by the sharer's server.
  events: (token: string) => `/api/share/${encodeURIComponent(token)}/events`,
  media: (token: string) => `/api/share/${encodeURIComponent(token)}/hls/media`,
  playlist: (token: string) => `/api/share/${encodeURIComponent(token)}/hls/playlist.m3u8`,
}

export const shareKeys = {
  networkInfo: ['share', 'network-info'] as const,
  info: (token: string) => ['share', 'info', token] as const,
  settings: ['share', 'settings'] as const,
}

// The address another device opens: this computer's network address and the server's port before the answer's
// relative link. Without an address the link names this computer only.
export function shareLink(info: Pick<NetworkInfo, 'local_ip' | 'port'> | null, shareUrl: string): string {
  const path = shareUrl.startsWith('/') ? shareUrl : `/${shareUrl}`
  const host = info?.local_ip ? info.local_ip : '127.0.0.1'
  const port = info?.port ?? 80
  const name = host.includes(':') ? `[${host}]` : host
  return `http://${name}:${port}${path}`
}

export const getNetworkInfo = () => apiRequest<NetworkInfo>('GET', sharePaths.networkInfo)
export const getShareInfo = (token: string) => apiRequest<ShareInfo>('GET', sharePaths.info(token))

export interface ShareRequest {
  image_id: number
  directory_id: number | null
  expires_in: number
}

export const createShare = (request: ShareRequest) => apiRequest<CreatedShare>('POST', sharePaths.create, { body: request })
export const stopShare = (token: string) => apiRequest<{ success: boolean }>('DELETE', sharePaths.session(token))
export const syncShare = (token: string, report: PlaybackReport, keepalive = false) =>
  apiRequest<{ success: boolean }>('POST', sharePaths.sync(token), { body: report, keepalive })

export function isGone(error: unknown): boolean {
  return error instanceof ApiError && error.status === 404
}

export function useNetworkInfo(enabled = true) {
  return useQuery({ queryKey: shareKeys.networkInfo, queryFn: getNetworkInfo, enabled, staleTime: 30_000 })
}

// Whether other devices can reach this server at all: the network settings, which only the host may read. Null
// when unknown (read refused or failed), so no note shows on a guess.
export function useLocalNetworkEnabled(enabled = true): boolean | null {
  const settings = useQuery({
    queryKey: shareKeys.settings,
    queryFn: () => apiRequest<{ network?: { local_network_enabled?: unknown } }>('GET', '/settings'),
    enabled,
    retry: false,
  })
  const value = settings.data?.network?.local_network_enabled
  return typeof value === 'boolean' ? value : null
}

// A link's information; a link that is gone answers 404 (not asked again, as no refusal is).
export function useShareInfo(token: string | null) {
  return useQuery({
    queryKey: shareKeys.info(token ?? ''),
    queryFn: () => getShareInfo(token!),
    enabled: token !== null,
  })
}

export function useCreateShare(callbacks: MutationCallbacks<CreatedShare, ShareRequest & { key: string }> = {}) {
  return useMutation({
    mutationFn: async ({ key, ...request }: ShareRequest & { key: string }) => {
      const created = await createShare(request)
      rememberLink(key, {
        token: created.token,
        share_url: created.share_url,
        expires_at: created.expires_at,
        image_id: request.image_id,
        directory_id: request.directory_id,
      })
      return created
    },
    ...callbacks,
  })
}

export function useStopShare(callbacks: MutationCallbacks<void, { key: string; token: string }> = {}) {
  const queryClient = useQueryClient()
  return useMutation({
    mutationFn: async ({ key, token }: { key: string; token: string }) => {
      try {
        await stopShare(token)
      } catch (error) {
        // Already gone: what the user asked for is done.
        if (!isGone(error)) throw error
      }
      forgetLink(key, token)
      queryClient.removeQueries({ queryKey: shareKeys.info(token) })
    },
    ...callbacks,
  })
}

// ---- Remembered links: the links this page made, per item, in local storage.

export interface RememberedLink {
  token: string
  share_url: string
  expires_at: string
  image_id: number
  directory_id: number | null
}

const STORAGE_KEY = 'hollowmere.share-links'
const linkListeners = new Set<() => void>()
let cachedText: string | null = null
let cachedLinks: Record<string, RememberedLink> = {}

function readLinks(): Record<string, RememberedLink> {
  let text: string | null = null
  try {
    text = window.localStorage.getItem(STORAGE_KEY)
  } catch {
    text = null
  }
  if (text === cachedText) return cachedLinks
  cachedText = text
  try {
    const value: unknown = text ? JSON.parse(text) : {}
    cachedLinks = value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, RememberedLink>) : {}
  } catch {
    cachedLinks = {}
  }
  return cachedLinks
}

function writeLinks(links: Record<string, RememberedLink>): void {
  try {
    window.localStorage.setItem(STORAGE_KEY, JSON.stringify(links))
  } catch {
    // Storage refused (private mode, full): the link lives until the page reloads.
    cachedText = JSON.stringify(links)
    cachedLinks = links
  }
  for (const listener of [...linkListeners]) listener()
}

export function rememberLink(key: string, link: RememberedLink): void {
  writeLinks({ ...readLinks(), [key]: link })
}

// Forgets the item's link (only that token, when given: a newer link stays).
export function forgetLink(key: string, token?: string): void {
  const links = readLinks()
  if (!links[key] || (token !== undefined && links[key].token !== token)) return
  const rest = { ...links }
  delete rest[key]
  writeLinks(rest)
}

function isLive(link: RememberedLink | undefined, now: number): link is RememberedLink {
  if (!link || typeof link.token !== 'string') return false
  const ends = Date.parse(link.expires_at)
  return Number.isNaN(ends) || ends > now
}

export function rememberedLink(key: string, now = Date.now()): RememberedLink | null {
  const link = readLinks()[key]
  return isLive(link, now) ? link : null
}

function subscribeLinks(listener: () => void): () => void {
  linkListeners.add(listener)
  const onStorage = (event: StorageEvent) => event.key === STORAGE_KEY && listener()
  window.addEventListener('storage', onStorage)
  return () => {
    linkListeners.delete(listener)
    window.removeEventListener('storage', onStorage)
  }
}

// The item's remembered, unexpired link, kept current as links are made and forgotten; null for no item.
export function useRememberedLink(key: string | null): RememberedLink | null {
  return useSyncExternalStore(subscribeLinks, () => (key === null ? null : rememberedLink(key)))
}

// ---- The sharer's sync: what to report on each player event.

export const SYNC_INTERVAL_MS = 5_000

export type SyncTrigger = 'play' | 'pause' | 'seeked' | 'tick' | 'linked' | 'close'

export interface PlayerState {
  paused: boolean
  currentTime: number
}

// The report a trigger sends, or null for none: the ticks report only while playing, and the close always says
// stopped (the recipients stop with the sharer).
export function syncReport(trigger: SyncTrigger, player: PlayerState): PlaybackReport | null {
  const current_time = Number.isFinite(player.currentTime) ? player.currentTime : 0
  if (trigger === 'close') return { is_playing: false, current_time }
  if (trigger === 'tick' && player.paused) return null
  return { is_playing: !player.paused, current_time }
}

export interface SyncScheduler {
  // A player event (or the link being made).
  notify(trigger: Exclude<SyncTrigger, 'tick' | 'close'>, player: PlayerState): void
  // The lightbox closed or stepped away: the last report, and no more ticks.
  close(player: PlayerState): void
}

// Sends the reports of `syncReport`, with a report every 5 s while playing, read from `read` at each tick.
export function createSyncScheduler(send: (report: PlaybackReport, last: boolean) => void, read: () => PlayerState | null): SyncScheduler {
  let timer: ReturnType<typeof setInterval> | null = null
  let closed = false
  const stopTicks = () => {
    if (timer !== null) clearInterval(timer)
    timer = null
  }
  const emit = (trigger: SyncTrigger, player: PlayerState) => {
    const report = syncReport(trigger, player)
    if (report) send(report, trigger === 'close')
  }
  return {
    notify(trigger, player) {
      if (closed) return
      emit(trigger, player)
      if (player.paused) stopTicks()
      else if (timer === null)
        timer = setInterval(() => {
          const now = read()
          if (!now || now.paused) stopTicks()
          else emit('tick', now)
        }, SYNC_INTERVAL_MS)
    },
    close(player) {
      if (closed) return
      closed = true
      stopTicks()
      emit('close', player)
    },
  }
}

// ---- The recipient's follower: what to do with the sharer's state.

// How far the recipient may be from the sharer before it jumps there.
export const FOLLOW_TOLERANCE_S = 2

export interface FollowStep {
  // Seconds to seek to, or null to stay.
  seekTo: number | null
  play: 'play' | 'pause' | null
}

export function followDecision(local: PlayerState, sharer: { is_playing: boolean; current_time: number | null }): FollowStep {
  const target = sharer.current_time
  const seekTo =
    target !== null && Number.isFinite(target) && Math.abs(local.currentTime - target) > FOLLOW_TOLERANCE_S
      ? Math.max(0, target)
      : null
  const play = sharer.is_playing && local.paused ? 'play' : !sharer.is_playing && !local.paused ? 'pause' : null
  return { seekTo, play }
}

// One message of the share's event stream, or null for anything else.
export function parseShareEvent(text: string): ShareEvent | null {
  try {
    const value = JSON.parse(text) as Partial<ShareEvent> | null
    if (!value || (value.type !== 'connected' && value.type !== 'playback_sync')) return null
    const data = value.data as { is_playing?: unknown; current_time?: unknown } | undefined
    if (!data || typeof data.is_playing !== 'boolean') return null
    const time = typeof data.current_time === 'number' ? data.current_time : null
    return { type: value.type, data: { is_playing: data.is_playing, current_time: time }, timestamp: value.timestamp }
  } catch {
    return null
  }
}
