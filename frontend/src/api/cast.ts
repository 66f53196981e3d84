// Casting library videos to Chromecast and DLNA receivers through the cast add-on: the receivers, starting a cast,
// the remote's commands, and the live status stream (one per page, shared through CastStatusProvider). Views use
// the hooks; the keys, paths and the remote's state (a plain function of one status event) stay here.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query'
import { createContext, createElement, useContext, useEffect, useState, type ReactNode } from 'react'
import { apiRequest, apiUrl } from './client'
import type { MutationCallbacks } from './queryClient'

export interface CastDevice {
  id: string
  name: string
  type: string
  model?: string | null
  ip?: string | null
  port?: number | null
}

export interface CastDeviceList {
  addon_status?: string
  devices: CastDevice[]
}

export interface CastPlayRequest {
  device_id: string
  file_path: string
  directory_id: number | null
  image_id: number
}

export interface CastPlayAnswer {
  success: boolean
  status: string
  media_url: string
  file_path: string
  duration: number | null
}

export type CastAction = 'play' | 'resume' | 'pause' | 'seek' | 'volume'

// One event of GET /cast/status.
export interface CastStatusEvent {
  status: string
  active_device: { device_type: string; host: string; id: string; name: string } | null
  current_media: {
    duration: number | null
    image_id: number
    media_url: string
    position: number | null
    svp_stream_id: string | null
    transcode_stream_id: string | null
  } | null
  live?: unknown
  live_status_error?: string
  addon_running: boolean
}

export const ADDON_NOT_RUNNING =
  'Casting needs the Chromecast/DLNA add-on: install and start it in Settings › Add-ons'
export const NO_RECEIVERS = 'No receivers found on your network'
export const ADDON_STOPPED = 'The cast add-on stopped'
export const CASTING_ENDED = 'Casting ended'
export const ADDONS_SETTINGS_PATH = '/settings/addons'

export const castPaths = {
  devices: '/cast/devices',
  refresh: '/cast/devices/refresh',
  play: '/cast/play',
  control: '/cast/control',
  stop: '/cast/stop',
  status: '/cast/status',
}

export const castKeys = {
  devices: ['cast', 'devices'] as const,
}

export const listCastDevices = () => apiRequest<CastDeviceList>('GET', castPaths.devices)
// A scan takes about ten seconds; the default time-out covers it.
export const refreshCastDevices = () => apiRequest<CastDeviceList>('POST', castPaths.refresh, { body: {} })
// A play may take a minute (the receiver's connects, a transcode's start): no short limit of the page's own.
export const castPlay = (request: CastPlayRequest) =>
  apiRequest<CastPlayAnswer>('POST', castPaths.play, { body: request, timeoutMs: null })
export const castControl = (action: CastAction, value: number | null = null) =>
  apiRequest<unknown>('POST', castPaths.control, { body: { action, value } })
export const castStop = () => apiRequest<{ status: string; success: boolean }>('POST', castPaths.stop)

export function useCastDevices(enabled = true) {
  return useQuery({ queryKey: castKeys.devices, queryFn: listCastDevices, enabled })
}

export function useRefreshCastDevices(callbacks: MutationCallbacks<CastDeviceList> = {}) {
  const queryClient = useQueryClient()
  return useMutation({
    mutationFn: refreshCastDevices,
    onSuccess: (answer) => {
      queryClient.setQueryData(castKeys.devices, answer)
      callbacks.onSuccess?.(answer, undefined)
    },
    onError: callbacks.onError,
  })
}

export function useCastPlay(callbacks: MutationCallbacks<CastPlayAnswer, CastPlayRequest> = {}) {
  return useMutation({ mutationFn: castPlay, ...callbacks })
}

export function useCastControl(callbacks: MutationCallbacks<unknown, { action: CastAction; value?: number | null }> = {}) {
  return useMutation({
    mutationFn: ({ action, value = null }: { action: CastAction; value?: number | null }) => castControl(action, value),
    ...callbacks,
  })
}

export function useCastStop(callbacks: MutationCallbacks<{ status: string; success: boolean }> = {}) {
  return useMutation({ mutationFn: castStop, ...callbacks })
}

// ---- The remote's state, from one status event.

export type RemoteState =
  | { kind: 'idle' }
  | { kind: 'addon_stopped' }
  | {
      kind: 'active'
      paused: boolean
      deviceId: string
      deviceName: string
      imageId: number | null
      // What the receiver was handed: names one cast among those that replace each other.
      mediaUrl: string | null
      // Seconds, null when unknown.
      position: number | null
      duration: number | null
      // The receiver could not be asked this time.
      liveError: string | null
    }

function finite(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null
}

export function remoteState(event: CastStatusEvent | null): RemoteState {
  if (!event) return { kind: 'idle' }
  if (!event.addon_running) return { kind: 'addon_stopped' }
  if (event.status === 'idle' || !event.active_device) return { kind: 'idle' }
  const live = event.live && typeof event.live === 'object' && !Array.isArray(event.live) ? (event.live as Record<string, unknown>) : null
  const liveStatus = typeof live?.status === 'string' ? live.status : null
  // The receiver's own word is newer than the session's (which follows it a cycle later).
  const paused = liveStatus === 'paused' ? true : liveStatus === 'playing' ? false : event.status === 'paused'
  const media = event.current_media
  return {
    kind: 'active',
    paused,
    deviceId: event.active_device.id,
    deviceName: event.active_device.name || event.active_device.id,
    imageId: media?.image_id ?? null,
    mediaUrl: media?.media_url ?? null,
    position: finite(live?.position) ?? finite(media?.position),
    duration: finite(media?.duration),
    liveError: typeof event.live_status_error === 'string' ? event.live_status_error : null,
  }
}

// Whether the state shows the cast whose receiver was handed `mediaUrl` running.
export function showsCast(state: RemoteState, mediaUrl: string | null): boolean {
  return state.kind === 'active' && mediaUrl !== null && state.mediaUrl === mediaUrl
}

// The remote's cast ended: it was seen running, and the session is idle now (stopped here or elsewhere, the
// receiver done, or replaced and ended). Before it was seen, an idle state is only the stream lagging behind the
// play.
export function castEnded(seenRunning: boolean, next: RemoteState): boolean {
  return seenRunning && next.kind === 'idle'
}

export function parseCastStatus(text: string): CastStatusEvent | null {
  try {
    const value = JSON.parse(text) as Partial<CastStatusEvent> | null
    if (!value || typeof value !== 'object' || typeof value.status !== 'string' || typeof value.addon_running !== 'boolean')
      return null
    return {
      ...value,
      status: value.status,
      addon_running: value.addon_running,
      active_device: value.active_device ?? null,
      current_media: value.current_media ?? null,
    }
  } catch {
    return null
  }
}

// ---- The one status stream of the page.

interface CastStatus {
  // The latest event, null before the first.
  event: CastStatusEvent | null
  // Whether a provider runs the stream (the watch page has none).
  live: boolean
}

const CastStatusContext = createContext<CastStatus>({ event: null, live: false })

export function CastStatusProvider({ children }: { children: ReactNode }) {
  const [event, setEvent] = useState<CastStatusEvent | null>(null)
  useEffect(() => {
    const source = new EventSource(apiUrl(castPaths.status))
    source.onmessage = (message: MessageEvent<string>) => {
      const next = parseCastStatus(message.data)
      if (next) setEvent(next)
      else console.warn('[Cast] Dropped an unreadable status message')
    }
    return () => source.close()
  }, [])
  return createElement(CastStatusContext.Provider, { value: { event, live: true } }, children)
}

export function useCastStatus(): CastStatus {
  return useContext(CastStatusContext)
}
