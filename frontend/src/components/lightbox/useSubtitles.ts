// The lightbox's subtitles for one video: the tracks the Whisper add-on made for it in this player, the
// generation now running, and the text tracks of whichever video element plays it. The tracks outlive the
// element: a transcode started anew, smooth motion or a move to the transcode gives a new element (and perhaps a
// stream that begins part-way), and the held cues are laid on it again where they belong.
import { useEffect, useRef, useState } from 'react'
import { WHISPER_DEFAULTS, useWhisperSettings } from '../../api/addonSettings'
import { subscribeWhisperEvents, type WhisperEvent } from '../../api/events'
import {
  CueBook,
  cueStyle,
  FAILED_PREFIX,
  installWhisper,
  menuState,
  parseVtt,
  placeCue,
  readSubtitleFile,
  startGeneration,
  startWhisperAddon,
  stopGenerations,
  trackLabel,
  useWhisperRefresh,
  type Cue,
  type CueStyle,
  type Generation,
  type MenuState,
  type SubtitleStatus,
  type WhisperTask,
} from '../../api/subtitles'
import { errorMessage } from '../../errors'
import { useToast } from '../Toasts'

export interface SubtitlesController {
  menu: MenuState
  status: SubtitleStatus
  style: CueStyle
  // The Generate fields' presets: the section's language and task.
  preset: { language: string; task: WhisperTask }
  // Since when an install runs, or null.
  installingSince: number | null
  // Why the last install or start was refused, or null.
  refusal: string | null
  // The element that plays the video now, and where in the video its own clock begins.
  attach: (element: HTMLVideoElement | null, offset: number) => void
  generate: (language: string, task: WhisperTask, from?: number) => void
  stop: () => void
  select: (streamId: string | null) => void
  install: () => void
  startAddon: () => void
}

interface HeldTrack {
  streamId: string
  language: string | null
  task: string | null
  book: CueBook
}

interface Attached {
  element: HTMLVideoElement
  offset: number
  // The element's text track of each held track, with the cues already laid on it.
  tracks: Map<string, { track: TextTrack; laid: Set<Cue> }>
}

interface Running {
  generation: Generation
  // Ended: completed, failed or stopped; leaving then sends no stop.
  ended: boolean
  close: () => void
}

const canShowCues = (element: HTMLVideoElement) => typeof element.addTextTrack === 'function' && typeof VTTCue !== 'undefined'

function asTask(value: unknown): WhisperTask {
  return value === 'transcribe' ? 'transcribe' : 'translate'
}

export interface SubtitlesInput {
  filePath: string | null
  imageId: number | null
  // A library video in a watched folder; the add-on makes subtitles only for those.
  inLibrary: boolean
}

export function useSubtitles({ filePath, imageId, inLibrary }: SubtitlesInput): SubtitlesController {
  const toast = useToast()
  const refresh = useWhisperRefresh()
  const settings = useWhisperSettings().data
  const addon = settings ? settings.status : undefined
  const [tracks, setTracks] = useState<HeldTrack[]>([])
  const [selected, setSelected] = useState<string | null>(null)
  const [status, setStatus] = useState<SubtitleStatus>({ kind: 'idle' })
  const [generating, setGenerating] = useState(false)
  const [installingSince, setInstallingSince] = useState<number | null>(null)
  const [refusal, setRefusal] = useState<string | null>(null)
  const held = useRef<HeldTrack[]>([])
  const chosen = useRef<string | null>(null)
  const attached = useRef<Attached | null>(null)
  const running = useRef<Running | null>(null)
  const autoStarted = useRef<string | null>(null)
  const latest = useRef({ toast, filePath, imageId })
  useEffect(() => {
    latest.current = { toast, filePath, imageId }
  })

  // Lays every held cue not laid yet on the element's tracks, and shows the chosen one only.
  const sync = () => {
    const place = attached.current
    if (!place || !canShowCues(place.element)) return
    for (const heldTrack of held.current) {
      let entry = place.tracks.get(heldTrack.streamId)
      if (!entry) {
        entry = { track: place.element.addTextTrack('subtitles', trackLabel(heldTrack), heldTrack.language ?? ''), laid: new Set() }
        place.tracks.set(heldTrack.streamId, entry)
      }
      for (const cue of heldTrack.book.cues()) {
        if (entry.laid.has(cue)) continue
        entry.laid.add(cue)
        const placed = placeCue(cue, place.offset)
        if (placed) entry.track.addCue(new VTTCue(placed.start, placed.end, placed.text))
      }
    }
    for (const [streamId, entry] of place.tracks) {
      const mode: TextTrackMode = streamId === chosen.current ? 'showing' : 'disabled'
      if (entry.track.mode !== mode) entry.track.mode = mode
    }
    // Every other track of the element (none is the library's own) is off while one of these shows.
    if (chosen.current !== null)
      for (const track of Array.from(place.element.textTracks ?? []))
        if (![...place.tracks.values()].some((entry) => entry.track === track) && track.mode !== 'disabled') track.mode = 'disabled'
  }

  const attach = (element: HTMLVideoElement | null, offset: number) => {
    const place = attached.current
    if (element === null) {
      attached.current = null
      return
    }
    if (!place || place.element !== element || place.offset !== offset) {
      // Tracks cannot be taken off an element: the old ones are only switched off.
      if (place && place.element === element) for (const entry of place.tracks.values()) entry.track.mode = 'disabled'
      attached.current = { element, offset, tracks: new Map() }
    }
    sync()
  }

  const addCues = (streamId: string, cues: readonly Cue[]) => {
    const heldTrack = held.current.find((each) => each.streamId === streamId)
    if (!heldTrack || heldTrack.book.add(cues).length === 0) return
    sync()
  }

  // The generation ended (completed, failed, stopped): its stream is dropped, and another may start.
  const endRunning = (current: Running) => {
    current.ended = true
    current.close()
    if (running.current !== current) return
    running.current = null
    setGenerating(false)
  }

  // Leaves the running generation: its stream is dropped, and an unfinished one is stopped in the add-on.
  const leave = (keepalive: boolean) => {
    const current = running.current
    running.current = null
    if (!current) return
    current.close()
    if (!current.ended) {
      current.ended = true
      void stopGenerations(keepalive)
    }
  }

  const readFile = async (generation: Generation) => {
    try {
      addCues(generation.streamId, parseVtt(await readSubtitleFile(generation.vttPath)))
    } catch (error) {
      console.warn('[Subtitles] The subtitle file could not be read', error)
    }
  }

  // From `from` seconds into the video; by default from where the player is now.
  const generate = (language: string, task: WhisperTask, from?: number) => {
    const path = latest.current.filePath
    if (!path || running.current) return
    const place = attached.current
    const position = from ?? (place ? place.element.currentTime + place.offset : 0)
    const chosenLanguage = language.trim() === '' ? null : language.trim()
    setGenerating(true)
    setStatus({ kind: 'generating', progress: null })
    const request = {
      file_path: path,
      image_id: latest.current.imageId,
      start_position: Number.isFinite(position) ? position : 0,
      language: chosenLanguage,
      task,
    }
    // Claimed before the answer, so a second click does not start a second generation.
    const pending: Running = { generation: null as unknown as Generation, ended: false, close: () => {} }
    running.current = pending
    startGeneration(request).then(
      (generation) => {
        if (running.current !== pending) {
          // Left while the answer was on its way: the add-on's work is not wanted.
          if (!generation.completed) void stopGenerations(true)
          return
        }
        pending.generation = generation
        held.current = [...held.current, { streamId: generation.streamId, language: chosenLanguage, task, book: new CueBook() }]
        chosen.current = generation.streamId
        setTracks(held.current)
        setSelected(generation.streamId)
        sync()
        if (generation.completed) {
          void readFile(generation).then(() => {
            endRunning(pending)
            setStatus({ kind: 'ready', cached: generation.cached })
          })
          return
        }
        let read = false
        const readOnce = () => {
          if (read) return
          read = true
          void readFile(generation)
        }
        const onEvent = (event: WhisperEvent) => {
          if (pending.ended) return
          switch (event.type) {
            case 'cue':
              addCues(generation.streamId, [{ start: event.start, end: event.end, text: event.text }])
              break
            case 'progress':
              setStatus({ kind: 'generating', progress: event.progress })
              break
            case 'completed':
              endRunning(pending)
              void readFile(generation).then(() => setStatus({ kind: 'ready', cached: generation.cached }))
              break
            case 'error':
              endRunning(pending)
              setStatus({ kind: 'idle' })
              latest.current.toast(FAILED_PREFIX + event.error, 'error')
              break
            case 'stopped':
              endRunning(pending)
              setStatus({ kind: 'stopped' })
              break
            default:
              break
          }
        }
        // Events are not replayed: the file is read once the stream is open, so no cue falls between the two.
        pending.close = subscribeWhisperEvents(generation.eventsPath, onEvent, readOnce, readOnce)
      },
      (error: unknown) => {
        if (running.current === pending) running.current = null
        setGenerating(false)
        setStatus({ kind: 'idle' })
        latest.current.toast(FAILED_PREFIX + errorMessage(error), 'error')
      },
    )
  }

  const stop = () => {
    const current = running.current
    if (!current || current.ended) return
    endRunning(current)
    setStatus({ kind: 'stopped' })
    void stopGenerations()
  }

  const select = (streamId: string | null) => {
    chosen.current = streamId
    setSelected(streamId)
    sync()
  }

  const install = () => {
    if (installingSince !== null) return
    setRefusal(null)
    setInstallingSince(Date.now())
    installWhisper().then(
      () => {
        setInstallingSince(null)
        void refresh()
      },
      (error: unknown) => {
        setInstallingSince(null)
        setRefusal(errorMessage(error))
        void refresh()
      },
    )
  }

  const startAddon = () => {
    setRefusal(null)
    startWhisperAddon().then(
      () => void refresh(),
      (error: unknown) => {
        setRefusal(errorMessage(error))
        void refresh()
      },
    )
  }

  // Another video (or none): this one's tracks and generation are left behind.
  useEffect(() => {
    const onPageHide = () => leave(true)
    window.addEventListener('pagehide', onPageHide)
    return () => {
      window.removeEventListener('pagehide', onPageHide)
      leave(true)
      held.current = []
      chosen.current = null
      if (attached.current) for (const entry of attached.current.tracks.values()) entry.track.mode = 'disabled'
      attached.current = attached.current && { ...attached.current, tracks: new Map() }
      setTracks([])
      setSelected(null)
      setStatus({ kind: 'idle' })
      setGenerating(false)
    }
  }, [filePath])

  // With the section's auto_generate, a library video gets its subtitles from the beginning as it opens.
  const section = settings ?? WHISPER_DEFAULTS
  const generateRef = useRef(generate)
  useEffect(() => {
    generateRef.current = generate
  })
  const auto = inLibrary && filePath !== null && settings !== undefined && section.auto_generate === true && section.status.running
  useEffect(() => {
    if (!auto || filePath === null || autoStarted.current === filePath) return
    autoStarted.current = filePath
    generateRef.current(section.language ?? '', asTask(section.task), 0)
  }, [auto, filePath, section.language, section.task])

  return {
    menu: menuState({ inLibrary, addon, tracks, selected, generating }),
    status,
    style: cueStyle(section),
    preset: { language: section.language ?? '', task: asTask(section.task) },
    installingSince,
    refusal,
    attach,
    generate,
    stop,
    select,
    install,
    startAddon,
  }
}
