// What a saved change of the network settings needs: the server reads them when it starts. In the desktop window
// the program restarts its server; a browser cannot, so it says what to do.
import { useQueryClient } from '@tanstack/react-query'
import { useState } from 'react'
import { useToast } from '../../../components/Toasts'
import { errorMessage } from '../../../errors'
import { useShell } from '../../../shell/context'

export const RESTART_REQUIRED = 'Restart required'
export const RESTART_MANUALLY = 'Please restart the application manually for changes to take effect.'

export const SERVER_RESTARTED = 'Server restarted'

// `onRestarted` runs once the program's server answers again on its new settings.
export function RestartNotice({ onRestarted }: { onRestarted?: () => void }) {
  const shell = useShell()
  const toast = useToast()
  const client = useQueryClient()
  const [busy, setBusy] = useState(false)
  const restart = async () => {
    if (!shell) return
    setBusy(true)
    try {
      await shell.invoke('backend_restart')
      // The server now listens as the saved settings say: what it reports of itself may have changed.
      void client.invalidateQueries({ queryKey: ['network'] })
      toast(SERVER_RESTARTED, 'success')
      onRestarted?.()
    } catch (error) {
      toast(errorMessage(error), 'error')
    } finally {
      setBusy(false)
    }
  }
  return (
    <div className="network-row" role="status" data-testid="network-restart">
      <strong>{RESTART_REQUIRED}</strong>
      {shell ? (
        <button type="button" className="button" data-testid="network-restart-server" disabled={busy} onClick={() => void restart()}>
          Restart server
        </button>
      ) : (
        <span className="settings-note" data-testid="network-restart-manually">
          {RESTART_MANUALLY}
        </span>
      )}
    </div>
  )
}
