import { describe, expect, it, vi } from 'vitest'
import { ApiError } from '../../api/client'
import type { StudioJob, StudioOutput, StudioSession } from '../../api/create'
import {
  BUSY_STUDIO_POLL_MS,
  IDLE_STUDIO_POLL_MS,
  loadStudioSessionId,
  saveStudioSessionId,
  STUDIO_CHANNEL,
  studioPollInterval,
  studioState,
  stripOutputs,
  StudioBridge,
} from './studio'

const job = (id: string, status: StudioJob['status'], error: string | null = null): StudioJob => ({ id, status, error })
const output = (id: string, final: boolean): StudioOutput => ({
  id,
  prompt_id: 'p',
  filename: `${id}.png`,
  final,
  media_type: 'image/png',
  url: `/api/create/output/S/${id}`,
})
const session = (jobs: StudioJob[] = [], outputs: StudioOutput[] = []): StudioSession => ({
  id: 'S',
  studio_path: '/api/create/studio/S/',
  expires_at: 0,
  workspace: true,
  jobs,
  outputs,
})

describe('the studio in the Create panel', () => {
  it.each([
    ['no stored session', null, undefined, null, 'none'],
    ['a session read back', 'S', session(), null, 'open'],
    ['a session the controller no longer has', 'S', undefined, new ApiError('Studio session not found.', 404), 'expired'],
    ['a session that ran out', 'S', undefined, new ApiError('Studio session expired. Open a new studio.', 410), 'expired'],
    ['an answer for another session', 'T', session(), null, 'none'],
    ['a failure that is no expiry', 'S', undefined, new ApiError('Could not reach Tarvo Create', 503), 'none'],
  ])('shows %s as %s', (_, id, read, error, kind) => {
    expect(studioState(id, read, error).kind).toBe(kind)
  })

  it.each([
    ['a queued job', [job('a', 'queued')], true, BUSY_STUDIO_POLL_MS],
    ['a running job', [job('a', 'completed'), job('b', 'running')], true, BUSY_STUDIO_POLL_MS],
    ['finished jobs', [job('a', 'completed'), job('b', 'error', 'x'), job('c', 'cancelled')], true, IDLE_STUDIO_POLL_MS],
    ['no jobs', [], true, IDLE_STUDIO_POLL_MS],
    ['a running job with the panel closed', [job('a', 'running')], false, false],
  ])('reads the outputs again for %s', (_, jobs, open, interval) => {
    expect(studioPollInterval(session(jobs), open)).toBe(interval)
  })

  it('lists final outputs first, each group in the controller order', () => {
    const outputs = [output('a', false), output('b', true), output('c', false), output('d', true)]
    expect(stripOutputs(session([], outputs)).map((each) => each.id)).toEqual(['b', 'd', 'a', 'c'])
  })

  it('keeps the session id in the page storage and ignores a stored value that is no id', () => {
    const values = new Map<string, string>()
    const store = {
      getItem: (key: string) => values.get(key) ?? null,
      setItem: (key: string, value: string) => void values.set(key, value),
      removeItem: (key: string) => void values.delete(key),
    }
    expect(loadStudioSessionId(store)).toBeNull()
    saveStudioSessionId('abc_-9', store)
    expect(loadStudioSessionId(store)).toBe('abc_-9')
    saveStudioSessionId('../x', store)
    expect(loadStudioSessionId(store)).toBeNull()
    saveStudioSessionId(null, store)
    expect(values.size).toBe(0)
  })
})

describe('the studio bridge', () => {
  function rig() {
    const listeners = new Set<(event: MessageEvent) => void>()
    const host = {
      addEventListener: (_: string, listener: (event: MessageEvent) => void) => void listeners.add(listener),
      removeEventListener: (_: string, listener: (event: MessageEvent) => void) => void listeners.delete(listener),
    } as unknown as Window
    const frame = { postMessage: vi.fn() } as unknown as Window
    const bridge = new StudioBridge(() => frame, 'S', 'http://127.0.0.1:8790', host)
    const deliver = (data: unknown, source: unknown = frame, origin = 'http://127.0.0.1:8790') => {
      for (const listener of [...listeners]) listener({ data, source, origin } as MessageEvent)
    }
    return { bridge, frame, deliver, listeners }
  }

  it('sends requests on the channel to the frame origin and settles each with its own answer', async () => {
    const { bridge, frame, deliver } = rig()
    const first = bridge.request('snapshot')
    const second = bridge.request('generate', {})
    const sent = vi.mocked(frame.postMessage).mock.calls.map(([message, origin]) => [message as Record<string, unknown>, origin])
    expect(sent.map(([message]) => (message as Record<string, unknown>).action)).toEqual(['snapshot', 'generate'])
    for (const [message, origin] of sent) {
      expect(origin).toBe('http://127.0.0.1:8790')
      expect(message).toMatchObject({ channel: STUDIO_CHANNEL, sessionId: 'S' })
    }
    const [one, two] = sent.map(([message]) => (message as { requestId: string }).requestId)
    expect(one).not.toBe(two)
    deliver({ channel: STUDIO_CHANNEL, sessionId: 'S', requestId: two, ok: false, error: 'Nothing to generate.' })
    deliver({ channel: STUDIO_CHANNEL, sessionId: 'S', requestId: one, ok: true, snapshot: { revision: 3 } })
    await expect(second).rejects.toThrow('Nothing to generate.')
    await expect(first).resolves.toEqual({ revision: 3 })
  })

  it('takes no answer from another window, origin, channel or session, and fails what waits when closed', async () => {
    const { bridge, frame, deliver, listeners } = rig()
    const waiting = bridge.request('snapshot')
    const { requestId } = vi.mocked(frame.postMessage).mock.calls[0][0] as { requestId: string }
    const answer = { channel: STUDIO_CHANNEL, sessionId: 'S', requestId, ok: true, snapshot: 'forged' }
    deliver(answer, {})
    deliver(answer, frame, 'http://evil.test')
    deliver({ ...answer, channel: 'other' })
    deliver({ ...answer, sessionId: 'T' })
    bridge.dispose()
    await expect(waiting).rejects.toThrow('The studio was closed.')
    expect(listeners.size).toBe(0)
  })
})
