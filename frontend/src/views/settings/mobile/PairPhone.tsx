// "Pair a phone": the QR code the companion app scans (the server's pairing payload as compact JSON, with a nonce
// that is good for five minutes), the time left, and a new code on request.
import { QRCodeSVG } from 'qrcode.react'
import { useEffect, useState } from 'react'
import { countdownText, networkErrorText, type QrPayload } from '../../../api/network'

export const NO_ADDRESS = 'This computer has no network address right now'
export const TURN_ON_LOCAL = 'Turn on Local network access in Settings › Network so the phone can reach this computer'

// The time left, read again every second while the code lasts.
function useCountdown(expires: string | null): string | null {
  const [now, setNow] = useState(() => Date.now())
  useEffect(() => {
    if (expires === null) return
    const tick = () => setNow(Date.now())
    // A new code is read against the present time at once, then every second.
    const first = setTimeout(tick, 0)
    const timer = setInterval(tick, 1000)
    return () => {
      clearTimeout(first)
      clearInterval(timer)
    }
  }, [expires])
  return countdownText(expires, now)
}

interface PairPhoneProps {
  payload: QrPayload | undefined
  error: unknown
  loading: boolean
  localEnabled: boolean | undefined
  onNewCode: () => void
}

export function PairPhone({ payload, error, loading, localEnabled, onNewCode }: PairPhoneProps) {
  const left = useCountdown(payload?.nonce_expires ?? null)
  const expired = left === '0:00'
  return (
    <section className="settings-panel" data-testid="pair-phone">
      <h3>Pair a phone</h3>
      {error !== null && error !== undefined && <p className="section-error">{networkErrorText(error)}</p>}
      {payload && !expired && (
        <div className="network-qr" data-testid="pair-qr" data-nonce={payload.nonce}>
          <QRCodeSVG value={JSON.stringify(payload)} size={224} marginSize={2} title="Pairing code for the companion app" />
        </div>
      )}
      {payload && left !== null && (
        <span role="timer" data-testid="pair-countdown">
          Code valid for {left}
        </span>
      )}
      {payload && payload.local === null && (
        <span className="settings-note" data-testid="pair-no-address">
          {NO_ADDRESS}
        </span>
      )}
      {localEnabled === false && (
        <span className="settings-note" data-testid="pair-local-off">
          {TURN_ON_LOCAL}
        </span>
      )}
      <button type="button" className="button" data-testid="pair-new-code" disabled={loading} onClick={onNewCode}>
        New code
      </button>
    </section>
  )
}
