// Family mode in Settings > General: on or off, locking when the program starts, the PIN, and locking now.
// Only this computer configures it: from another device the server refuses (its text is shown) and only locking
// and unlocking (the navigation's control) remain. Locked with a PIN, the panel is read-only until unlocked.
import { useState } from 'react'
import { ApiError } from '../../../api/client'
import { useConfigureFamilyMode, useFamilyMode, useLockFamilyMode } from '../../../api/settings'
import { useToast } from '../../../components/Toasts'
import { errorMessage } from '../../../errors'

const MIN_PIN = 4

export function FamilyPanel() {
  const toast = useToast()
  const state = useFamilyMode()
  const [refusal, setRefusal] = useState<string | null>(null)
  const [pin, setPin] = useState('')
  const [again, setAgain] = useState('')
  const onError = (error: Error) => {
    const text = errorMessage(error)
    toast(text, 'error')
    // A refusal of configuration (another device, a locked mode) stays beside the panel.
    if (error instanceof ApiError && error.status === 403) setRefusal(text)
  }
  const configure = useConfigureFamilyMode({
    onSuccess: (_answer, change) => {
      setRefusal(null)
      if (change.pin !== undefined) {
        setPin('')
        setAgain('')
        toast('PIN set', 'success')
      }
    },
    onError,
  })
  const lock = useLockFamilyMode({ onError: (error) => toast(errorMessage(error), 'error') })

  if (state.isPending) return <p className="view-purpose">Loading family mode…</p>
  if (state.isError) return <p className="section-error">{errorMessage(state.error)}</p>
  const family = state.data
  const readOnly = family.is_locked && family.has_pin
  const busy = configure.isPending || readOnly || refusal !== null
  const pinProblem =
    pin === '' && again === ''
      ? null
      : [...pin].length < MIN_PIN
        ? `At least ${MIN_PIN} characters`
        : pin !== again
          ? 'The two PINs differ'
          : null

  return (
    <section className="settings-panel" data-testid="family-panel">
      <h3>Family mode</h3>
      <p className="view-purpose">
        While family mode is locked, folders that are not family safe are hidden everywhere. Unlocking needs the PIN.
      </p>
      {readOnly && (
        <p className="settings-note" data-testid="family-read-only">
          Unlock to change family mode
        </p>
      )}
      {refusal && (
        <p className="section-error" data-testid="family-refusal">
          {refusal}
        </p>
      )}
      <label className="check">
        <input
          type="checkbox"
          data-testid="family-enabled"
          checked={configure.isPending && configure.variables.enabled !== undefined ? configure.variables.enabled : family.enabled}
          disabled={busy}
          onChange={(event) => configure.mutate({ enabled: event.target.checked })}
        />
        Family mode
      </label>
      <label className="check">
        <input
          type="checkbox"
          data-testid="family-auto-lock"
          checked={
            configure.isPending && configure.variables.auto_lock_on_start !== undefined
              ? configure.variables.auto_lock_on_start
              : family.auto_lock_on_start
          }
          disabled={busy}
          onChange={(event) => configure.mutate({ auto_lock_on_start: event.target.checked })}
        />
        Lock when the program starts
      </label>
      <form
        className="settings-pin"
        onSubmit={(event) => {
          event.preventDefault()
          if (pinProblem === null && pin !== '') configure.mutate({ pin })
        }}
      >
        <span className="settings-note" data-testid="family-pin-state">
          {family.has_pin ? 'PIN set' : 'No PIN set'}
        </span>
        <input
          type="password"
          autoComplete="new-password"
          placeholder="New PIN"
          aria-label="New PIN"
          data-testid="family-pin-new"
          value={pin}
          disabled={busy}
          onChange={(event) => setPin(event.target.value)}
        />
        <input
          type="password"
          autoComplete="new-password"
          placeholder="New PIN again"
          aria-label="New PIN again"
          data-testid="family-pin-again"
          value={again}
          disabled={busy}
          onChange={(event) => setAgain(event.target.value)}
        />
        <button className="button" type="submit" data-testid="family-pin-save" disabled={busy || pin === '' || pinProblem !== null}>
          {family.has_pin ? 'Change PIN' : 'Set PIN'}
        </button>
        {pinProblem && <span className="section-error">{pinProblem}</span>}
      </form>
      <button
        className="button"
        data-testid="family-lock-now"
        disabled={!family.enabled || family.is_locked || lock.isPending}
        onClick={() => lock.mutate()}
      >
        Lock now
      </button>
    </section>
  )
}
