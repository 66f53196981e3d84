// Publish… of a library picture to the user's image boards. The dialog asks the program which enabled boards
// could take the upload (only those can be ticked), then freezes what is posted: the caption (left empty, the
// program uses the picture's prompt), alternative text, a content warning and tags (left empty, the picture's own).
// Once made, the publication's targets wait in the queue; Deliver now sends them and lists how each board answered.
import { useId, useMemo, useState } from 'react'
import type { ImageRecord } from '../../api/images'
import {
  useCreatePublication,
  useDeliverPublication,
  usePreflight,
  useSources,
  type CreatedPublication,
  type CreatePublication,
  type DeliveryAnswer,
  type PreflightTarget,
} from '../../api/online'
import { errorMessage } from '../../errors'
import { preflightNote } from '../../views/settings/fediverse/text'
import { Dialog } from '../Dialog'
import './PublishDialog.css'

export interface PublishFields {
  caption: string
  altText: string
  contentWarning: string
  tags: string
}

export const EMPTY_FIELDS: PublishFields = { caption: '', altText: '', contentWarning: '', tags: '' }

// A blank text is no value: the program fills in the caption and the tags, and leaves the others out.
function textOrNull(text: string): string | null {
  return text.trim() === '' ? null : text
}

// Tags are written as elsewhere in the page: separated by commas.
export function tagList(text: string): string[] {
  return text
    .split(',')
    .map((word) => word.trim())
    .filter((word) => word !== '')
}

// The body that creates the publication. The digest and rating are the program's to fill in from the file.
export function publicationRequest(
  item: Pick<ImageRecord, 'id' | 'directory_id' | 'library_id' | 'rating'>,
  fields: PublishFields,
  targets: readonly string[],
): CreatePublication {
  return {
    snapshot: {
      library_id: item.library_id ?? '',
      directory_id: item.directory_id ?? 0,
      image_id: item.id,
      content_sha256: null,
      caption: textOrNull(fields.caption),
      alt_text: textOrNull(fields.altText),
      content_warning: textOrNull(fields.contentWarning),
      tags: tagList(fields.tags),
      rating: item.rating ?? null,
    },
    target_source_ids: [...targets],
  }
}

interface PublishDialogProps {
  item: Pick<ImageRecord, 'id' | 'directory_id' | 'library_id' | 'rating' | 'filename'>
  onClose: () => void
}

function TargetChoice({ target, ticked, disabled, onTick }: { target: PreflightTarget; ticked: boolean; disabled: boolean; onTick: (on: boolean) => void }) {
  const note = preflightNote(target.reason)
  return (
    <label className="publish-target" data-testid="publish-target" data-source-id={target.source_id} data-reason={target.reason}>
      <input
        type="checkbox"
        data-testid="publish-target-tick"
        checked={ticked}
        disabled={disabled || !target.eligible}
        onChange={(event) => onTick(event.target.checked)}
      />
      <span className="publish-target-text">
        <span className="publish-target-name">{target.display_name}</span>
        {note && (
          <span className="publish-note" data-testid="publish-target-note">
            {note}
          </span>
        )}
      </span>
    </label>
  )
}

export function PublishDialog({ item, onClose }: PublishDialogProps) {
  const sources = useSources()
  const enabledIds = useMemo(
    () => (sources.data ? sources.data.sources.filter((source) => source.enabled).map((source) => source.source_id) : null),
    [sources.data],
  )
  const preflight = usePreflight(enabledIds)
  const [ticked, setTicked] = useState<ReadonlySet<string>>(new Set())
  const [fields, setFields] = useState<PublishFields>(EMPTY_FIELDS)
  const [failure, setFailure] = useState<string | null>(null)
  const [created, setCreated] = useState<CreatedPublication | null>(null)
  const [delivered, setDelivered] = useState<DeliveryAnswer | null>(null)
  const ids = { caption: useId(), alt: useId(), warning: useId(), tags: useId() }
  const create = useCreatePublication({
    onSuccess: (answer) => {
      setFailure(null)
      setCreated(answer)
    },
    onError: (error) => setFailure(errorMessage(error)),
  })
  const deliver = useDeliverPublication({
    onSuccess: (answer) => {
      setFailure(null)
      setDelivered(answer)
    },
    onError: (error) => setFailure(errorMessage(error)),
  })
  const busy = create.isPending || deliver.isPending
  const nameOf = (sourceId: string) =>
    sources.data?.sources.find((source) => source.source_id === sourceId)?.display_name ?? sourceId
  const targets = preflight.data?.targets ?? []
  const chosen = targets.filter((target) => target.eligible && ticked.has(target.source_id)).map((target) => target.source_id)
  const set = (name: keyof PublishFields) => (event: { target: { value: string } }) =>
    setFields((before) => ({ ...before, [name]: event.target.value }))
  const tick = (sourceId: string, on: boolean) =>
    setTicked((before) => {
      const next = new Set(before)
      if (on) next.add(sourceId)
      else next.delete(sourceId)
      return next
    })

  if (created) {
    // What each target is now: the delivery's answer once there is one, else the queue's.
    const results = new Map((delivered?.targets ?? []).map((target) => [target.target_id, target] as const))
    // Once delivered, only a failure that may pass another time is worth another try.
    const deliverable = delivered === null || delivered.targets.some((target) => target.state === 'failed_retryable')
    return (
      <Dialog
        title="Published"
        testId="publish-dialog"
        busy={busy}
        onClose={onClose}
        actions={
          <>
            <button type="button" className="button" data-testid="publish-close" disabled={busy} onClick={onClose}>
              Close
            </button>
            <button
              type="button"
              className="button button-primary"
              data-testid="publish-deliver"
              disabled={busy || !deliverable}
              onClick={() => {
                setFailure(null)
                deliver.mutate(created.publication_id)
              }}
            >
              {deliver.isPending ? 'Delivering…' : 'Deliver now'}
            </button>
          </>
        }
      >
        <p className="publish-note">{delivered ? 'The boards answered:' : 'Queued for these boards:'}</p>
        <ul className="publish-results" data-testid="publish-queued">
          {created.targets.map((target) => {
            const result = results.get(target.target_id)
            return (
              <li key={target.target_id} className="publish-result" data-testid="publish-result" data-target-id={target.target_id}>
                <span className="publish-target-name">{nameOf(target.source_id)}</span>
                <span className="publish-state" data-testid="publish-result-state">
                  {result?.state ?? target.state}
                </span>
                {result?.error && (
                  <span className="section-error" data-testid="publish-result-error">
                    {result.error.message}
                  </span>
                )}
              </li>
            )
          })}
        </ul>
        {failure && (
          <p className="section-error" role="alert" data-testid="publish-error">
            {failure}
          </p>
        )}
      </Dialog>
    )
  }

  const loading = sources.isPending || (enabledIds !== null && preflight.isPending)
  const listFailure = sources.error ?? preflight.error
  return (
    <Dialog
      title="Publish"
      testId="publish-dialog"
      busy={busy}
      onClose={onClose}
      onSubmit={() => chosen.length > 0 && create.mutate(publicationRequest(item, fields, chosen))}
      actions={
        <>
          <button type="button" className="button" data-testid="dialog-cancel" disabled={busy} onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="button button-primary" data-testid="publish-confirm" disabled={busy || chosen.length === 0}>
            {create.isPending ? 'Publishing…' : 'Publish'}
          </button>
        </>
      }
    >
      <fieldset className="choice-fieldset">
        <legend>Boards</legend>
        {loading && <p className="publish-note">Asking the boards…</p>}
        {listFailure && <p className="section-error">{errorMessage(listFailure)}</p>}
        {!loading && !listFailure && targets.length === 0 && (
          <p className="publish-note" data-testid="publish-no-targets">
            No enabled board: add one in Settings › Fediverse.
          </p>
        )}
        <div className="publish-targets">
          {targets.map((target, index) => (
            <TargetChoice
              key={`${index}:${target.source_id}`}
              target={target}
              ticked={ticked.has(target.source_id)}
              disabled={busy}
              onTick={(on) => tick(target.source_id, on)}
            />
          ))}
        </div>
      </fieldset>
      <label className="dialog-field" htmlFor={ids.caption}>
        Caption
        <textarea
          id={ids.caption}
          className="publish-caption"
          data-testid="publish-caption"
          rows={3}
          value={fields.caption}
          disabled={busy}
          placeholder="Left empty: the picture's prompt"
          onChange={set('caption')}
        />
      </label>
      <label className="dialog-field" htmlFor={ids.alt}>
        Alt text
        <input id={ids.alt} type="text" data-testid="publish-alt-text" value={fields.altText} disabled={busy} onChange={set('altText')} />
      </label>
      <label className="dialog-field" htmlFor={ids.warning}>
        Content warning
        <input
          id={ids.warning}
          type="text"
          data-testid="publish-content-warning"
          value={fields.contentWarning}
          disabled={busy}
          onChange={set('contentWarning')}
        />
      </label>
      <label className="dialog-field" htmlFor={ids.tags}>
        Tags
        <input
          id={ids.tags}
          type="text"
          data-testid="publish-tags"
          value={fields.tags}
          disabled={busy}
          placeholder="Left empty: the picture's own tags"
          onChange={set('tags')}
        />
      </label>
      {failure && (
        <p className="section-error" role="alert" data-testid="publish-error">
          {failure}
        </p>
      )}
    </Dialog>
  )
}
