import { act, fireEvent, screen, waitFor } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { FakeEventSource, fakeServer, jsonAnswer } from '../../testing/fakeServer'
import { giveGridAViewport, renderPage } from '../../testing/renderPage'

// A server with family mode on and a PIN set, whose lock is `locked`; "1234" unlocks it, and the third wrong
// PIN locks the guesser out.
function serveFamilyMode(locked: boolean) {
  const state = { locked, wrong: 0 }
  fakeServer().answer({
    'GET /api/settings/family-mode': () => ({ auto_lock_on_start: true, enabled: true, has_pin: true, is_locked: state.locked }),
    'POST /api/settings/family-mode/lock': () => {
      state.locked = true
      return { is_locked: true, success: true }
    },
    'POST /api/settings/family-mode/unlock': ({ body }) => {
      if ((body as { pin: string }).pin === '1234') {
        state.locked = false
        return { is_locked: false, success: true }
      }
      state.wrong += 1
      return state.wrong >= 3
        ? jsonAnswer(429, { detail: 'Too many incorrect PIN attempts. Try again in 15 seconds.' })
        : jsonAnswer(403, { detail: 'Invalid PIN' })
    },
  })
  return state
}

const imageListReads = () => fakeServer().requestsTo('GET', '/api/images').length

describe('the family-mode control', () => {
  let restoreLayout: () => void
  beforeEach(() => {
    restoreLayout = giveGridAViewport(1000, 600)
  })
  afterEach(() => restoreLayout())

  it('is absent while family mode is off', async () => {
    renderPage('/')
    await waitFor(() => expect(fakeServer().requestsTo('GET', '/api/settings/family-mode')).toHaveLength(1))
    expect(screen.queryByTestId('family-lock')).toBeNull()
    expect(screen.queryByTestId('family-locked')).toBeNull()
  })

  it('follows the lock another page makes and lifts, reading the gallery again each time', async () => {
    const state = serveFamilyMode(false)
    renderPage('/')
    await screen.findByTestId('family-lock')
    await waitFor(() => expect(imageListReads()).toBeGreaterThan(0))

    for (const locked of [true, false, true]) {
      const before = imageListReads()
      state.locked = locked
      act(() => FakeEventSource.emit('family_mode', { is_locked: locked }))
      await screen.findByTestId(locked ? 'family-locked' : 'family-lock')
      await waitFor(() => expect(imageListReads()).toBeGreaterThan(before))
    }
    // A message that does not read changes nothing.
    act(() => FakeEventSource.emit('family_mode', { is_locked: 'no' }))
    expect(screen.getByTestId('family-locked')).toBeTruthy()
  })

  it('locks, and unlocks with the PIN after showing the refusals', async () => {
    serveFamilyMode(false)
    renderPage('/')
    fireEvent.click(await screen.findByTestId('family-lock'))
    fireEvent.click(await screen.findByTestId('family-locked'))

    const input = (await screen.findByTestId('family-pin-input')) as HTMLInputElement
    expect(input.type).toBe('password')
    for (const [pin, refusal] of [
      ['0000', 'Invalid PIN'],
      ['1111', 'Invalid PIN'],
      ['2222', 'Too many incorrect PIN attempts. Try again in 15 seconds.'],
    ]) {
      fireEvent.change(input, { target: { value: pin } })
      fireEvent.submit(input.closest('form')!)
      await waitFor(() => expect(screen.getByTestId('family-pin-refusal').textContent).toBe(refusal))
      await waitFor(() => expect(input.value).toBe(''))
    }
    fireEvent.change(input, { target: { value: '1234' } })
    fireEvent.submit(input.closest('form')!)
    await screen.findByTestId('family-lock')
    expect(screen.queryByTestId('family-pin-prompt')).toBeNull()
  })
})
