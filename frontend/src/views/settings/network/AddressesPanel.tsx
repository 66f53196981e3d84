// The addresses other devices use to reach this computer, and whether a port can be listened on right now.
import { useState } from 'react'
import { networkErrorText, storedPort, useTestPort, type NetworkState, type PortTest } from '../../../api/network'
import { useToast } from '../../../components/Toasts'
import { errorMessage } from '../../../errors'

export function portTestText(result: PortTest): string {
  return result.available ? `Port ${result.port} is free` : `Port ${result.port}: ${result.error ?? ''}`
}

export function AddressesPanel({ network }: { network: NetworkState }) {
  const toast = useToast()
  const [port, setPort] = useState(() => String(storedPort(network.settings.local_port, 8790)))
  const [result, setResult] = useState<{ text: string; ok: boolean } | null>(null)
  const test = useTestPort({
    onSuccess: (answer) => setResult({ text: portTestText(answer), ok: answer.available }),
    onError: (error) => setResult({ text: networkErrorText(error), ok: false }),
  })
  const copy = (text: string) => {
    void navigator.clipboard.writeText(text).then(
      () => toast('Copied', 'success'),
      (error: unknown) => toast(errorMessage(error), 'error'),
    )
  }
  return (
    <section className="settings-panel" data-testid="network-addresses">
      <h3>Addresses</h3>
      <span data-testid="network-local-ip">
        This computer: <span className="network-code">{network.local_ip ?? 'no network address'}</span>
      </span>
      {network.all_local_ips.length > 0 && (
        <ul className="network-addresses" data-testid="network-all-ips" aria-label="All addresses">
          {network.all_local_ips.map((ip) => (
            <li key={ip} className="network-code">
              {ip}
            </li>
          ))}
        </ul>
      )}
      {network.local_url !== null ? (
        <div className="network-row">
          <span className="network-code" data-testid="network-local-url">
            {network.local_url}
          </span>
          <button type="button" className="button" data-testid="network-copy-url" onClick={() => copy(network.local_url ?? '')}>
            Copy
          </button>
        </div>
      ) : (
        network.settings.local_network_enabled !== true && (
          <span className="settings-note" data-testid="network-no-url">
            No address for other devices while local network access is off
          </span>
        )
      )}
      <form
        className="network-row"
        onSubmit={(event) => {
          event.preventDefault()
          setResult(null)
          test.mutate(Number(port))
        }}
      >
        <label className="settings-field">
          Port{' '}
          <input
            className="network-port"
            type="number"
            min={0}
            max={65535}
            data-testid="network-test-port-number"
            value={port}
            onChange={(event) => setPort(event.target.value)}
          />
        </label>
        <button type="submit" className="button" data-testid="network-test-port" disabled={test.isPending || port.trim() === ''}>
          Test port
        </button>
        {result && (
          <span className={result.ok ? 'network-result-ok' : 'section-error'} role="status" data-testid="network-test-port-result">
            {result.text}
          </span>
        )}
      </form>
    </section>
  )
}
