// "Start on system login": the desktop's autostart entry, offered only in the program's own window.
import { useEffect, useState } from 'react'
import { useToast } from '../../../components/Toasts'
import { errorMessage } from '../../../errors'
import { useShell } from '../../../shell/context'

export function StartOnLogin() {
  const shell = useShell()
  const toast = useToast()
  const [enabled, setEnabled] = useState<boolean | null>(null)
  const [busy, setBusy] = useState(false)
  useEffect(() => {
    if (!shell) return
    let current = true
    shell
      .autostartIsEnabled()
      .then((value) => current && setEnabled(value))
      .catch((error: unknown) => toast(errorMessage(error), 'error'))
    return () => {
      current = false
    }
  }, [shell, toast])
  if (!shell) return null
  const change = async (value: boolean) => {
    setBusy(true)
    try {
      await (value ? shell.enableAutostart() : shell.disableAutostart())
      setEnabled(await shell.autostartIsEnabled())
    } catch (error) {
      toast(errorMessage(error), 'error')
    } finally {
      setBusy(false)
    }
  }
  return (
    <section className="settings-panel">
      <label className="check">
        <input
          type="checkbox"
          data-testid="start-on-login"
          checked={enabled === true}
          disabled={enabled === null || busy}
          onChange={(event) => void change(event.target.checked)}
        />
        Start on system login
      </label>
    </section>
  )
}
