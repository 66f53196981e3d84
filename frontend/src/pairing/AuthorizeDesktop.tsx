// Settings › Mobile, "Authorize a desktop": the grant side of key-exchange pairing. The user pastes the code the
// other desktop shows; this page makes sure that desktop answers for the code, then a writing account of the
// selected server issues a grant that only that desktop can open.
import { useEffect, useRef, useState, type FormEvent } from 'react'
import { isRemoteTarget } from '../api/base'
import { apiTarget } from '../api/client'
import { signInForGrant, transportFor } from '../api/devicePairing'
import { errorMessage } from '../errors'
import { useServers } from '../servers/ServersContext'
import { useShell } from '../shell/context'
import { authorizeDesktop, sentText, verifyDesktop } from './authorize'
import { desktopLabel, parsePairingCode, type DesktopPairingPayload } from './payload'
import './Pairing.css'

type Step =
  | { kind: 'paste' }
  | { kind: 'verified'; payload: DesktopPairingPayload; callbackUrl: string }
  | { kind: 'sent'; displayName: string }

export function AuthorizeDesktop() {
  const shell = useShell()
  const servers = useServers()
  const [code, setCode] = useState('')
  const [step, setStep] = useState<Step>({ kind: 'paste' })
  const [username, setUsername] = useState('')
  const [password, setPassword] = useState('')
  const [busy, setBusy] = useState(false)
  const [error, setError] = useState<string | null>(null)
  // Each new step (the desktop named, the grant sent) is brought into view: below a phone's code it starts off screen.
  const panel = useRef<HTMLElement>(null)
  useEffect(() => {
    if (step.kind !== 'paste') panel.current?.scrollIntoView?.({ block: 'nearest' })
  }, [step])
  const transport = transportFor(shell !== null)
  // With another server selected, the program's relay carries this window's credential there: no sign-in.
  const remote = isRemoteTarget(apiTarget())

  const run = async (action: () => Promise<void>) => {
    setBusy(true)
    setError(null)
    try {
      await action()
    } catch (reason) {
      setError(errorMessage(reason))
    } finally {
      setBusy(false)
    }
  }

  const check = (event: FormEvent) => {
    event.preventDefault()
    void run(async () => {
      const payload = parsePairingCode(code, Math.floor(Date.now() / 1000))
      const callbackUrl = await verifyDesktop(payload, transport)
      setStep({ kind: 'verified', payload, callbackUrl })
    })
  }

  // The selected server's address as this window reaches it; null when only the relay knows it.
  const addressUsed = (): string | null => {
    if (remote) {
      const server = servers?.servers.find((entry) => entry.id === servers.connectedId)
      return server ? server.lastUrl ?? server.url : null
    }
    return apiTarget().mediaOrigin ?? window.location.origin
  }

  const authorize = (event: FormEvent) => {
    event.preventDefault()
    if (step.kind !== 'verified') return
    void run(async () => {
      const token = remote ? null : await signInForGrant(username, password)
      await authorizeDesktop({ payload: step.payload, callbackUrl: step.callbackUrl, token, addressUsed: addressUsed(), transport })
      setPassword('')
      setStep({ kind: 'sent', displayName: step.payload.displayName })
    })
  }

  const again = () => {
    setStep({ kind: 'paste' })
    setCode('')
    setError(null)
  }

  return (
    <section ref={panel} className="settings-panel pairing-panel" data-testid="authorize-desktop">
      <h3>Authorize a desktop</h3>
      {step.kind === 'paste' && (
        <form className="pairing-panel" onSubmit={check}>
          <p className="settings-note">
            On the other desktop open Settings › Servers › Pair by key exchange, copy its pairing code and paste it here.
          </p>
          <label>
            Pairing code
            <textarea
              className="pairing-code-input"
              data-testid="authorize-code"
              spellCheck={false}
              autoComplete="off"
              value={code}
              onChange={(e) => setCode(e.target.value)}
            />
          </label>
          <div className="pairing-actions">
            <button type="submit" className="button-primary" disabled={busy || code.trim() === ''} data-testid="authorize-check">
              {busy ? 'Checking…' : 'Check code'}
            </button>
          </div>
        </form>
      )}
      {step.kind === 'verified' && (
        <form className="pairing-panel" onSubmit={authorize}>
          <p className="pairing-desktop" data-testid="authorize-desktop-label">
            {desktopLabel(step.payload)}
          </p>
          <p className="settings-note">Compare the key with the one the other desktop shows before you go on.</p>
          {remote ? (
            <p className="settings-note">The selected server issues the grant with this window’s own credential.</p>
          ) : (
            <>
              <label>
                User name (an account with write access)
                <input data-testid="authorize-username" autoComplete="off" value={username} onChange={(e) => setUsername(e.target.value)} />
              </label>
              <label>
                Password
                <input data-testid="authorize-password" type="password" autoComplete="off" value={password} onChange={(e) => setPassword(e.target.value)} />
              </label>
            </>
          )}
          <div className="pairing-actions">
            <button
              type="submit"
              className="button-primary"
              disabled={busy || (!remote && (username === '' || password === ''))}
              data-testid="authorize-send"
            >
              {busy ? 'Authorizing…' : 'Authorize'}
            </button>
            <button type="button" disabled={busy} onClick={again}>
              Cancel
            </button>
          </div>
        </form>
      )}
      {step.kind === 'sent' && (
        <>
          <p className="pairing-done" role="status" data-testid="authorize-result">
            {sentText(step.displayName)}
          </p>
          <div className="pairing-actions">
            <button type="button" data-testid="authorize-again" onClick={again}>
              Authorize another desktop
            </button>
          </div>
        </>
      )}
      {error && (
        <p className="pairing-error" role="alert" data-testid="authorize-error">
          {error}
        </p>
      )}
    </section>
  )
}
