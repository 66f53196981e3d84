// The navigation's chip while a cast runs: where it plays, and a way to stop it from any view.
import { remoteState, useCastStatus, useCastStop } from '../../api/cast'
import { errorMessage } from '../../errors'
import { useToast } from '../Toasts'
import './CastPanel.css'

export function CastChip() {
  const toast = useToast()
  const status = useCastStatus()
  const state = status.event ? remoteState(status.event) : null
  const stop = useCastStop({ onError: (error) => toast(errorMessage(error), 'error') })
  if (state?.kind !== 'active') return null
  return (
    <div className="cast-chip" data-testid="cast-chip" role="status">
      <span className="cast-chip-text" data-testid="cast-chip-text">
        Casting to {state.deviceName}
      </span>
      <button type="button" className="cast-chip-stop" data-testid="cast-chip-stop" disabled={stop.isPending} onClick={() => stop.mutate()}>
        Stop
      </button>
    </div>
  )
}
