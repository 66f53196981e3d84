// The add-ons' own settings (/api/settings/auto-tagger, /age-detection/*, /whisper, /cast, /svp) with the live state
// each route reports, and the two installs started from Settings (cast and the age detector). Views use the hooks;
// the keys, paths, defaults, the form-to-body mapping and the badge and parameter-string rules stay here.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query'
import { addonKeys, getAddon, isErrorStatus, TAGGER_ADDON_ID, type AddonStatus } from './addons'
import { apiRequest } from './client'
import type { MutationCallbacks } from './queryClient'

// The statuses are read again this often while the section is shown (and after every save or install).
export const ADDON_SETTINGS_POLL_MS = 10_000

export const TAGGER_MODELS = ['vit-v3', 'eva02-large-v3', 'swinv2-v3'] as const
export const TAGGER_DEVICES = ['auto', 'cuda', 'cpu'] as const

export interface AutoTaggerSettings {
  model: string
  device: string
  general_threshold: number
  character_threshold: number
  [other: string]: unknown
}

export interface AgeDetectionStatus {
  dependencies: Record<string, unknown>
  enabled: boolean
  installed: boolean
  installing: boolean
  running: boolean
}

export interface LiveState {
  installed: boolean
  running: boolean
}

export interface CastSettings {
  enabled: boolean
  installed: boolean
  installing: boolean
  running: boolean
  status: LiveState
  [other: string]: unknown
}

export const WHISPER_MODEL_SIZES = ['tiny', 'base', 'small', 'medium', 'large-v2', 'large-v3'] as const
export const WHISPER_TASKS = ['transcribe', 'translate'] as const
export const WHISPER_DEVICES = ['auto', 'cuda', 'cpu'] as const
export const WHISPER_COMPUTE_TYPES = ['auto', 'float16', 'float32', 'int8', 'int8_float16'] as const
export const WHISPER_STYLES = ['outline', 'shadow', 'plain'] as const

export interface WhisperSettings {
  enabled: boolean
  auto_generate: boolean
  model_size: string
  language: string
  task: string
  chunk_duration: number
  beam_size: number
  device: string
  compute_type: string
  vad_filter: boolean
  suppress_nst: boolean
  cache_subtitles: boolean
  subtitle_font: string
  subtitle_font_size: number
  subtitle_style: string
  subtitle_color: string
  subtitle_outline_color: string
  subtitle_bg_opacity: number
  temperature?: number
  status: LiveState & { faster_whisper_installed: boolean }
  [other: string]: unknown
}

export const SVP_SHADERS = [1, 2, 11, 13, 21, 23] as const
export const SVP_FPS = { min: 15, max: 144 } as const
export const SVP_CUSTOM_STRINGS = ['custom_super', 'custom_analyse', 'custom_smooth'] as const
export type SvpCustomString = (typeof SVP_CUSTOM_STRINGS)[number]

export interface SvpPreset {
  name: string
  description: string
}

export interface SvpSettings {
  enabled: boolean
  target_fps: number
  preset: string
  use_nvof: boolean
  shader: number
  artifact_masking: number
  frame_interpolation: number
  custom_super: string | null
  custom_analyse: string | null
  custom_smooth: string | null
  target_bitrate?: string | null
  presets: Record<string, SvpPreset>
  status: LiveState & { ready: boolean }
  [other: string]: unknown
}

export interface InstallAnswer {
  addon_id: string
  message: string
  status: string
}

// The sections' defaults, as the program lays them under what is stored. A section stored as something other than an
// object (a POST may replace it whole) is answered as it is, without its live members; the page then shows these.
const NOT_INSTALLED: LiveState = { installed: false, running: false }

export const AUTO_TAGGER_DEFAULTS: AutoTaggerSettings = {
  character_threshold: 0.75,
  device: 'auto',
  general_threshold: 0.35,
  model: 'vit-v3',
}

export const CAST_DEFAULTS: CastSettings = { enabled: true, installed: false, installing: false, running: false, status: NOT_INSTALLED }

export const WHISPER_DEFAULTS: WhisperSettings = {
  auto_generate: false,
  beam_size: 8,
  cache_subtitles: true,
  chunk_duration: 30,
  compute_type: 'auto',
  device: 'auto',
  enabled: false,
  language: 'ja',
  model_size: 'medium',
  subtitle_bg_opacity: 0.75,
  subtitle_color: '#ffffff',
  subtitle_font: 'Trebuchet MS',
  subtitle_font_size: 1.3,
  subtitle_outline_color: '#000000',
  subtitle_style: 'outline',
  suppress_nst: true,
  task: 'translate',
  vad_filter: true,
  status: { ...NOT_INSTALLED, faster_whisper_installed: false },
}

export const SVP_DEFAULTS: SvpSettings = {
  artifact_masking: 100,
  custom_analyse: null,
  custom_smooth: null,
  custom_super: null,
  enabled: false,
  frame_interpolation: 2,
  preset: 'balanced',
  shader: 23,
  target_fps: 60,
  use_nvof: true,
  presets: {},
  status: { ...NOT_INSTALLED, ready: false },
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

// What a panel shows of an answer: the answer over the section's defaults, or the defaults alone when the answer is
// not an object.
export function overDefaults<T extends object>(answer: unknown, defaults: T): T {
  return isObject(answer) ? { ...defaults, ...answer } : { ...defaults }
}

// Values equal for a form: the same JSON, an absent member and null being the same (nothing stored).
function sameValue(a: unknown, b: unknown): boolean {
  return JSON.stringify(a ?? null) === JSON.stringify(b ?? null)
}

// The body of a save: only the members the form changed from what is stored. An empty custom string is sent as ""
// (the preset's string is then used); Clear has put null in the form, which is sent as null.
export function changedMembers<T extends object>(stored: T, form: Partial<T>): Partial<T> {
  const body: Partial<T> = {}
  for (const key of Object.keys(form) as (keyof T)[]) {
    if (!sameValue(form[key], stored[key])) body[key] = form[key]
  }
  return body
}

export type BadgeTone = 'idle' | 'good' | 'bad'

export interface PanelBadge {
  text: 'Not installed' | 'Installed' | 'Running' | 'Error'
  tone: BadgeTone
  // Why the add-on is not running, shown beside the badge.
  error: string | null
}

// A panel header's badge from what its route reports: an error first, then running, then installed.
export function panelBadge({ installed, running, error = null }: LiveState & { error?: string | null }): PanelBadge {
  if (error !== null) return { text: 'Error', tone: 'bad', error }
  if (running) return { text: 'Running', tone: 'good', error: null }
  return installed ? { text: 'Installed', tone: 'idle', error: null } : { text: 'Not installed', tone: 'idle', error: null }
}

// The Auto Tagger's state as Settings › Add-ons reads it. A state change under way counts as installed.
export function taggerLive(status: AddonStatus | undefined, installed: boolean): LiveState & { error: string | null } {
  if (status === undefined) return { installed: false, running: false, error: null }
  if (isErrorStatus(status)) return { installed, running: false, error: status.error }
  return { installed, running: status === 'running', error: null }
}

// What the SVP add-on takes in a parameter string; it refuses anything else when a stream starts.
const SVP_PARAM_SYNTAX = /^[A-Za-z0-9_{}[\]:,. -]*$/
export const SVP_SYNTAX_WARNING =
  'Only SVP parameter syntax is allowed: letters, digits, _ { } [ ] : , . - and spaces. The SVP add-on refuses this string.'

// The warning for a custom parameter string, or null when it is SVP parameter syntax (or empty, or cleared).
export function svpStringWarning(text: string | null | undefined): string | null {
  if (text === null || text === undefined || SVP_PARAM_SYNTAX.test(text)) return null
  const others = [...new Set([...text].filter((character) => !SVP_PARAM_SYNTAX.test(character)))]
  return `${SVP_SYNTAX_WARNING} Not allowed: ${others.map((character) => (character.trim() === '' ? JSON.stringify(character) : character)).join(' ')}`
}

export const addonSettingsKeys = {
  all: ['addon-settings'] as const,
  autoTagger: ['addon-settings', 'auto-tagger'] as const,
  ageDetection: ['addon-settings', 'age-detection'] as const,
  cast: ['addon-settings', 'cast'] as const,
  whisper: ['addon-settings', 'whisper'] as const,
  svp: ['addon-settings', 'svp'] as const,
}

// The settings routes' refusals of a body come as plain text.
const asPosted = (body: unknown) => ({ body, plainTextErrors: true })

export const getAutoTagger = () => apiRequest<unknown>('GET', '/settings/auto-tagger')
// A running tagger is restarted before the answer comes, which takes up to the stop's 5 s and the start's 30 s.
export const updateAutoTagger = (change: Partial<AutoTaggerSettings>) =>
  apiRequest<unknown>('POST', '/settings/auto-tagger', asPosted(change))
export const getAgeDetection = () => apiRequest<AgeDetectionStatus>('GET', '/settings/age-detection/status')
export const toggleAgeDetection = (enabled: boolean) =>
  apiRequest<{ enabled: boolean; success: boolean }>('POST', '/settings/age-detection/toggle', asPosted({ enabled }))
export const getCast = () => apiRequest<unknown>('GET', '/settings/cast')
export const updateCast = (change: Partial<CastSettings>) => apiRequest<unknown>('POST', '/settings/cast', asPosted(change))
export const getWhisper = () => apiRequest<unknown>('GET', '/settings/whisper')
export const updateWhisper = (change: Partial<WhisperSettings>) =>
  apiRequest<unknown>('POST', '/settings/whisper', asPosted(change))
export const getSvp = () => apiRequest<unknown>('GET', '/settings/svp')
export const updateSvp = (change: Partial<SvpSettings>) => apiRequest<unknown>('POST', '/settings/svp', asPosted(change))

export type SettingsInstall = 'cast' | 'age-detection'

// An install runs pip for as long as the package index needs: no time-out.
export const installFromSettings = (which: SettingsInstall) =>
  apiRequest<InstallAnswer>('POST', `/settings/${which}/install`, { timeoutMs: null, plainTextErrors: true })

const polled = { refetchInterval: ADDON_SETTINGS_POLL_MS } as const

export function useAutoTaggerSettings() {
  return useQuery({ queryKey: addonSettingsKeys.autoTagger, queryFn: getAutoTagger, ...polled, select: (answer) => overDefaults(answer, AUTO_TAGGER_DEFAULTS) })
}

// The tagger's state, from the Add-ons routes.
export function useTaggerAddon() {
  return useQuery({ queryKey: addonKeys.one(TAGGER_ADDON_ID), queryFn: () => getAddon(TAGGER_ADDON_ID), ...polled })
}

export function useAgeDetection() {
  return useQuery({ queryKey: addonSettingsKeys.ageDetection, queryFn: getAgeDetection, ...polled })
}

export function useCastSettings() {
  return useQuery({ queryKey: addonSettingsKeys.cast, queryFn: getCast, ...polled, select: (answer) => overDefaults(answer, CAST_DEFAULTS) })
}

export function useWhisperSettings() {
  return useQuery({ queryKey: addonSettingsKeys.whisper, queryFn: getWhisper, ...polled, select: (answer) => overDefaults(answer, WHISPER_DEFAULTS) })
}

export function useSvpSettings() {
  return useQuery({ queryKey: addonSettingsKeys.svp, queryFn: getSvp, ...polled, select: (answer) => overDefaults(answer, SVP_DEFAULTS) })
}

// A save's answer is the section without the live members the GET adds; until the GET is read again (at once) the
// panel keeps the live members it had.
function keepLive(previous: unknown, answer: unknown, live: readonly string[]): unknown {
  if (!isObject(answer) || !isObject(previous)) return answer
  const kept = Object.fromEntries(live.filter((key) => key in previous).map((key) => [key, previous[key]]))
  return { ...answer, ...kept }
}

function useSectionUpdate<Change>(
  key: readonly string[],
  send: (change: Change) => Promise<unknown>,
  live: readonly string[],
  { onSuccess, onError }: MutationCallbacks<unknown, Change>,
  alsoRefresh: readonly (readonly string[])[] = [],
) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: send,
    onSuccess: (answer, change) => {
      client.setQueryData(key, (previous: unknown) => keepLive(previous, answer, live))
      onSuccess?.(answer, change)
    },
    onError,
    // Every panel's live state is read again (a restarted tagger, or one whose restart failed).
    onSettled: async () => {
      await Promise.all([addonSettingsKeys.all, ...alsoRefresh].map((queryKey) => client.invalidateQueries({ queryKey })))
    },
  })
}

export function useUpdateAutoTagger(callbacks: MutationCallbacks<unknown, Partial<AutoTaggerSettings>> = {}) {
  return useSectionUpdate(addonSettingsKeys.autoTagger, updateAutoTagger, [], callbacks, [addonKeys.one(TAGGER_ADDON_ID), addonKeys.list])
}

export function useToggleAgeDetection(callbacks: MutationCallbacks<unknown, boolean> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: toggleAgeDetection,
    onSuccess: (answer, enabled) => {
      client.setQueryData<AgeDetectionStatus>(addonSettingsKeys.ageDetection, (previous) => previous && { ...previous, enabled: answer.enabled })
      callbacks.onSuccess?.(answer, enabled)
    },
    onError: callbacks.onError,
    onSettled: () => client.invalidateQueries({ queryKey: addonSettingsKeys.all }),
  })
}

export function useUpdateCast(callbacks: MutationCallbacks<unknown, Partial<CastSettings>> = {}) {
  return useSectionUpdate(addonSettingsKeys.cast, updateCast, ['installed', 'installing', 'running', 'status'], callbacks)
}

export function useUpdateWhisper(callbacks: MutationCallbacks<unknown, Partial<WhisperSettings>> = {}) {
  return useSectionUpdate(addonSettingsKeys.whisper, updateWhisper, ['status'], callbacks)
}

export function useUpdateSvp(callbacks: MutationCallbacks<unknown, Partial<SvpSettings>> = {}) {
  return useSectionUpdate(addonSettingsKeys.svp, updateSvp, ['status', 'presets'], callbacks)
}

export function useInstallFromSettings(which: SettingsInstall, { onSuccess, onError }: MutationCallbacks<InstallAnswer> = {}) {
  const client = useQueryClient()
  return useMutation({
    // The Add-ons section's installs share the key, so its list reads the state as often while one runs.
    mutationKey: addonKeys.action,
    mutationFn: () => installFromSettings(which),
    onSuccess: (answer) => onSuccess?.(answer, undefined),
    onError,
    onSettled: async () => {
      await Promise.all([client.invalidateQueries({ queryKey: addonSettingsKeys.all }), client.invalidateQueries({ queryKey: addonKeys.all })])
    },
  })
}
