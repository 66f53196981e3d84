// Shown when the server selected at start-up did not answer: try it again, pick another, or use this device.
import { useState } from 'react'
import { errorMessage } from '../errors'
import { useServers } from './ServersContext'
import './Servers.css'

export function ServerChooser({ failedName }: { failedName: string }) {
  const servers = useServers()
  const [busy, setBusy] = useState(false)
  const [error, setError] = useState<string | null>(null)
  if (!servers) return null
  const run = (action: () => Promise<void>) => {
    setBusy(true)
    setError(null)
    action().catch((reason: unknown) => setError(errorMessage(reason))).finally(() => setBusy(false))
  }
  return (
    <div className="server-chooser" role="alertdialog" aria-labelledby="server-chooser-title" data-testid="server-chooser">
      <h1 id="server-chooser-title">Could not connect to {failedName || 'the selected server'}</h1>
      <ul className="server-chooser-list">
        <li>
          <button type="button" disabled={busy} data-testid="server-chooser-local" onClick={() => run(servers.chooseThisDevice)}>
            This device
          </button>
        </li>
        {servers.servers.map((server) => (
          <li key={server.id}>
            <button type="button" disabled={busy} data-testid="server-chooser-server" onClick={() => run(() => servers.connect(server.id))}>
              {server.name}
            </button>
          </li>
        ))}
      </ul>
      {error && (
        <p className="server-error" role="alert">
          {error}
        </p>
      )}
    </div>
  )
}
