// The program's own desktop commands that the page uses.
import { validatePort } from '../api/base'
import { invoke, invokeGuarded } from './core'

// True when the program's HTTP server is ready; a failure rejects (the start-up loop logs it).
export async function backendHealthCheck(): Promise<boolean> {
  return (await invoke<unknown>('backend_health_check')) === true
}

export async function backendGetPort(): Promise<number> {
  return validatePort(await invoke<unknown>('backend_get_port'))
}

export async function getAppVersion(): Promise<string> {
  const version = await invokeGuarded<unknown>('TitleBar', 'get_app_version', {}, '')
  return typeof version === 'string' ? version : ''
}

export const quitApp = () => invokeGuarded('TitleBar', 'quit_app', {}, null)

export const takeStartupMediaFile = () => invokeGuarded<unknown>('DirectFile', 'take_startup_media_file', {}, null)

// The picker's failure reaches the caller, which shows it.
export const pickDirectMediaFile = () => invoke<unknown>('pick_direct_media_file')

export const releaseDirectMediaFile = (token: string) =>
  invokeGuarded('DirectFile', 'release_direct_media_file', { token }, null)

export async function reportDirectFileStage(stage: string): Promise<void> {
  try {
    await invoke('report_direct_file_stage', { stage })
  } catch {
    // Stage reports are diagnostics for the program's log; a lost one changes nothing for the user.
  }
}

// Opens the desktop's file manager on the folder that holds `path` (a file's path as the program's API gave it).
// The failure reaches the caller, which shows it.
export const showInFolder = (path: string) => invoke<unknown>('show_in_folder', { path })

// Starting the program on system login: the desktop's autostart entry. Failures reach the caller, which shows them.
export async function autostartIsEnabled(): Promise<boolean> {
  return (await invoke<unknown>('plugin:autostart|is_enabled')) === true
}
export const enableAutostart = () => invoke<unknown>('plugin:autostart|enable')
export const disableAutostart = () => invoke<unknown>('plugin:autostart|disable')

// ---- Other Hollowmere servers, through the program's relay.

export interface RemoteProxySettings {
  url: string | null
  fallbackUrl: string | null
  token: string | null
  // Given on address refreshes: the program changes the addresses only while the relay still points here.
  expectedUrl?: string
}

export const setRemoteProxy = (settings: RemoteProxySettings) => invoke<unknown>('set_remote_proxy', { ...settings })

export interface RemoteTestAnswer {
  success: boolean
  error?: string
  networkFailure?: boolean
}

export async function testRemoteServer(args: { url: string; token?: string | null }): Promise<RemoteTestAnswer> {
  // A user name and password are never sent: the page exchanges them for a token once, when the server is added.
  const answer = await invoke<unknown>('test_remote_server', args.token ? { url: args.url, token: args.token } : { url: args.url })
  const record = (answer ?? {}) as Record<string, unknown>
  return {
    success: record.success === true,
    error: typeof record.error === 'string' ? record.error : undefined,
    networkFailure: record.networkFailure === true,
  }
}

export interface HandshakeAnswer {
  success: boolean
  token?: string
  serverId?: string
  serverName?: string
  error?: string
}

export async function verifyRemoteHandshake(url: string, nonce: string): Promise<HandshakeAnswer> {
  const record = ((await invoke<unknown>('verify_remote_handshake', { url, nonce })) ?? {}) as Record<string, unknown>
  const text = (key: string) => (typeof record[key] === 'string' ? (record[key] as string) : undefined)
  return { success: record.success === true, token: text('token'), serverId: text('serverId'), serverName: text('serverName'), error: text('error') }
}

export type PairedCredentials = Record<string, { token: string }>

// The keyring's object of server id to token; entries that are not {token} are left out.
export async function loadPairedServerCredentials(): Promise<PairedCredentials> {
  const value = await invoke<unknown>('load_paired_server_credentials')
  const credentials: PairedCredentials = {}
  if (value && typeof value === 'object' && !Array.isArray(value))
    for (const [id, entry] of Object.entries(value as Record<string, unknown>)) {
      const token = (entry as { token?: unknown } | null)?.token
      if (typeof token === 'string' && token !== '') credentials[id] = { token }
    }
  return credentials
}

export const storePairedServerCredentials = (credentials: PairedCredentials) =>
  invoke<unknown>('store_paired_server_credentials', { credentials })

export interface ClipboardAnswer {
  success: boolean
  error?: string
}

export async function copyImageToClipboard(imageUrl: string): Promise<ClipboardAnswer> {
  const record = ((await invoke<unknown>('copy_image_to_clipboard', { imageUrl })) ?? {}) as Record<string, unknown>
  return { success: record.success === true, error: typeof record.error === 'string' ? record.error : undefined }
}

// The program only logs it; the page draws its own menu.
export const showImageContextMenu = (options: { imageUrl: string; filePath: string | null; isVideo: boolean }) =>
  invokeGuarded('ContextMenu', 'show_image_context_menu', { options }, null)

export interface DroppedFile {
  name: string
  mime: string
  bytes: number[]
}

export async function readCreateDropFile(path: string): Promise<DroppedFile> {
  const record = ((await invoke<unknown>('read_create_drop_file', { path })) ?? {}) as Record<string, unknown>
  if (typeof record.name !== 'string' || typeof record.mime !== 'string' || !Array.isArray(record.bytes))
    throw new Error('The program sent an unreadable dropped file')
  return { name: record.name, mime: record.mime, bytes: record.bytes as number[] }
}

// ---- The SVP video host. Its errors reach the caller, which shows them or falls back.

// The host registers a moment after playback starts, and its geometry follows the first frame: until then these
// texts say "not yet", not "no".
const SVP_NOT_YET = ['SVP video host is not registered', 'video geometry is not ready']
export const SVP_TRIES = 5
export const SVP_RETRY_DELAY_MS = 250

export async function withSvpRetry<T>(call: () => Promise<T>, wait = (ms: number) => new Promise((r) => setTimeout(r, ms))): Promise<T> {
  for (let attempt = 1; ; attempt++) {
    try {
      return await call()
    } catch (error) {
      const text = error instanceof Error ? error.message : String(error)
      if (attempt >= SVP_TRIES || !SVP_NOT_YET.some((part) => text.includes(part))) throw error
    }
    await wait(SVP_RETRY_DELAY_MS)
  }
}

export interface SvpHostLease {
  hostId: string
  hostEpoch: number
}

// The page names its video hosts: the program's prefix and 32 hex digits, fresh for every lease, so that the
// files the web view's hook keeps for one video never stand for the next.
export function newSvpHostId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16))
  return `quillmarsh-svp-host-${Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('')}`
}

// A new epoch from the program (it answers the number), under a new host id.
export async function acquireSvpVideoHostEpoch(): Promise<SvpHostLease> {
  const epoch = await invoke<unknown>('acquire_svp_video_host_epoch')
  if (typeof epoch !== 'number' || !Number.isSafeInteger(epoch) || epoch < 1)
    throw new Error('The program sent an unreadable video host epoch')
  return { hostId: newSvpHostId(), hostEpoch: epoch }
}

export interface SvpPlaybackUpdate {
  hostId: string
  hostEpoch: number
  hostRevision: number
  enabled: boolean
  mediaKey?: string
  path?: string
  resizeRevision?: number
  width?: number
  height?: number
  fps?: number
  duration?: number
  paused?: boolean
}

export const updateSvpManagerPlayback = (update: SvpPlaybackUpdate) =>
  withSvpRetry(() => invoke<unknown>('update_svp_manager_playback', { update }))

export interface LocalVideoResolutionUpdate {
  hostId: string
  hostEpoch: number
  hostRevision: number
  // null: the original size.
  bounds: { maxWidth: number; maxHeight: number } | null
}

export const configureLocalVideoResolution = (update: LocalVideoResolutionUpdate) =>
  withSvpRetry(async () => (await invoke<unknown>('configure_local_video_resolution', { update })) === true)

export const verifyLocalVideoResolution = (update: LocalVideoResolutionUpdate) =>
  withSvpRetry(async () => (await invoke<unknown>('verify_local_video_resolution', { update })) === true)
