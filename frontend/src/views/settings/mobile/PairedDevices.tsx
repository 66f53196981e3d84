// The devices paired with this library, revoked ones included: name, when paired and last seen, which key (or the
// QR handshake) paired it, and whether it still has access. Revoking locks a device out at its next request.
import { useEffect, useRef, useState } from 'react'
import { fingerprintLabel, networkErrorText, useRevokeDevice, type PairedDevice } from '../../../api/network'
import { ConfirmDialog } from '../../../components/Dialog'
import { useToast } from '../../../components/Toasts'
import { formatTimestamp } from '../../../format'

export const revokeQuestion = (name: string) => `Revoke ${name}? It loses access at once; pair it again to restore it.`

export function deviceStatus(device: Pick<PairedDevice, 'revokedAt'>): string {
  return device.revokedAt === null ? 'Active' : `Revoked ${formatTimestamp(device.revokedAt)}`
}

// The devices that were not in the list before; none on the first list (those were paired earlier).
export function newDevices(known: ReadonlySet<string> | null, devices: readonly PairedDevice[]): PairedDevice[] {
  if (known === null) return []
  return devices.filter((device) => !known.has(device.deviceId))
}

interface PairedDevicesProps {
  devices: PairedDevice[] | undefined
  error: unknown
}

export function PairedDevices({ devices, error }: PairedDevicesProps) {
  const toast = useToast()
  const [asking, setAsking] = useState<PairedDevice | null>(null)
  const known = useRef<Set<string> | null>(null)
  const revoke = useRevokeDevice({
    onSuccess: () => setAsking(null),
    onError: (failure) => {
      setAsking(null)
      toast(networkErrorText(failure), 'error')
    },
  })
  useEffect(() => {
    if (!devices) return
    for (const device of newDevices(known.current, devices)) toast(`Paired: ${device.displayName}`, 'success')
    known.current = new Set(devices.map((device) => device.deviceId))
  }, [devices, toast])

  return (
    <section className="settings-panel" data-testid="paired-devices">
      <h3>Paired devices</h3>
      {error !== null && error !== undefined && <p className="section-error">{networkErrorText(error)}</p>}
      {devices && devices.length === 0 && <p className="view-purpose">No device is paired yet.</p>}
      {devices && devices.length > 0 && (
        <table className="network-table">
          <thead>
            <tr>
              <th>Name</th>
              <th>Paired</th>
              <th>Last seen</th>
              <th>Key</th>
              <th>Status</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {devices.map((device) => (
              <tr key={device.deviceId} data-testid="paired-device" data-device-id={device.deviceId}>
                <td>{device.displayName}</td>
                <td>{formatTimestamp(device.createdAt)}</td>
                <td>{device.lastSeenAt === null ? '—' : formatTimestamp(device.lastSeenAt)}</td>
                <td className="network-code" data-testid="paired-device-key">
                  {fingerprintLabel(device.publicKeyFingerprint)}
                </td>
                <td data-testid="paired-device-status">{deviceStatus(device)}</td>
                <td>
                  {device.revokedAt === null && (
                    <button type="button" className="button" data-testid="paired-device-revoke" onClick={() => setAsking(device)}>
                      Revoke
                    </button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {asking && (
        <ConfirmDialog
          title="Revoke device"
          confirmLabel="Revoke"
          danger
          busy={revoke.isPending}
          testId="revoke-device-dialog"
          onConfirm={() => revoke.mutate(asking.deviceId)}
          onCancel={() => setAsking(null)}
        >
          {revokeQuestion(asking.displayName)}
        </ConfirmDialog>
      )}
    </section>
  )
}
