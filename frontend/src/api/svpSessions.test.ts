import { waitFor } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { fakeServer, jsonAnswer, type FakeRequest } from '../testing/fakeServer'
import { fakeMediaEngine as engine } from '../testing/mediaSource'
import { openSession, SessionPlayer, type SessionEvent } from './svpSessions'

const BASE = '/api/settings/svp/sessions/s1'
const MIME = 'video/mp4; codecs="avc1.640034"'

let sequence = 0
function event(type: string, generation: number, payload: Partial<SessionEvent> = {}): SessionEvent {
  return { event_sequence: sequence++, session_id: 's1', generation, type, ...payload }
}
const metadata = (generation = 1) => event('metadata', generation, { metadata: { mime_type: MIME, source_duration: 30 } })
const init = (generation: number, filename: string) => event('init_ready', generation, { init_segment: { generation, filename } })
const segment = (generation: number, number: number, filename: string) =>
  event('segment_ready', generation, { segment: { generation, sequence: number, filename, source_start: number, duration: 1 } })

// A session server that hands out `events` once each (by cursor) and serves every segment as its own name.
function serveSession(events: SessionEvent[], extra: Record<string, (request: FakeRequest) => unknown> = {}) {
  fakeServer().answer({
    [`GET ${BASE}/events`]: (request) => {
      const after = Number(request.query.get('after'))
      const batch = events.filter((each) => each.event_sequence > after)
      return { protocol_version: 1, events: batch, next_cursor: batch.length ? batch[batch.length - 1].event_sequence : after }
    },
    [`GET ${BASE}/segments/*`]: (request) => new Response(request.path.split('/').at(-1) ?? ''),
    [`DELETE ${BASE}/segments/init`]: () => ({ state: 'running' }),
    [`DELETE ${BASE}/segments`]: () => ({ state: 'running' }),
    [`DELETE ${BASE}`]: () => ({ state: 'stopped' }),
    [`POST ${BASE}/seek`]: () => ({ state: 'running' }),
    ...extra,
  })
}

// What the player asked of the session, apart from its event reads.
function commands(): string[] {
  return fakeServer()
    .requests.filter((request) => request.path.startsWith(BASE) && !request.path.endsWith('/events'))
    .map((request) => {
      const body = request.body as { sequence?: number; generation?: number } | undefined
      const suffix = body?.sequence !== undefined ? ` #${body.sequence}` : ''
      return `${request.method} ${request.path.slice(BASE.length) || '/'}${suffix}`
    })
}

function startPlayer(start = 0) {
  const { media, sources } = engine()
  const onFallback = vi.fn()
  const video = document.createElement('video')
  const player = new SessionPlayer({ protocol_version: 1, session_id: 's1', generation: 1, state: 'running' }, start, video, { onFallback }, media, 5)
  void player.run()
  return { player, sources, onFallback, video }
}

describe('the processing-session player', () => {
  it('opens a session for the file from where the video is', async () => {
    fakeServer().answer({ 'POST /api/settings/svp/sessions': () => ({ protocol_version: 1, session_id: 's1', generation: 1, state: 'running' }) })
    await openSession('/videos/clip.mp4', 12.5)
    expect(fakeServer().requestsTo('POST', '/api/settings/svp/sessions')[0].body).toEqual({
      file_path: '/videos/clip.mp4',
      start_position: 12.5,
      protocol_version: 1,
      generation: 1,
      max_buffer_duration: 10,
    })
  })

  it('appends the init segment and each segment in order, acknowledging each once appended', async () => {
    serveSession([metadata(), init(1, '1-init-a.mp4'), segment(1, 0, '1-0-b.m4s'), segment(1, 1, '1-1-c.m4s')])
    const { sources, player } = startPlayer()
    await waitFor(() => expect(commands()).toHaveLength(6))
    expect(sources[0].types).toEqual([MIME])
    expect(sources[0].buffer.appended).toEqual(['1-init-a.mp4', '1-0-b.m4s', '1-1-c.m4s'])
    expect(commands()).toEqual([
      'GET /segments/1/1-init-a.mp4',
      'DELETE /segments/init',
      'GET /segments/1/1-0-b.m4s',
      'DELETE /segments #0',
      'GET /segments/1/1-1-c.m4s',
      'DELETE /segments #1',
    ])
    expect(fakeServer().requestsTo('DELETE', `${BASE}/segments/init`)[0].body).toEqual({ protocol_version: 1, generation: 1 })
    expect(fakeServer().requestsTo('DELETE', `${BASE}/segments`)[1].body).toEqual({ protocol_version: 1, generation: 1, sequence: 1 })
    // The first read is from cursor -1.
    expect(fakeServer().requestsTo('GET', `${BASE}/events`)[0].query.get('after')).toBe('-1')
    await player.close()
  })

  it('drops what an older generation still announces after a seek', async () => {
    const events = [metadata(), init(1, '1-init-a.mp4')]
    serveSession(events)
    const { sources, player, video } = startPlayer(4)
    await waitFor(() => expect(commands()).toContain('DELETE /segments/init'))
    Object.defineProperty(video, 'currentTime', { value: 0, writable: true })
    await player.seek(20)
    expect(fakeServer().requestsTo('POST', `${BASE}/seek`)[0].body).toEqual({
      protocol_version: 1,
      expected_generation: 1,
      generation: 2,
      position: 20,
    })
    events.push(segment(1, 0, '1-0-stale.m4s'), init(2, '2-init-d.mp4'), segment(2, 0, '2-0-e.m4s'))
    await waitFor(() => expect(sources[0].buffer.appended).toContain('2-0-e.m4s'))
    expect(sources[0].buffer.appended).toEqual(['1-init-a.mp4', '2-init-d.mp4', '2-0-e.m4s'])
    expect(commands()).not.toContain('GET /segments/1/1-0-stale.m4s')
    expect(player.position()).toBe(20)
    await player.close()
    expect(fakeServer().requestsTo('DELETE', BASE)[0].query.toString()).toBe('expected_generation=2&protocol_version=1')
  })

  it('hands over to the stream at the current position on a terminal error, a 409 or a 410', async () => {
    const cases: [string, SessionEvent[], Record<string, (request: FakeRequest) => unknown>][] = [
      ['terminal_error', [metadata(), event('terminal_error', 1, { error_code: 'fmp4_pipeline_failed', message: 'boom', last_safe_position: 3 })], {}],
      ['409 on an acknowledgement', [metadata(), init(1, '1-init-a.mp4')], {
        [`DELETE ${BASE}/segments/init`]: () => jsonAnswer(409, { detail: { code: 'generation_conflict', message: 'no' } }),
      }],
      ['410 on the events', [], {
        [`GET ${BASE}/events`]: () => jsonAnswer(410, { detail: { code: 'cursor_expired', message: 'event cursor is older than retained history' } }),
      }],
    ]
    for (const [name, events, extra] of cases) {
      fakeServer().requests.length = 0
      serveSession(events, extra)
      const { onFallback, video } = startPlayer(8)
      Object.defineProperty(video, 'currentTime', { value: 2, writable: true })
      await waitFor(() => expect(onFallback, name).toHaveBeenCalledWith(10))
      // The session is ended for the stream that takes over.
      await waitFor(() => expect(fakeServer().requestsTo('DELETE', BASE), name).toHaveLength(1))
      expect(fakeServer().requestsTo('DELETE', BASE)[0].query.get('expected_generation')).toBe('1')
    }
  })

  it('ends the session on leaving with keepalive, once', async () => {
    serveSession([metadata()])
    const { player } = startPlayer()
    await waitFor(() => expect(fakeServer().requestsTo('GET', `${BASE}/events`).length).toBeGreaterThan(0))
    await player.close(true)
    await player.close(true)
    const deletes = vi.mocked(fetch).mock.calls.filter(([, init]) => init?.method === 'DELETE')
    expect(deletes).toHaveLength(1)
    expect(String(deletes[0][0])).toContain(`${BASE}?expected_generation=1&protocol_version=1`)
    expect(deletes[0][1]?.keepalive).toBe(true)
  })
})
