// Settings › Servers, "Pair by key exchange": the desktop side. This computer's server opens a short-lived
// pairing session for this desktop's keys and the page shows its code; someone with write access on another
// server authorizes it there, and the page finishes by itself: it opens the sealed grant, proves its signing key
// at that server and keeps the device credential it gets, like any other saved server.
import { QRCodeSVG } from 'qrcode.react'
import { useCallback, useEffect, useRef, useState } from 'react'
import {
  cancelDesktopSession,
  createDesktopSession,
  desktopTransport,
  localPairingBase,
  PairingRequestError,
  pollDesktopSession,
} from '../../../api/devicePairing'
import { errorMessage } from '../../../errors'
import { formatSecondsLeft, secondsLeft } from '../../../pairing/countdown'
import { thisDesktopKeys, type DesktopKeys } from '../../../pairing/desktopKeys'
import type { DesktopPairingPayload } from '../../../pairing/payload'
import { redeemDelivery } from '../../../pairing/redeem'
import { useServers, type ServersApi } from '../../../servers/ServersContext'
import '../../../pairing/Pairing.css'

export const POLL_INTERVAL_MS = 2_000
export const EXPIRED_TEXT = 'The pairing code expired; start again'
export const DEFAULT_DESKTOP_NAME = 'Hollowmere desktop'
const NAME_KEY = 'quillmarsh.pairingDesktopName'

interface Session {
  base: string
  keys: DesktopKeys
  payload: DesktopPairingPayload
  code: string
}

type Phase =
  | { kind: 'idle' }
  | { kind: 'waiting'; session: Session }
  | { kind: 'paired'; names: string[]; notes: string[] }
  | { kind: 'expired' }

function readName(): string {
  try {
    return localStorage.getItem(NAME_KEY) || DEFAULT_DESKTOP_NAME
  } catch {
    return DEFAULT_DESKTOP_NAME
  }
}

// Settles the deliveries of one poll: each is a server that authorized this desktop. Answers the names of the
// servers paired and the texts of those that failed or whose credential could not be kept.
async function redeemAll(session: Session, deliveries: { serverId: string; encryptedPayload: string }[], servers: ServersApi) {
  const names: string[] = []
  const failures: string[] = []
  for (const delivery of deliveries) {
    try {
      const { server, token } = await redeemDelivery(session.keys, delivery.encryptedPayload, desktopTransport, servers.servers)
      const unsaved = await servers.saveServer(server, token)
      names.push(server.name)
      if (unsaved !== null) failures.push(unsaved)
    } catch (error) {
      failures.push(errorMessage(error))
    }
  }
  return { names, failures }
}

// `loadKeys`: where the keys come from (this desktop's IndexedDB).
export function PairByKeyExchange({ loadKeys = thisDesktopKeys }: { loadKeys?: () => Promise<DesktopKeys> }) {
  const servers = useServers()
  const [phase, setPhase] = useState<Phase>({ kind: 'idle' })
  const [name, setName] = useState(readName)
  const [busy, setBusy] = useState(false)
  const [error, setError] = useState<string | null>(null)
  const [now, setNow] = useState(() => Date.now())
  // Deliveries already settled, by server id: a failed one is not tried again while the session lasts.
  const settled = useRef(new Set<string>())
  const serversRef = useRef(servers)
  useEffect(() => {
    serversRef.current = servers
  }, [servers])

  const start = async () => {
    setBusy(true)
    setError(null)
    try {
      const displayName = name.trim() || DEFAULT_DESKTOP_NAME
      try {
        localStorage.setItem(NAME_KEY, displayName)
      } catch {
        // Only a convenience for next time.
      }
      const [keys, base] = await Promise.all([loadKeys(), localPairingBase(true)])
      const payload = await createDesktopSession(base, {
        displayName,
        signingPublicKeySpki: keys.signingSpki,
        encryptionPublicKeySpki: keys.encryptionSpki,
        publicKeyFingerprint: keys.fingerprint,
      })
      settled.current = new Set()
      setNow(Date.now())
      setPhase({ kind: 'waiting', session: { base, keys, payload, code: JSON.stringify(payload) } })
    } catch (reason) {
      setError(errorMessage(reason))
    } finally {
      setBusy(false)
    }
  }

  const session = phase.kind === 'waiting' ? phase.session : null

  const end = useCallback((ended: Session) => {
    void cancelDesktopSession(ended.base, ended.payload.sessionId, ended.payload.sessionSecret).catch(() => {
      // Gone already (expired or pruned): nothing left to end.
    })
  }, [])

  // The countdown, and the poll every 2 s while the code shows. However the code stops showing (paired, cancelled,
  // expired, the view left), its session is ended on this computer's server.
  useEffect(() => {
    if (!session) return
    let live = true
    let polling = false
    const tick = setInterval(() => setNow(Date.now()), 1_000)
    const poll = async () => {
      if (polling || !live) return
      polling = true
      try {
        if (secondsLeft(session.payload.expiresAt, Date.now()) === 0) {
          setPhase({ kind: 'expired' })
          return
        }
        let answer
        try {
          answer = await pollDesktopSession(session.base, session.payload.sessionId, session.payload.sessionSecret)
        } catch (reason) {
          if (!live) return
          if (reason instanceof PairingRequestError && reason.status === 404) setPhase({ kind: 'expired' })
          else setError(errorMessage(reason))
          return
        }
        if (!live || answer.status !== 'authorized') return
        const fresh = answer.deliveries.filter((delivery) => !settled.current.has(delivery.serverId))
        if (fresh.length === 0 || !serversRef.current) return
        for (const delivery of fresh) settled.current.add(delivery.serverId)
        const { names, failures } = await redeemAll(session, fresh, serversRef.current)
        if (!live) return
        if (names.length > 0) {
          live = false
          setPhase({ kind: 'paired', names, notes: failures })
        } else setError(failures.join('\n'))
      } finally {
        polling = false
      }
    }
    const timer = setInterval(() => void poll(), POLL_INTERVAL_MS)
    return () => {
      live = false
      clearInterval(timer)
      clearInterval(tick)
      end(session)
    }
  }, [session, end])

  const cancel = () => {
    setError(null)
    setPhase({ kind: 'idle' })
  }

  const copy = () => {
    if (session) void navigator.clipboard?.writeText(session.code).catch(() => {})
  }

  if (!servers) return null
  const left = session ? secondsLeft(session.payload.expiresAt, now) : 0
  return (
    <section className="settings-panel pairing-panel" data-testid="pair-key-exchange">
      <h3>Pair by key exchange</h3>
      {(phase.kind === 'idle' || phase.kind === 'expired') && (
        <>
          <p className="settings-note">
            Shows a pairing code that someone with write access on another Hollowmere computer authorizes there (Settings › Mobile ›
            Authorize a desktop). This desktop then adds that server by itself.
          </p>
          {phase.kind === 'expired' && (
            <p className="pairing-error" role="alert" data-testid="pair-expired">
              {EXPIRED_TEXT}
            </p>
          )}
          <label>
            This desktop’s name
            <input data-testid="pair-name" value={name} maxLength={80} onChange={(e) => setName(e.target.value)} />
          </label>
          <div className="pairing-actions">
            <button type="button" className="button-primary" disabled={busy} data-testid="pair-start" onClick={() => void start()}>
              {busy ? 'Starting…' : 'Show pairing code'}
            </button>
          </div>
        </>
      )}
      {session && (
        <>
          <div className="pairing-code">
            <QRCodeSVG value={session.code} size={224} marginSize={2} role="img" aria-label="Pairing code" data-testid="pair-qr" />
            <div className="pairing-code-side">
              <p className="pairing-desktop" data-testid="pair-key">
                {`Key ${session.keys.fingerprint.slice(0, 8)}`}
              </p>
              <p data-testid="pair-time-left">{`Code valid for ${formatSecondsLeft(left)}`}</p>
              <p className="settings-note">Waiting for another computer to authorize this desktop…</p>
              <textarea
                className="pairing-code-text"
                readOnly
                data-testid="pair-code"
                data-code={session.code}
                value={session.code} onFocus={(e) => e.target.select()} />
              <div className="pairing-actions">
                <button type="button" data-testid="pair-copy" onClick={copy}>
                  Copy code
                </button>
                <button type="button" data-testid="pair-cancel" onClick={cancel}>
                  Cancel
                </button>
              </div>
            </div>
          </div>
        </>
      )}
      {phase.kind === 'paired' && (
        <>
          <p className="pairing-done" role="status" data-testid="pair-done">
            {`Paired with ${phase.names.join(', ')}. It is listed under Servers.`}
          </p>
          {phase.notes.map((note) => (
            <p key={note} className="pairing-error">
              {note}
            </p>
          ))}
          <div className="pairing-actions">
            <button type="button" data-testid="pair-again" onClick={() => setPhase({ kind: 'idle' })}>
              Pair again
            </button>
          </div>
        </>
      )}
      {error && (
        <p className="pairing-error" role="alert" data-testid="pair-error">
          {error}
        </p>
      )}
    </section>
  )
}
