// Subtitles made by the Whisper add-on while a video plays: the generation's start and stop, its growing WebVTT
// file, and the rules the player follows with them (which cues are new, where they sit on a stream that began
// part-way, how they look, and what the Subtitles menu offers). The add-on's state and the user's preferences come
// from the Whisper settings (addonSettings.ts).
import { useQueryClient } from '@tanstack/react-query'
import { addonKeys } from './addons'
import { addonSettingsKeys, type InstallAnswer, type WhisperSettings } from './addonSettings'
import { apiRequest, mediaUrl } from './client'

export const WHISPER_ADDON_ID = 'whisper-subtitles'

export const NOT_INSTALLED_TEXT = 'Whisper add-on not installed'
export const INSTALLING_TEXT = 'Installing…'
export const NOT_RUNNING_TEXT = 'Whisper add-on is not running'
export const DIRECT_FILE_TEXT = 'Subtitles can be made only for videos in a watched folder'
export const OFF_TEXT = 'Off'
export const GENERATE_TEXT = 'Generate subtitles…'
export const TRANSCRIBE_TEXT = 'Transcribe'
export const TRANSLATE_TEXT = 'Translate to English'
export const STOP_TEXT = 'Stop generating'
export const READY_TEXT = 'Subtitles ready'
export const READY_CACHED_TEXT = 'Subtitles ready (cached)'
export const FAILED_PREFIX = 'Subtitles failed: '

export type WhisperTask = 'transcribe' | 'translate'

export interface GenerateRequest {
  file_path: string
  image_id?: number | null
  start_position?: number | null
  language?: string | null
  task?: string | null
}

export interface GenerateAnswer {
  stream_id: string
  vtt_url: string
  events_url: string
  cached?: boolean
  completed?: boolean
  [other: string]: unknown
}

export interface Generation {
  streamId: string
  // The subtitle file, absolute where media URLs are; its path under the API base is what the page reads.
  vttUrl: string
  vttPath: string
  // The event stream's path under the API base.
  eventsPath: string
  cached: boolean
  completed: boolean
}

// The program answers its URLs from the server's root; the page's requests name paths under the API base.
const API_ROOT = '/api'
export function underApiBase(path: string): string {
  return path.startsWith(`${API_ROOT}/`) ? path.slice(API_ROOT.length) : path
}

export function generationOf(answer: GenerateAnswer): Generation {
  return {
    streamId: answer.stream_id,
    vttUrl: mediaUrl(answer.vtt_url),
    vttPath: underApiBase(answer.vtt_url),
    eventsPath: underApiBase(answer.events_url),
    cached: answer.cached === true,
    completed: answer.completed === true,
  }
}

export async function startGeneration(request: GenerateRequest, signal?: AbortSignal): Promise<Generation> {
  const answer = await apiRequest<GenerateAnswer>('POST', '/settings/whisper/generate', { body: request, plainTextErrors: true, signal })
  return generationOf(answer)
}

// Ends every generation the add-on runs; the page sends it only for its own unfinished one.
export function stopGenerations(keepalive = false): Promise<void> {
  return apiRequest<unknown>('POST', '/settings/whisper/stop', { keepalive }).then(
    () => undefined,
    () => undefined,
  )
}

// The subtitle file as written so far ("" when the add-on has written nothing yet).
export async function readSubtitleFile(vttPath: string): Promise<string> {
  const answer = await apiRequest<unknown>('GET', vttPath)
  return typeof answer === 'string' ? answer : ''
}

// An install runs pip for as long as the package index needs: no time-out.
export const installWhisper = () =>
  apiRequest<InstallAnswer>('POST', '/settings/whisper/install', { timeoutMs: null, plainTextErrors: true })

export const startWhisperAddon = () => apiRequest<unknown>('POST', `/addons/${WHISPER_ADDON_ID}/start`, { timeoutMs: null })

// After an install or a start, the add-on's state is read again.
export function useWhisperRefresh(): () => Promise<void> {
  const client = useQueryClient()
  return async () => {
    await Promise.all([client.invalidateQueries({ queryKey: addonSettingsKeys.whisper }), client.invalidateQueries({ queryKey: addonKeys.all })])
  }
}

export interface Cue {
  start: number
  end: number
  text: string
}

// "00:01:05.250", "01:05.250" or "1:05.250" in seconds, or null.
export function parseCueTime(text: string): number | null {
  const match = /^(?:(\d+):)?(\d{1,2}):(\d{1,2}(?:\.\d+)?)$/.exec(text.trim())
  if (!match) return null
  const [, hours, minutes, seconds] = match
  return Number(hours ?? 0) * 3600 + Number(minutes) * 60 + Number(seconds)
}

// The cues of a WebVTT text: blocks parted by empty lines, each with a timing line (an identifier before it and
// cue settings after the end time are allowed) and its text.
export function parseVtt(text: string): Cue[] {
  const cues: Cue[] = []
  const blocks = text.replace(/\r\n?/g, '\n').split(/\n{2,}/)
  for (const block of blocks) {
    const lines = block.split('\n')
    const timing = lines.findIndex((line) => line.includes('-->'))
    if (timing < 0) continue
    const [from, rest = ''] = lines[timing].split('-->')
    const start = parseCueTime(from)
    const end = parseCueTime(rest.trim().split(/\s+/)[0] ?? '')
    if (start === null || end === null) continue
    cues.push({ start, end, text: lines.slice(timing + 1).join('\n').replace(/\n+$/, '') })
  }
  return cues
}

const cueKey = (cue: Cue) => `${cue.start}|${cue.end}|${cue.text}`

// The cues a track holds, each once: the file's cues and the streamed ones arrive in any order and overlap.
export class CueBook {
  private readonly seen = new Set<string>()
  private readonly held: Cue[] = []

  // The cues of `incoming` not held yet (each once, in the order given), now held.
  add(incoming: readonly Cue[]): Cue[] {
    const added: Cue[] = []
    for (const cue of incoming) {
      const key = cueKey(cue)
      if (this.seen.has(key)) continue
      this.seen.add(key)
      this.held.push(cue)
      added.push(cue)
    }
    return added
  }

  // Every cue held, by start time (then end time).
  cues(): Cue[] {
    return [...this.held].sort((a, b) => a.start - b.start || a.end - b.end)
  }
}

// A cue on a stream whose own clock began at `offset` seconds into the video: moved back by that much; null for a
// cue that ended before the stream began.
export function placeCue(cue: Cue, offset: number): Cue | null {
  if (cue.end <= offset) return null
  return { start: Math.max(0, cue.start - offset), end: cue.end - offset, text: cue.text }
}

// What the `::cue` rule sets, from the Whisper section's style keys.
export type CueStyle = Record<'font-family' | 'font-size' | 'color' | 'text-shadow' | 'background-color', string>

type StyleKeys = Pick<
  WhisperSettings,
  'subtitle_font' | 'subtitle_font_size' | 'subtitle_style' | 'subtitle_color' | 'subtitle_outline_color' | 'subtitle_bg_opacity'
>

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value))

export function cueStyle(settings: StyleKeys): CueStyle {
  const outline = settings.subtitle_outline_color
  const shadow =
    settings.subtitle_style === 'outline'
      ? [
          [-1, -1],
          [1, -1],
          [-1, 1],
          [1, 1],
        ]
          .map(([x, y]) => `${x}px ${y}px 0 ${outline}`)
          .join(', ')
      : settings.subtitle_style === 'shadow'
        ? `2px 2px 3px ${outline}`
        : 'none'
  const size = Number.isFinite(settings.subtitle_font_size) ? settings.subtitle_font_size : 1
  const opacity = Number.isFinite(settings.subtitle_bg_opacity) ? clamp(settings.subtitle_bg_opacity, 0, 1) : 0
  return {
    'font-family': `"${settings.subtitle_font.replace(/["\\]/g, '')}", sans-serif`,
    'font-size': `${size}em`,
    color: settings.subtitle_color,
    'text-shadow': shadow,
    'background-color': `rgba(0, 0, 0, ${opacity})`,
  }
}

// The rule for the videos matching `selector`; a value that could end the rule is left out.
export function cueRule(selector: string, style: CueStyle): string {
  const body = Object.entries(style)
    .filter(([, value]) => !/[;{}<]/.test(value))
    .map(([name, value]) => `${name}: ${value};`)
    .join(' ')
  return `${selector}::cue { ${body} }`
}

// A track made for this video in this player.
export interface SubtitleTrack {
  streamId: string
  language: string | null
  task: string | null
}

// "Whisper · ja", with " → English" for a translation; "Whisper · detect" when the language was left to the model.
export function trackLabel(track: Pick<SubtitleTrack, 'language' | 'task'>): string {
  const language = track.language && track.language.trim() !== '' ? track.language.trim() : 'detect'
  return `Whisper · ${language}${track.task === 'translate' ? ' → English' : ''}`
}

// The figure beside the CC button.
export type SubtitleStatus =
  | { kind: 'idle' }
  | { kind: 'generating'; progress: number | null }
  | { kind: 'ready'; cached: boolean }
  | { kind: 'stopped' }

export function statusText(status: SubtitleStatus): string | null {
  if (status.kind === 'generating') return status.progress === null ? 'Subtitles…' : `Subtitles ${Math.round(status.progress)}%`
  if (status.kind === 'ready') return status.cached ? READY_CACHED_TEXT : READY_TEXT
  return null
}

// What the Subtitles menu shows.
export type MenuState =
  | { kind: 'loading' }
  | { kind: 'direct-file' }
  | { kind: 'not-installed' }
  | { kind: 'stopped' }
  | { kind: 'ready'; tracks: { streamId: string; label: string; selected: boolean }[]; offSelected: boolean; canGenerate: boolean; canStop: boolean }

export interface MenuInput {
  // The video is a library item in a watched folder (a direct file is not).
  inLibrary: boolean
  // The add-on's state, undefined until it is read.
  addon: { installed: boolean; running: boolean } | undefined
  tracks: readonly SubtitleTrack[]
  selected: string | null
  // This player's generation runs.
  generating: boolean
}

export function menuState({ inLibrary, addon, tracks, selected, generating }: MenuInput): MenuState {
  // The tracks already made stay offered whatever happens to the add-on afterwards.
  const offered = tracks.map((track) => ({ streamId: track.streamId, label: trackLabel(track), selected: track.streamId === selected }))
  if (!inLibrary) return { kind: 'direct-file' }
  if (offered.length === 0) {
    if (addon === undefined) return { kind: 'loading' }
    if (!addon.installed) return { kind: 'not-installed' }
    if (!addon.running) return { kind: 'stopped' }
  }
  return {
    kind: 'ready',
    tracks: offered,
    offSelected: selected === null,
    canGenerate: addon?.running === true && !generating,
    canStop: generating,
  }
}

// "m:ss" of an install's elapsed seconds.
export function elapsedText(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds))
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`
}
