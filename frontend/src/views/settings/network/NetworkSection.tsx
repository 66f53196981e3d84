// Settings › Network: who may reach this library (the form), the addresses devices use with a port test, and the
// home router's port mappings.
import { useAddresses, useNetwork, networkErrorText } from '../../../api/network'
import '../SettingsPanels.css'
import './Network.css'
import { AddressesPanel } from './AddressesPanel'
import { NetworkForm } from './NetworkForm'
import { RouterPanel } from './RouterPanel'

export default function NetworkSection() {
  const network = useNetwork()
  const addresses = useAddresses()
  if (network.isPending) return <p className="view-purpose">Loading…</p>
  if (network.isError)
    return (
      <p className="section-error" data-testid="network-error">
        {networkErrorText(network.error)}
      </p>
    )
  return (
    <div className="settings-panels" data-testid="network-section">
      <NetworkForm settings={network.data.settings} />
      <AddressesPanel network={network.data} />
      <RouterPanel runningPort={addresses.data?.server_port ?? null} />
    </div>
  )
}
