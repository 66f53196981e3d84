// The registered boards, each with what it can do, when it was last probed and its accounts; the form that adds
// a board below them.
import { useState } from 'react'
import {
  CAPABILITY_NAMES,
  useDeleteSource,
  useProbeSource,
  useSources,
  type RemoteSource,
} from '../../../api/online'
import { ConfirmDialog } from '../../../components/Dialog'
import { errorMessage } from '../../../errors'
import AccountsPanel from './AccountsPanel'
import AddSourceForm from './AddSourceForm'
import { deleteQuestion, familyLabel, probedText } from './text'

function SourceEntry({ source, onBrowse }: { source: RemoteSource; onBrowse: (sourceId: string) => void }) {
  const [failure, setFailure] = useState<string | null>(null)
  const [confirming, setConfirming] = useState(false)
  const probe = useProbeSource({ onError: (error) => setFailure(errorMessage(error)) })
  const remove = useDeleteSource({
    onSuccess: () => setConfirming(false),
    onError: (error) => {
      setConfirming(false)
      setFailure(errorMessage(error))
    },
  })
  // The probe's own answer shows at once; the list read again afterwards says the same.
  const probed = probe.data && probe.variables === source.source_id ? probe.data : null
  const capabilities = probed?.capabilities ?? source.capabilities
  const lastProbeAt = probed?.last_probe_at ?? source.last_probe_at
  const chips = CAPABILITY_NAMES.filter((name) => capabilities?.[name] === true)
  return (
    <li className="settings-panel online-source" data-testid="online-source" data-source-id={source.source_id}>
      <div className="online-source-heading">
        <strong data-testid="online-source-name">{source.display_name}</strong>
        <span className="online-source-family" data-testid="online-source-family">
          {familyLabel(source.provider_family)}
        </span>
        {source.allow_local_network && (
          <span className="online-badge" data-testid="online-source-local">
            Local network
          </span>
        )}
        {!source.enabled && (
          <span className="online-badge online-badge-off" data-testid="online-source-disabled">
            Disabled
          </span>
        )}
      </div>
      <span className="online-source-url" data-testid="online-source-url">
        {source.normalized_base_url}
      </span>
      <ul className="online-chips" data-testid="online-source-capabilities">
        {chips.map((name) => (
          <li key={name} className="online-chip" data-capability={name}>
            {name.replaceAll('_', ' ')}
          </li>
        ))}
      </ul>
      <span className="settings-note" data-testid="online-source-probed">
        {probedText(lastProbeAt)}
      </span>
      <div className="online-actions">
        <button
          type="button"
          className="button"
          data-testid="online-source-probe"
          disabled={probe.isPending}
          aria-busy={probe.isPending}
          onClick={() => {
            setFailure(null)
            probe.mutate(source.source_id)
          }}
        >
          {probe.isPending ? 'Probing…' : 'Probe'}
        </button>
        <button type="button" className="button" data-testid="online-source-browse" onClick={() => onBrowse(source.source_id)}>
          Browse
        </button>
        <button type="button" className="button" data-testid="online-source-delete" onClick={() => setConfirming(true)}>
          Delete…
        </button>
      </div>
      {failure && (
        <p className="online-error" role="alert" data-testid="online-source-error">
          {failure}
        </p>
      )}
      <AccountsPanel sourceId={source.source_id} />
      {confirming && (
        <ConfirmDialog
          title="Delete source"
          confirmLabel="Delete"
          danger
          busy={remove.isPending}
          testId="online-delete-dialog"
          onCancel={() => setConfirming(false)}
          onConfirm={() => {
            setFailure(null)
            remove.mutate(source.source_id)
          }}
        >
          <p>{deleteQuestion(source.display_name)}</p>
        </ConfirmDialog>
      )}
    </li>
  )
}

export default function SourcesView({ onBrowse }: { onBrowse: (sourceId: string) => void }) {
  const sources = useSources()
  const [adding, setAdding] = useState(false)
  return (
    <div className="online-section" data-testid="online-sources">
      <h3>Sources</h3>
      {sources.isPending && <p className="settings-note">Loading sources…</p>}
      {sources.isError && (
        <p className="online-error" role="alert" data-testid="online-sources-error">
          {errorMessage(sources.error)}
        </p>
      )}
      {sources.data && sources.data.sources.length === 0 && (
        <p className="settings-note" data-testid="online-sources-empty">
          No sources yet.
        </p>
      )}
      {sources.data && sources.data.sources.length > 0 && (
        <ul className="online-source-list" data-testid="online-source-list">
          {sources.data.sources.map((source) => (
            <SourceEntry key={source.source_id} source={source} onBrowse={onBrowse} />
          ))}
        </ul>
      )}
      {adding ? (
        <AddSourceForm onDone={() => setAdding(false)} />
      ) : (
        <button type="button" className="button button-primary" data-testid="online-add-source" onClick={() => setAdding(true)}>
          Add source
        </button>
      )}
    </div>
  )
}
