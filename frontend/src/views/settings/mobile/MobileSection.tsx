// Settings › Mobile: pairing a phone by QR code, the paired devices, authorizing a desktop that shows its pairing
// code, and the companion app's package. The device list is read every 3 s while a code shows, so a phone that
// pairs appears at once.
import { useQueryClient } from '@tanstack/react-query'
import { useEffect, useState } from 'react'
import { networkKeys, useDevices, useNetwork, useQrData } from '../../../api/network'
import { AuthorizeDesktop } from '../../../pairing/AuthorizeDesktop'
import '../SettingsPanels.css'
import '../network/Network.css'
import { CompanionApp } from './CompanionApp'
import { PairedDevices } from './PairedDevices'
import { PairPhone } from './PairPhone'

export const DEVICE_POLL_MS = 3_000

// True while the code has time left; turns false by itself when it runs out.
function useCodeShowing(expires: string | null | undefined): boolean {
  const end = expires ? Date.parse(expires) : Number.NaN
  const [now, setNow] = useState(() => Date.now())
  useEffect(() => {
    if (Number.isNaN(end)) return
    const timer = setTimeout(() => setNow(Date.now()), Math.max(0, end - Date.now()) + 50)
    return () => clearTimeout(timer)
  }, [end])
  return !Number.isNaN(end) && now < end
}

export default function MobileSection() {
  const client = useQueryClient()
  const qr = useQrData()
  const network = useNetwork()
  const showing = useCodeShowing(qr.data?.nonce_expires)
  const devices = useDevices(showing ? DEVICE_POLL_MS : false)
  const localEnabled = network.data ? network.data.settings.local_network_enabled === true : undefined
  return (
    <div className="settings-panels" data-testid="mobile-section">
      <PairPhone
        payload={qr.data}
        error={qr.error}
        loading={qr.isFetching}
        localEnabled={localEnabled}
        onNewCode={() => void client.refetchQueries({ queryKey: networkKeys.qrData })}
      />
      <PairedDevices devices={devices.data?.devices} error={devices.error} />
      <AuthorizeDesktop />
      <CompanionApp />
    </div>
  )
}
