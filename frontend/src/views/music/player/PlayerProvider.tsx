// The music player: one <audio> element in the layout, outside the routed view, so playback goes on while the
// user moves between views. It plays the queue (queue.ts), asks the listing the queue came from for its next
// page as the queue nears its end, goes on with related tracks when it runs out, and skips a track that cannot
// be played after telling the user the server's reason.
import { useQueryClient } from '@tanstack/react-query'
import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from 'react'
import { mediaErrorText, mediaUrl } from '../../../api/client'
import { getRelatedTracks, listTracks, MUSIC_PAGE_SIZE, patchTrackEverywhere, setTrackFavorite, type TrackRecord } from '../../../api/music'
import { useToast } from '../../../components/Toasts'
import { PlayerContext, type PlayerControls, type QueueSource } from './context'
import { listenAll } from './listenAll'
import {
  clearUpcoming,
  continueWith,
  currentTrack,
  EMPTY_QUEUE,
  enqueue as enqueueTracks,
  excludeIds,
  jumpTo,
  listingHasMore,
  pageToFetch,
  playFrom as startQueue,
  playNext as insertNext,
  previousStep,
  removeAt,
  upcoming,
  withFavorite,
  withListingPage,
  type QueueState,
} from './queue'

export const CANNOT_PLAY = 'This track cannot be played'
// After this many tracks in a row fail, the player stops rather than run through the whole library.
export const MAX_FAILURES_IN_A_ROW = 5

const VOLUME_KEY = 'quillmarsh.music.volume'
const CONTINUE_KEY = 'quillmarsh.music.continueRelated'

function storedVolume(): number {
  const value = Number(localStorage.getItem(VOLUME_KEY) ?? '1')
  return Number.isFinite(value) && value >= 0 && value <= 1 ? value : 1
}

// What the player bar reads and does; the views see only the narrower PlayerControls.
export interface PlayerInternals {
  queue: QueueState
  current: TrackRecord | null
  // Whether the audio element is in the page (its events can be followed).
  audioReady: boolean
  // The audio element, for effects and handlers (never read while rendering).
  audioElement(): HTMLAudioElement | null
  seek(seconds: number): void
  playing: boolean
  volume: number
  continueRelated: boolean
  toggle(): void
  next(): void
  previous(): void
  jump(index: number): void
  remove(index: number): void
  clear(): void
  setVolume(volume: number): void
  setContinueRelated(on: boolean): void
  toggleFavorite(): void
  // The tracks related to the current one, leaving out the recently played and queued.
  related(): Promise<{ tracks: TrackRecord[]; reason: string | null }>
  playRelated(tracks: TrackRecord[]): void
}

const InternalsContext = createContext<PlayerInternals | null>(null)

export function usePlayerInternals(): PlayerInternals | null {
  return useContext(InternalsContext)
}

// The favourites a cached music answer holds, by track id.
function favoritesIn(data: unknown): Map<number, boolean> {
  const found = new Map<number, boolean>()
  if (!data || typeof data !== 'object') return found
  const record = data as { tracks?: unknown; track?: unknown }
  const tracks = Array.isArray(record.tracks) ? (record.tracks as TrackRecord[]) : []
  if (record.track && typeof record.track === 'object') tracks.push(record.track as TrackRecord)
  for (const track of tracks)
    if (typeof track?.id === 'number' && typeof track.is_favorite === 'boolean') found.set(track.id, track.is_favorite)
  return found
}

// Space plays and pauses, except where it types or works a field (a slider takes no space of its own).
function spaceBelongsToTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false
  if (target.isContentEditable) return true
  if (target instanceof HTMLInputElement) return target.type !== 'range'
  return target.closest('textarea, select, audio, video, [contenteditable]') !== null
}

export function PlayerProvider({ children }: { children: ReactNode }) {
  const client = useQueryClient()
  const toast = useToast()
  const [queue, setQueue] = useState<QueueState>(EMPTY_QUEUE)
  // Bumped whenever the audio element must load the current track from its start.
  const [generation, setGeneration] = useState(0)
  const audioRef = useRef<HTMLAudioElement | null>(null)
  const [audioReady, setAudioReady] = useState(false)
  const audioElement = useCallback(() => audioRef.current, [])
  const attachAudio = useCallback((element: HTMLAudioElement | null) => {
    audioRef.current = element
    setAudioReady(element !== null)
  }, [])
  const [playing, setPlaying] = useState(false)
  const [volume, setVolumeState] = useState(storedVolume)
  const [continueRelated, setContinueRelatedState] = useState(() => localStorage.getItem(CONTINUE_KEY) !== 'false')
  const queueRef = useRef(queue)
  const continueRef = useRef(continueRelated)
  const failures = useRef(0)
  // The listing page being asked for, so the prefetch and an advance share one request.
  const pageLoad = useRef<{ source: QueueSource; page: number; done: Promise<void> } | null>(null)

  useEffect(() => {
    queueRef.current = queue
  }, [queue])
  useEffect(() => {
    continueRef.current = continueRelated
  }, [continueRelated])

  // A change of the queue; `load` restarts the audio element on the (new) current track.
  const change = useCallback((step: (state: QueueState) => QueueState, load: boolean) => {
    const next = step(queueRef.current)
    queueRef.current = next
    setQueue(next)
    if (load) setGeneration((value) => value + 1)
  }, [])

  const current = currentTrack(queue)
  const currentUrl = current ? mediaUrl(current.stream_url) : null

  // A layout effect: a click's play() then still runs within the click, which browsers require before sound.
  useLayoutEffect(() => {
    const audio = audioRef.current
    if (!audioReady || !audio) return
    if (currentUrl === null) {
      if (audio.getAttribute('src') === null) return
      audio.pause()
      audio.removeAttribute('src')
      return
    }
    audio.src = currentUrl
    // A refused play (no user gesture yet) leaves the track paused at its start; the play button starts it.
    void audio.play()?.catch(() => {})
    // The generation alone restarts the same track (played again, or "previous" at its start).
  }, [audioReady, currentUrl, generation])

  useEffect(() => {
    if (audioReady && audioRef.current) audioRef.current.volume = volume
  }, [audioReady, volume])

  const loadNextPage = useCallback((): Promise<void> => {
    const state = queueRef.current
    const page = pageToFetch({ ...state, index: Math.max(state.index, state.items.length - 1) })
    const source = state.source
    if (page === null || source?.kind !== 'tracks') return Promise.resolve()
    const running = pageLoad.current
    if (running && running.source === source && running.page === page) return running.done
    const done = listTracks(source.filters, page, MUSIC_PAGE_SIZE)
      .then((answer) => {
        // The user may have started another queue meanwhile: the page belongs to the old one.
        if (queueRef.current.source !== source) return
        change((latest) => withListingPage(latest, page, answer.tracks, answer.total), false)
      })
      .catch((error: unknown) => toast(error instanceof Error ? error.message : String(error), 'error'))
      .finally(() => {
        if (pageLoad.current?.done === done) pageLoad.current = null
      })
    pageLoad.current = { source, page, done }
    return done
  }, [change, toast])

  // The next listing page is asked for before the queue runs out, so the music does not stop between pages.
  const wantedPage = pageToFetch(queue)
  useEffect(() => {
    if (wantedPage !== null) void loadNextPage()
  }, [wantedPage, queue.source, loadNextPage])

  const relatedFor = useCallback(async (track: TrackRecord, state: QueueState) => {
    const answer = await getRelatedTracks(track.id, excludeIds(state), undefined, track.library_id)
    return { tracks: answer.tracks, reason: answer.reason }
  }, [])

  // Goes to the next track: the queue's, else the listing's next page, else related tracks (when switched on).
  const advance = useCallback(async () => {
    let state = queueRef.current
    if (state.index + 1 < state.items.length) return change((latest) => jumpTo(latest, latest.index + 1), true)
    if (listingHasMore(state)) {
      await loadNextPage()
      state = queueRef.current
      if (state.index + 1 < state.items.length) return change((latest) => jumpTo(latest, latest.index + 1), true)
    }
    const last = currentTrack(state)
    if (!last || !continueRef.current) return
    try {
      const answer = await relatedFor(last, state)
      // Another queue started while the answer was on its way.
      if (currentTrack(queueRef.current) !== last) return
      if (answer.tracks.length === 0) toast(answer.reason ?? 'No further related tracks in this library')
      else change((latest) => continueWith(latest, answer.tracks), true)
    } catch (error) {
      toast(error instanceof Error ? error.message : String(error), 'error')
    }
  }, [change, loadNextPage, relatedFor, toast])

  const onEnded = useCallback(() => void advance(), [advance])

  const onError = useCallback(() => {
    const audio = audioRef.current
    const failed = currentTrack(queueRef.current)
    if (!audio || !failed || !audio.getAttribute('src')) return
    const url = mediaUrl(failed.stream_url)
    failures.current += 1
    const giveUp = failures.current >= MAX_FAILURES_IN_A_ROW
    void mediaErrorText(url).then((reason) => {
      toast(reason ?? CANNOT_PLAY, 'error')
      if (!giveUp && currentTrack(queueRef.current) === failed) void advance()
    })
  }, [advance, toast])

  useEffect(() => {
    const audio = audioRef.current
    if (!audioReady || !audio) return
    const onPlay = () => setPlaying(true)
    const onPause = () => setPlaying(false)
    const onPlaying = () => {
      failures.current = 0
    }
    return listenAll(audio, { play: onPlay, pause: onPause, playing: onPlaying, ended: onEnded, error: onError })
  }, [audioReady, onEnded, onError])

  const toggle = useCallback(() => {
    const audio = audioRef.current
    if (!audio || !currentTrack(queueRef.current)) return
    if (audio.paused) void audio.play()?.catch(() => {})
    else audio.pause()
  }, [])

  const hasTrack = current !== null
  useEffect(() => {
    if (!hasTrack) return
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== ' ' || event.repeat || event.defaultPrevented) return
      if (event.ctrlKey || event.altKey || event.metaKey || event.shiftKey) return
      if (spaceBelongsToTarget(event.target)) return
      // A focused button would also take the key as a click.
      event.preventDefault()
      toggle()
    }
    const onKeyUp = (event: KeyboardEvent) => {
      if (event.key === ' ' && !spaceBelongsToTarget(event.target)) event.preventDefault()
    }
    window.addEventListener('keydown', onKeyDown)
    window.addEventListener('keyup', onKeyUp)
    return () => {
      window.removeEventListener('keydown', onKeyDown)
      window.removeEventListener('keyup', onKeyUp)
    }
  }, [hasTrack, toggle])

  // A favourite set in a view shows on the queue's copy of that track.
  useEffect(
    () =>
      client.getQueryCache().subscribe((event) => {
        if (event.type !== 'updated' || event.query.queryKey[0] !== 'music') return
        const found = favoritesIn(event.query.state.data)
        if (found.size === 0) return
        const state = queueRef.current
        let next = state
        for (const track of state.items) {
          const isFavorite = found.get(track.id)
          if (isFavorite !== undefined) next = withFavorite(next, track.id, isFavorite)
        }
        if (next !== state) change(() => next, false)
      }),
    [client, change],
  )

  const controls = useMemo<PlayerControls>(
    () => ({
      playFrom: (source, tracks, index) => {
        failures.current = 0
        change((state) => startQueue(state, source, tracks, index), true)
      },
      playNext: (track) => {
        const empty = queueRef.current.index < 0
        change((state) => insertNext(state, track), empty)
      },
      enqueue: (tracks) => {
        const empty = queueRef.current.index < 0
        change((state) => enqueueTracks(state, tracks), empty && tracks.length > 0)
      },
      current,
      queue: upcoming(queue),
    }),
    [change, current, queue],
  )

  const internals = useMemo<PlayerInternals>(
    () => ({
      queue,
      current,
      audioReady,
      audioElement,
      seek: (seconds) => {
        if (audioRef.current) audioRef.current.currentTime = seconds
      },
      playing,
      volume,
      continueRelated,
      toggle,
      next: () => void advance(),
      previous: () => {
        const audio = audioRef.current
        const step = previousStep(queueRef.current, audio?.currentTime ?? 0)
        if (step.kind === 'go') change((state) => jumpTo(state, step.index), true)
        else if (audio) audio.currentTime = 0
      },
      jump: (index) => change((state) => jumpTo(state, index), true),
      remove: (index) => change((state) => removeAt(state, index), false),
      clear: () => change(clearUpcoming, false),
      setVolume: (value) => {
        const clamped = Math.min(1, Math.max(0, value))
        localStorage.setItem(VOLUME_KEY, String(clamped))
        setVolumeState(clamped)
      },
      setContinueRelated: (on) => {
        localStorage.setItem(CONTINUE_KEY, String(on))
        continueRef.current = on
        setContinueRelatedState(on)
      },
      toggleFavorite: () => {
        const track = currentTrack(queueRef.current)
        if (!track) return
        const wanted = !track.is_favorite
        setTrackFavorite(track.id, wanted, track.library_id)
          .then((answer) => {
            change((state) => withFavorite(state, track.id, answer.is_favorite), false)
            patchTrackEverywhere(client, track, { is_favorite: answer.is_favorite })
          })
          .catch((error: unknown) => toast(error instanceof Error ? error.message : String(error), 'error'))
      },
      related: () => {
        const track = currentTrack(queueRef.current)
        if (!track) return Promise.resolve({ tracks: [], reason: null })
        return relatedFor(track, queueRef.current)
      },
      playRelated: (tracks) => change((state) => continueWith(state, tracks), true),
    }),
    [queue, current, audioReady, audioElement, playing, volume, continueRelated, toggle, advance, change, client, toast, relatedFor],
  )

  return (
    <PlayerContext.Provider value={controls}>
      <InternalsContext.Provider value={internals}>
        {children}
        {/* The one element that plays music; the player bar drives it. Music files carry no captions. */}
        {/* eslint-disable-next-line jsx-a11y/media-has-caption -- see above */}
        <audio ref={attachAudio} data-testid="music-audio" preload="auto" />
      </InternalsContext.Provider>
    </PlayerContext.Provider>
  )
}
