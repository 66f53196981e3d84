// The pictures published to boards, newest first: each with its thumbnail and caption, and for each board it went
// to the board's name, the target's state, its attempts, its post on the board and why the last attempt failed.
// Deliver sends the targets that wait or may be tried again on a TarvoBooru board; Simulate plays the delivery on
// a stand-in board. The list is read again after each.
import { useState } from 'react'
import {
  canDeliver,
  canSimulate,
  groupPublications,
  publicationThumbnailUrl,
  useDeliverPublication,
  usePublications,
  useSimulatePublication,
  useSources,
  type PublicationGroup,
  type RemoteSource,
} from '../../../api/online'
import { useToast } from '../../../components/Toasts'
import { errorMessage } from '../../../errors'
import { formatTimestamp } from '../../../format'
import { simulatedText } from './text'

function Thumbnail({ group }: { group: PublicationGroup }) {
  const [failed, setFailed] = useState(false)
  if (!group.snapshot || failed) return <span className="online-publication-thumb online-publication-thumb-empty" aria-hidden="true" />
  return (
    <img
      className="online-publication-thumb"
      data-testid="online-publication-thumb"
      src={publicationThumbnailUrl(group.snapshot)}
      alt=""
      loading="lazy"
      decoding="async"
      onError={() => setFailed(true)}
    />
  )
}

interface EntryProps {
  group: PublicationGroup
  sources: ReadonlyMap<string, RemoteSource>
}

function PublicationEntryView({ group, sources }: EntryProps) {
  const toast = useToast()
  const deliver = useDeliverPublication({
    onSuccess: (answer) =>
      toast(
        answer.targets
          .map((target) => `${sources.get(target.source_id)?.display_name ?? target.source_id}: ${target.error?.message ?? target.state}`)
          .join('; '),
        answer.targets.some((target) => target.error) ? 'error' : 'success',
      ),
    onError: (error) => toast(errorMessage(error), 'error'),
  })
  const simulate = useSimulatePublication({
    onSuccess: (answer) => toast(simulatedText(answer.updated_targets), 'success'),
    onError: (error) => toast(errorMessage(error), 'error'),
  })
  const busy = deliver.isPending || simulate.isPending
  const deliverable = group.targets.some((target) => canDeliver(target, sources.get(target.source_id)))
  const simulated = group.targets.some((target) => canSimulate(sources.get(target.source_id)))
  const caption = group.snapshot?.caption ?? null
  return (
    <li className="settings-panel online-publication" data-testid="online-publication" data-publication-id={group.publication_id}>
      <div className="online-publication-heading">
        <Thumbnail group={group} />
        <div className="online-publication-text">
          <span className="online-publication-caption" data-testid="online-publication-caption">
            {caption !== null && caption !== '' ? caption : 'No caption'}
          </span>
          <span className="settings-note">{formatTimestamp(group.created_at)}</span>
        </div>
      </div>
      <ul className="online-publication-targets">
        {group.targets.map((target) => {
          const source = sources.get(target.source_id)
          return (
            <li key={target.target_id} className="online-publication-target" data-testid="online-publication-target" data-target-id={target.target_id}>
              <span className="online-account-name" data-testid="online-publication-source">
                {source?.display_name ?? target.source_id}
              </span>
              <span className="online-chip" data-testid="online-publication-state">
                {target.state}
              </span>
              <span className="settings-note" data-testid="online-publication-attempts">
                {target.attempt_count === 1 ? '1 attempt' : `${target.attempt_count} attempts`}
              </span>
              {target.remote_url && (
                <a href={target.remote_url} target="_blank" rel="noreferrer noopener" data-testid="online-publication-link">
                  {target.remote_url}
                </a>
              )}
              {target.error?.message && (
                <span className="online-error" data-testid="online-publication-error">
                  {target.error.message}
                </span>
              )}
            </li>
          )
        })}
      </ul>
      {(deliverable || simulated) && (
        <div className="online-actions">
          {deliverable && (
            <button
              type="button"
              className="button button-primary"
              data-testid="online-publication-deliver"
              disabled={busy}
              aria-busy={deliver.isPending}
              onClick={() => deliver.mutate(group.publication_id)}
            >
              {deliver.isPending ? 'Delivering…' : 'Deliver'}
            </button>
          )}
          {simulated && (
            <button
              type="button"
              className="button"
              data-testid="online-publication-simulate"
              disabled={busy}
              onClick={() => simulate.mutate(group.publication_id)}
            >
              Simulate
            </button>
          )}
        </div>
      )}
    </li>
  )
}

export default function PublicationsPanel() {
  const publications = usePublications()
  const sources = useSources()
  const byId = new Map((sources.data?.sources ?? []).map((source) => [source.source_id, source] as const))
  const groups = groupPublications(publications.data?.publications ?? [])
  return (
    <div className="online-section" data-testid="online-publications">
      <h3>Publications</h3>
      {publications.isPending && <p className="settings-note">Loading publications…</p>}
      {publications.isError && (
        <p className="online-error" role="alert" data-testid="online-publications-error">
          {errorMessage(publications.error)}
        </p>
      )}
      {publications.isSuccess && groups.length === 0 && (
        <p className="settings-note" data-testid="online-publications-empty">
          Nothing published yet: pictures are published from their lightbox.
        </p>
      )}
      {groups.length > 0 && (
        <ul className="online-source-list" data-testid="online-publication-list">
          {groups.map((group) => (
            <PublicationEntryView key={group.publication_id} group={group} sources={byId} />
          ))}
        </ul>
      )}
    </div>
  )
}
