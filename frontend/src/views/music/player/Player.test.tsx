import { QueryClientProvider } from '@tanstack/react-query'
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { useEffect } from 'react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createQueryClient } from '../../../api/queryClient'
import type { TrackRecord } from '../../../api/music'
import { ToastProvider } from '../../../components/Toasts'
import { fakeServer, jsonAnswer, type FakeRequest } from '../../../testing/fakeServer'
import { usePlayer, type PlayerControls } from './context'
import { PlayerBar } from './PlayerBar'
import { PlayerProvider } from './PlayerProvider'
import { track } from './testTracks'

// jsdom plays nothing: play and pause only flip the element's state and send the events a browser sends.
const playing = new WeakSet<HTMLMediaElement>()
beforeEach(() => {
  vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(function (this: HTMLMediaElement) {
    playing.add(this)
    this.dispatchEvent(new Event('play'))
    this.dispatchEvent(new Event('playing'))
    return Promise.resolve()
  })
  vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(function (this: HTMLMediaElement) {
    if (!playing.delete(this)) return
    this.dispatchEvent(new Event('pause'))
  })
  vi.spyOn(HTMLMediaElement.prototype, 'paused', 'get').mockImplementation(function (this: HTMLMediaElement) {
    return !playing.has(this)
  })
})
afterEach(() => vi.restoreAllMocks())

// What the views see of the player, as the last render gave it.
const views: { player: PlayerControls | null } = { player: null }
function Views() {
  const controls = usePlayer()
  useEffect(() => {
    views.player = controls
  }, [controls])
  return null
}

function renderPlayer() {
  render(
    <QueryClientProvider client={createQueryClient()}>
      <ToastProvider>
        <PlayerProvider>
          <Views />
          <PlayerBar />
        </PlayerProvider>
      </ToastProvider>
    </QueryClientProvider>,
  )
}

const audio = () => screen.getByTestId('music-audio') as HTMLAudioElement
const nowPlaying = () => screen.getByTestId('player-title').textContent
const streamOf = (id: number) => `/api/music/tracks/${id}/file?library_id=lib`
const tracks = (first: number, count: number) => Array.from({ length: count }, (_, n) => track(first + n))
const relatedRequests = (id: number) => fakeServer().requestsTo('GET', `/api/music/tracks/${id}/related`)

// Plays `list` from `index` and waits until the element has the track.
async function start(list: TrackRecord[], index: number, source: Parameters<PlayerControls['playFrom']>[0]) {
  act(() => views.player!.playFrom(source, list, index))
  await waitFor(() => expect(audio().getAttribute('src')).toBe(streamOf(list[index].id)))
}

function end() {
  act(() => void audio().dispatchEvent(new Event('ended')))
}

describe('the player bar', () => {
  it('plays the chosen track, moves on at its end and goes back by the 3 s rule', async () => {
    renderPlayer()
    expect(screen.queryByTestId('player-bar')).toBeNull()
    await start(tracks(1, 3), 1, { kind: 'album', id: 1 })
    expect(nowPlaying()).toBe('Track 2')
    expect(screen.getByTestId('player-toggle').getAttribute('aria-label')).toBe('Pause')

    end()
    await waitFor(() => expect(nowPlaying()).toBe('Track 3'))
    expect(audio().getAttribute('src')).toBe(streamOf(3))

    // Within 3 s "previous" goes back; later it starts the track again.
    fireEvent.click(screen.getByTestId('player-previous'))
    await waitFor(() => expect(nowPlaying()).toBe('Track 2'))
    audio().currentTime = 42
    fireEvent.click(screen.getByTestId('player-previous'))
    expect(audio().currentTime).toBe(0)
    expect(nowPlaying()).toBe('Track 2')

    fireEvent.click(screen.getByTestId('player-next'))
    await waitFor(() => expect(nowPlaying()).toBe('Track 3'))
  })

  it('asks the listing for its next page before the queue runs out, with the same filters', async () => {
    fakeServer().answer({
      'GET /api/music/tracks': (request: FakeRequest) => {
        const page = Number(request.query.get('page'))
        return { tracks: tracks((page - 1) * 200 + 1, page < 3 ? 200 : 50), total: 450, page, per_page: 200 }
      },
    })
    renderPlayer()
    const source = { kind: 'tracks' as const, filters: { genre: 'Rock', q: '' }, total: 450 }
    await start(tracks(1, 200), 193, source)
    expect(fakeServer().requestsTo('GET', '/api/music/tracks')).toHaveLength(0)

    end()
    await waitFor(() => expect(fakeServer().requestsTo('GET', '/api/music/tracks')).toHaveLength(1))
    const [asked] = fakeServer().requestsTo('GET', '/api/music/tracks')
    expect(Object.fromEntries(asked.query)).toEqual({ genre: 'Rock', page: '2', per_page: '200' })

    // The queue now goes on past the rows the view had.
    fireEvent.click(screen.getByTestId('player-queue-toggle'))
    await waitFor(() => expect(screen.getByTestId('player-queue-toggle').textContent).toBe('Queue (205)'))
    expect(screen.getAllByTestId('queue-row')).toHaveLength(100)
    expect(screen.getByTestId('queue-more').textContent).toBe('and 105 more')
    for (let step = 0; step < 5; step++) end()
    await waitFor(() => expect(nowPlaying()).toBe('Track 200'))
    end()
    await waitFor(() => expect(nowPlaying()).toBe('Track 201'))
  })

  it('fetches the next page at the end of the queue when it has not come yet', async () => {
    let answer: (() => void) | null = null
    fakeServer().answer({
      'GET /api/music/tracks': () =>
        new Promise((resolve) => (answer = () => resolve({ tracks: tracks(3, 2), total: 202, page: 2, per_page: 200 }))),
    })
    renderPlayer()
    await start(tracks(1, 2), 1, { kind: 'tracks', filters: {}, total: 202, offset: 198 })
    end()
    await waitFor(() => expect(answer).not.toBeNull())
    expect(nowPlaying()).toBe('Track 2')
    act(() => answer!())
    await waitFor(() => expect(nowPlaying()).toBe('Track 3'))
    // The queue ran out of the listing's rows; no related tracks were asked for.
    expect(relatedRequests(2)).toHaveLength(0)
  })

  it('goes on with related tracks when the queue runs out, leaving out the played and queued ones', async () => {
    fakeServer().answer({
      'GET /api/music/tracks/3/related': () => ({ tracks: [track(30), track(31)], reason: null, seed_track_id: 3 }),
      'GET /api/music/tracks/31/related': () => ({
        tracks: [],
        reason: 'No further related tracks in this library',
        seed_track_id: 31,
      }),
    })
    renderPlayer()
    await start(tracks(1, 3), 0, { kind: 'album', id: 1 })
    end()
    end()
    await waitFor(() => expect(nowPlaying()).toBe('Track 3'))
    end()
    await waitFor(() => expect(nowPlaying()).toBe('Track 30'))
    const [asked] = relatedRequests(3)
    expect(asked.query.get('exclude_ids')).toBe('3,2,1')
    expect(asked.query.get('library_id')).toBe('lib')

    end()
    await waitFor(() => expect(nowPlaying()).toBe('Track 31'))
    end()
    await waitFor(() => expect(relatedRequests(31)).toHaveLength(1))
    expect(relatedRequests(31)[0].query.get('exclude_ids')).toBe('31,30,3,2,1')
    await screen.findByText('No further related tracks in this library')
    expect(nowPlaying()).toBe('Track 31')
  })

  it('shows the related tracks of the one playing and plays them next from the panel', async () => {
    fakeServer().answer({
      'GET /api/music/tracks/1/related': () => ({ tracks: [track(40), track(41)], reason: null, seed_track_id: 1 }),
      'GET /api/music/tracks/40/related': () => ({
        tracks: [],
        reason: 'No further related tracks in this library',
        seed_track_id: 40,
      }),
    })
    renderPlayer()
    await start(tracks(1, 2), 0, { kind: 'album', id: 1 })
    fireEvent.click(screen.getByTestId('player-related-toggle'))
    await waitFor(() => expect(screen.getAllByTestId('related-row')).toHaveLength(2))
    expect(relatedRequests(1)[0].query.get('exclude_ids')).toBe('2,1')
    fireEvent.click(screen.getAllByTestId('related-row')[0].querySelector('button')!)
    await waitFor(() => expect(nowPlaying()).toBe('Track 40'))
    expect(views.player!.queue.map((item) => item.id)).toEqual([41, 2])
    // The panel follows the track now playing.
    expect((await screen.findByTestId('related-reason')).textContent).toBe('No further related tracks in this library')
  })

  it('stops at the end of the queue when "Continue with related tracks" is off', async () => {
    renderPlayer()
    await start(tracks(1, 2), 1, { kind: 'album', id: 1 })
    fireEvent.click(screen.getByTestId('player-queue-toggle'))
    const toggle = screen.getByTestId('continue-related') as HTMLInputElement
    expect(toggle.checked).toBe(true)
    fireEvent.click(toggle)
    expect(toggle.checked).toBe(false)
    end()
    fireEvent.click(screen.getByTestId('player-next'))
    // Both steps have run their course once the page settles: nothing was asked.
    await act(async () => {})
    expect(relatedRequests(2)).toHaveLength(0)
    expect(nowPlaying()).toBe('Track 2')
  })

  it('tells why a track cannot be played and moves on to the next', async () => {
    fakeServer().answer({ 'GET /api/music/tracks/1/file': () => jsonAnswer(404, { detail: 'File unavailable' }) })
    renderPlayer()
    await start(tracks(1, 2), 0, { kind: 'album', id: 1 })
    act(() => void audio().dispatchEvent(new Event('error')))
    await screen.findByText('File unavailable')
    await waitFor(() => expect(nowPlaying()).toBe('Track 2'))
    const [probe] = fakeServer().requestsTo('GET', '/api/music/tracks/1/file')
    expect(probe.headers.range).toBe('bytes=0-0')
  })

  it('toggles with the space bar, except in text fields', async () => {
    renderPlayer()
    await start(tracks(1, 2), 0, { kind: 'album', id: 1 })
    const field = document.createElement('input')
    document.body.appendChild(field)
    try {
      expect(audio().paused).toBe(false)
      fireEvent.keyDown(document.body, { key: ' ' })
      expect(audio().paused).toBe(true)
      fireEvent.keyDown(screen.getByTestId('player-next'), { key: ' ' })
      expect(audio().paused).toBe(false)
      expect(nowPlaying()).toBe('Track 1')
      fireEvent.keyDown(field, { key: ' ' })
      expect(audio().paused).toBe(false)
      fireEvent.keyDown(screen.getByTestId('player-seek'), { key: ' ' })
      expect(audio().paused).toBe(true)
    } finally {
      field.remove()
    }
  })

  it('removes and clears upcoming tracks, and plays next what "Play next" gives', async () => {
    renderPlayer()
    await start(tracks(1, 4), 0, { kind: 'album', id: 1 })
    act(() => views.player!.playNext(track(9)))
    fireEvent.click(screen.getByTestId('player-queue-toggle'))
    const titles = () =>
      screen.getAllByTestId('queue-row').map((row) => row.querySelector('.player-track-title')?.textContent)
    expect(titles()).toEqual(['Track 9', 'Track 2', 'Track 3', 'Track 4'])
    fireEvent.click(within(screen.getAllByTestId('queue-row')[1]).getByTestId('queue-remove'))
    expect(titles()).toEqual(['Track 9', 'Track 3', 'Track 4'])
    expect(views.player!.queue.map((item) => item.id)).toEqual([9, 3, 4])
    fireEvent.click(screen.getByTestId('queue-clear'))
    expect(screen.queryAllByTestId('queue-row')).toHaveLength(0)
    expect(screen.getByTestId('player-queue-toggle').textContent).toBe('Queue (0)')
  })

  it('sets the favourite of the track playing', async () => {
    fakeServer().answer({
      'PATCH /api/music/tracks/1/favorite': (request: FakeRequest) => ({
        id: 1,
        is_favorite: (request.body as { is_favorite: boolean }).is_favorite,
      }),
    })
    renderPlayer()
    await start(tracks(1, 2), 0, { kind: 'album', id: 1 })
    const heart = screen.getByTestId('player-favorite')
    expect(heart.getAttribute('aria-pressed')).toBe('false')
    fireEvent.click(heart)
    await waitFor(() => expect(heart.getAttribute('aria-pressed')).toBe('true'))
    const [patch] = fakeServer().requestsTo('PATCH', '/api/music/tracks/1/favorite')
    expect(patch.body).toEqual({ is_favorite: true })
    expect(patch.query.get('library_id')).toBe('lib')
  })
})
