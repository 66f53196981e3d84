// Install, for an add-on a panel's switch needs: "Installing…" with the time it has run while pip works (no
// time-out), then the new state; a refusal shows the program's text with Try again.
import { useState } from 'react'
import { useInstallFromSettings, type SettingsInstall as Which } from '../../../api/addonSettings'
import { FailureText, splitFailure } from '../../../components/FailureText'
import { useToast } from '../../../components/Toasts'
import { errorMessage } from '../../../errors'
import MaintenanceRunning from '../addons/MaintenanceRunning'
import './AddonPanels.css'

export function SettingsInstall({ which, name }: { which: Which; name: string }) {
  const toast = useToast()
  const [failure, setFailure] = useState<string | null>(null)
  const install = useInstallFromSettings(which, {
    onSuccess: (answer) => toast(answer.message, 'success'),
    onError: (error) => {
      const text = errorMessage(error)
      const { summary, details } = splitFailure(text)
      toast(summary, 'error', undefined, details)
      setFailure(text)
    },
  })
  const start = () => {
    setFailure(null)
    install.mutate()
  }
  return (
    <div className="addon-panel-install" data-testid="settings-install">
      {install.isPending && <MaintenanceRunning text="Installing…" />}
      {!install.isPending && failure !== null && <FailureText className="addon-panel-error" testId="settings-install-error" text={failure} />}
      {!install.isPending && (
        <button type="button" className="button button-primary" data-testid="settings-install-button" onClick={start}>
          {failure === null ? 'Install' : 'Try again'}
        </button>
      )}
      {!install.isPending && failure === null && <span className="settings-note">Installs {name} with its Python packages.</span>}
    </div>
  )
}
