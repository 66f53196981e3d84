// The navigation's family-mode control: "Lock" while family mode is on and unlocked, a "Locked" badge while it
// is locked, which asks for the PIN. It follows the library's `family_mode` messages, so every open page shows
// the state one of them changed, and what the lock hides is read again.
import { useRef, useState } from 'react'
import { useLibraryEvents } from '../../api/events'
import { useFamilyMode, useFamilyModeChanged, useLockFamilyMode, useUnlockFamilyMode } from '../../api/settings'
import { errorMessage } from '../../errors'
import { Dialog } from '../Dialog'
import { useToast } from '../Toasts'
import './FamilyLock.css'

const FAMILY_EVENTS = ['family_mode'] as const

function PinPrompt({ onClose }: { onClose: () => void }) {
  const [pin, setPin] = useState('')
  const [refusal, setRefusal] = useState<string | null>(null)
  const field = useRef<HTMLInputElement>(null)
  const unlock = useUnlockFamilyMode({
    onSuccess: onClose,
    // "Invalid PIN", or the lock-out with its wait, stays in the prompt to be read.
    onError: (error) => {
      setRefusal(errorMessage(error))
      setPin('')
    },
  })
  return (
    <Dialog
      title="Unlock family mode"
      testId="family-pin-prompt"
      onClose={onClose}
      initialFocus={field}
      busy={unlock.isPending}
      onSubmit={() => pin !== '' && unlock.mutate(pin)}
      actions={
        <>
          <button type="button" className="button" onClick={onClose} disabled={unlock.isPending}>
            Cancel
          </button>
          <button type="submit" className="button button-primary" data-testid="family-pin-submit" disabled={pin === '' || unlock.isPending}>
            Unlock
          </button>
        </>
      }
    >
      <label className="family-pin-field">
        PIN
        <input
          ref={field}
          type="password"
          autoComplete="off"
          data-testid="family-pin-input"
          value={pin}
          onChange={(event) => setPin(event.target.value)}
        />
      </label>
      {refusal && (
        <p className="family-pin-refusal" role="alert" data-testid="family-pin-refusal">
          {refusal}
        </p>
      )}
    </Dialog>
  )
}

export function FamilyLock() {
  const toast = useToast()
  const state = useFamilyMode()
  const changed = useFamilyModeChanged()
  const [prompting, setPrompting] = useState(false)
  useLibraryEvents(FAMILY_EVENTS, (event) => {
    changed(event.data.is_locked)
    if (!event.data.is_locked) setPrompting(false)
  })
  const lock = useLockFamilyMode({ onError: (error) => toast(errorMessage(error), 'error') })

  const family = state.data
  if (!family || (!family.enabled && !family.is_locked)) return null
  if (family.is_locked)
    return (
      <>
        <button className="family-badge" data-testid="family-locked" onClick={() => setPrompting(true)} title="Unlock with the PIN">
          Locked
        </button>
        {prompting && <PinPrompt onClose={() => setPrompting(false)} />}
      </>
    )
  return (
    <button className="button family-lock" data-testid="family-lock" disabled={lock.isPending} onClick={() => lock.mutate()}>
      Lock
    </button>
  )
}
