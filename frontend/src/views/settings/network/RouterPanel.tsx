// The home router through UPnP: finding it, its external address, its port mappings (closing TCP ones) and opening
// a port to this computer. Every request searches for the router again, so nothing is read until asked for.
import { useState } from 'react'
import {
  canClose,
  leaseText,
  networkErrorText,
  useClosePort,
  useDiscoverGateway,
  useExternalIp,
  useMappings,
  useOpenPort,
  type UpnpProtocol,
} from '../../../api/network'
import { useToast } from '../../../components/Toasts'

export const SEARCHING = 'Searching… (up to 10 s)'
export const MAPPINGS_STAY = 'Mappings stay on the router until you close them'
export const DEFAULT_DESCRIPTION = 'Hollowmere'

function OpenPortForm({ runningPort }: { runningPort: number | null }) {
  const toast = useToast()
  const initial = runningPort === null ? '' : String(runningPort)
  const [external, setExternal] = useState(initial)
  const [internal, setInternal] = useState(initial)
  const [protocol, setProtocol] = useState<UpnpProtocol>('TCP')
  const [description, setDescription] = useState(DEFAULT_DESCRIPTION)
  const [refusal, setRefusal] = useState<string | null>(null)
  const open = useOpenPort({
    onSuccess: (answer) => {
      setRefusal(null)
      toast(`Opened ${answer.protocol} port ${answer.external_port} to port ${answer.internal_port}`, 'success')
    },
    onError: (error) => setRefusal(networkErrorText(error)),
  })
  return (
    <form
      className="network-group"
      data-testid="upnp-open-form"
      onSubmit={(event) => {
        event.preventDefault()
        setRefusal(null)
        open.mutate({
          external_port: Number(external),
          internal_port: internal.trim() === '' ? undefined : Number(internal),
          protocol,
          description,
        })
      }}
    >
      <div className="network-row">
        <label className="settings-field">
          External port{' '}
          <input
            className="network-port"
            type="number"
            min={0}
            max={65535}
            data-testid="upnp-external-port"
            value={external}
            onChange={(event) => setExternal(event.target.value)}
          />
        </label>
        <label className="settings-field">
          Internal port{' '}
          <input
            className="network-port"
            type="number"
            min={0}
            max={65535}
            data-testid="upnp-internal-port"
            value={internal}
            onChange={(event) => setInternal(event.target.value)}
          />
        </label>
        <label className="settings-field">
          Protocol{' '}
          <select data-testid="upnp-protocol" value={protocol} onChange={(event) => setProtocol(event.target.value as UpnpProtocol)}>
            <option value="TCP">TCP</option>
            <option value="UDP">UDP</option>
          </select>
        </label>
        <label className="settings-field">
          Description{' '}
          <input data-testid="upnp-description" value={description} onChange={(event) => setDescription(event.target.value)} />
        </label>
      </div>
      <div className="network-row">
        <button
          type="submit"
          className="button"
          data-testid="upnp-open"
          disabled={open.isPending || external.trim() === ''}
        >
          Open port
        </button>
        {open.isPending && <span className="settings-note">{SEARCHING}</span>}
        {refusal !== null && (
          <span className="section-error" role="alert" data-testid="upnp-open-error">
            {refusal}
          </span>
        )}
      </div>
      <span className="settings-note">{MAPPINGS_STAY}</span>
    </form>
  )
}

export function RouterPanel({ runningPort }: { runningPort: number | null }) {
  const toast = useToast()
  const discover = useDiscoverGateway()
  const externalIp = useExternalIp()
  const mappings = useMappings()
  const close = useClosePort({ onError: (error) => toast(networkErrorText(error), 'error') })
  const discovered = discover.data
  return (
    <section className="settings-panel" data-testid="network-router">
      <h3>Router (UPnP)</h3>
      <div className="network-row">
        <button type="button" className="button" data-testid="upnp-discover" disabled={discover.isPending} onClick={() => discover.mutate()}>
          Find router
        </button>
        <span role="status" data-testid="upnp-discover-result">
          {discover.isPending
            ? SEARCHING
            : discover.isError
              ? networkErrorText(discover.error)
              : discovered
                ? discovered.gateway_found && discovered.gateway
                  ? `Router at ${discovered.gateway.addr}`
                  : (discovered.error ?? '')
                : ''}
        </span>
      </div>
      <div className="network-row">
        <button
          type="button"
          className="button"
          data-testid="upnp-external-ip"
          disabled={externalIp.isFetching}
          onClick={() => void externalIp.refetch()}
        >
          External address
        </button>
        <span role="status" data-testid="upnp-external-ip-result">
          {externalIp.isFetching
            ? SEARCHING
            : externalIp.isError
              ? networkErrorText(externalIp.error)
              : (externalIp.data?.external_ip ?? '')}
        </span>
      </div>
      <div className="network-row">
        <button
          type="button"
          className="button"
          data-testid="upnp-list"
          disabled={mappings.isFetching}
          onClick={() => void mappings.refetch()}
        >
          List mappings
        </button>
        {mappings.isFetching && <span className="settings-note">{SEARCHING}</span>}
        {mappings.isError && !mappings.isFetching && <span className="section-error">{networkErrorText(mappings.error)}</span>}
        {mappings.data?.note && <span className="settings-note" data-testid="upnp-note">{mappings.data.note}</span>}
      </div>
      {mappings.data && mappings.data.mappings.length > 0 && (
        <table className="network-table" data-testid="upnp-mappings">
          <thead>
            <tr>
              <th>External port</th>
              <th>Protocol</th>
              <th>To</th>
              <th>Description</th>
              <th>Lease</th>
              <th>Enabled</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {mappings.data.mappings.map((mapping) => (
              <tr key={`${mapping.protocol}-${mapping.external_port}-${mapping.remote_host}`} data-testid="upnp-mapping">
                <td>{mapping.external_port}</td>
                <td>{mapping.protocol}</td>
                <td className="network-code">
                  {mapping.internal_client}:{mapping.internal_port}
                </td>
                <td>{mapping.description}</td>
                <td>{leaseText(mapping.lease_duration)}</td>
                <td>{mapping.enabled ? 'yes' : 'no'}</td>
                <td>
                  {canClose(mapping) && (
                    <button
                      type="button"
                      className="button"
                      data-testid="upnp-close"
                      disabled={close.isPending}
                      onClick={() => close.mutate(mapping.external_port)}
                    >
                      Close
                    </button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <OpenPortForm key={runningPort ?? 'none'} runningPort={runningPort} />
    </section>
  )
}
