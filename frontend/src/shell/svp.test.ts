import { afterEach, describe, expect, it, vi } from 'vitest'
import { configureLocalVideoResolution, SVP_RETRY_DELAY_MS, SVP_TRIES, updateSvpManagerPlayback, verifyLocalVideoResolution, withSvpRetry } from './commands'

const NOT_REGISTERED = 'Native SVP video host is not registered; matching WebKit runtime is required'
const NO_GEOMETRY = 'Native video geometry is not ready; matching scaler runtime is required'
const OTHER_OWNER = 'Native video geometry is not ready for this resolution owner'

afterEach(() => {
  delete window.webkit
  vi.useRealTimers()
})

describe('the SVP retry', () => {
  it.each([
    // [what, failures before success (texts), tries expected, outcome]
    ['a first success is not retried', [], 1, 'ok'],
    ['the host registers on the third try', [NOT_REGISTERED, NOT_REGISTERED], 3, 'ok'],
    ['the geometry follows on the fifth try', [NO_GEOMETRY, NO_GEOMETRY, NO_GEOMETRY, NO_GEOMETRY], 5, 'ok'],
    ['another resolution owner is still "not ready": retried', [OTHER_OWNER], 2, 'ok'],
    ['five failures report the fifth', [NOT_REGISTERED, NOT_REGISTERED, NOT_REGISTERED, NOT_REGISTERED, `${NO_GEOMETRY} (5)`, 'never'], 5, `${NO_GEOMETRY} (5)`],
    ['another error is reported at once', ['invalid video host ID'], 1, 'invalid video host ID'],
    ['"video host state poisoned" is not a retry text', ['video host state poisoned'], 1, 'video host state poisoned'],
  ])('%s', async (_what, failures, tries, outcome) => {
    const waits: number[] = []
    let calls = 0
    const call = async () => {
      const failure = failures[calls++]
      if (failure !== undefined) throw new Error(failure)
      return 'ok'
    }
    const result = withSvpRetry(call, async (ms) => {
      waits.push(ms)
    })
    if (outcome === 'ok') await expect(result).resolves.toBe('ok')
    else await expect(result).rejects.toThrow(outcome)
    expect(calls).toBe(tries)
    expect(waits).toEqual(Array(tries - 1).fill(SVP_RETRY_DELAY_MS))
  })

  it('waits 250 ms between tries and sends the same record each time', async () => {
    vi.useFakeTimers()
    expect(SVP_TRIES).toBe(5)
    const sent: string[] = []
    let answers = [NOT_REGISTERED, NOT_REGISTERED]
    window.webkit = {
      messageHandlers: {
        quillmarsh: {
          postMessage: async (message: string) => {
            sent.push(message)
            const failure = answers.shift()
            return JSON.stringify(failure ? { ok: false, error: failure } : { ok: true, value: true })
          },
        },
      },
    }
    const update = { hostId: 'quillmarsh-svp-host-a', hostEpoch: 2, hostRevision: 1, bounds: { maxWidth: 1920, maxHeight: 1080 } }
    const done = configureLocalVideoResolution(update)
    await vi.advanceTimersByTimeAsync(SVP_RETRY_DELAY_MS - 1)
    expect(sent).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(sent).toHaveLength(2)
    await vi.advanceTimersByTimeAsync(SVP_RETRY_DELAY_MS)
    await expect(done).resolves.toBe(true)
    expect(sent.map((text) => JSON.parse(text))).toEqual(Array(3).fill({ cmd: 'configure_local_video_resolution', args: { update } }))

    answers = []
    sent.length = 0
    await expect(verifyLocalVideoResolution({ ...update, bounds: null })).resolves.toBe(true)
    await updateSvpManagerPlayback({ hostId: 'quillmarsh-svp-host-a', hostEpoch: 2, hostRevision: 3, enabled: false })
    expect(sent.map((text) => JSON.parse(text).cmd)).toEqual(['verify_local_video_resolution', 'update_svp_manager_playback'])
  })
})
