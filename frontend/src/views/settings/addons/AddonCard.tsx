// One add-on: what it is, its live state, where it runs, its actions, and for a running sidecar its own health.
import { useState } from 'react'
import { isErrorStatus, useAddonAction, useAddonHealth, useVerifyLada, type AddonAction, type AddonInfo, type LadaReadiness } from '../../../api/addons'
import { ConfirmDialog } from '../../../components/Dialog'
import { useToast } from '../../../components/Toasts'
import { errorMessage } from '../../../errors'
import { cardView, type CardAction } from './addonCard'

const ACTION_LABELS: Record<CardAction, string> = {
  start: 'Start',
  stop: 'Stop',
  uninstall: 'Uninstall',
  verify: 'Verify',
}

function Health({ id }: { id: string }) {
  const [open, setOpen] = useState(false)
  const health = useAddonHealth(id, open)
  return (
    <details className="addon-health" data-testid="addon-health" onToggle={(event) => setOpen(event.currentTarget.open)}>
      <summary>Health</summary>
      {health.isPending && open && <p className="settings-note">Asking the add-on…</p>}
      {health.isError && (
        <p className="addon-health-refusal" data-testid="addon-health-refusal">
          {errorMessage(health.error)}
        </p>
      )}
      {health.isSuccess && (
        <pre className="addon-health-answer" data-testid="addon-health-answer">
          {JSON.stringify(health.data, null, 2)}
        </pre>
      )}
    </details>
  )
}

export default function AddonCard({ addon }: { addon: AddonInfo }) {
  const toast = useToast()
  const onError = (error: Error) => toast(errorMessage(error), 'error')
  const action = useAddonAction(addon.id, { onError })
  // A verification's answer stands until the listed readiness changes after it.
  const [verified, setVerified] = useState<{ answer: LadaReadiness; listed: string } | null>(null)
  const listed = JSON.stringify(addon.readiness ?? null)
  const verify = useVerifyLada({ onSuccess: (answer) => setVerified({ answer, listed }), onError })
  const [confirming, setConfirming] = useState(false)
  const view = cardView(addon)
  const pending = action.isPending || verify.isPending
  const readiness = verified && verified.listed === listed ? verified.answer : addon.readiness

  const run = (chosen: CardAction) => {
    if (chosen === 'verify') verify.mutate()
    else if (chosen === 'uninstall') setConfirming(true)
    else action.mutate(chosen satisfies AddonAction)
  }

  return (
    <li className="addon-card" data-testid="addon-card" data-addon-id={addon.id}>
      <div className="addon-head">
        <h3 className="addon-name">{addon.name}</h3>
        <span className={`addon-badge addon-badge-${view.tone}`} data-testid="addon-badge">
          {view.badge}
        </span>
        {(view.changing || pending) && <span className="spinner" data-testid="addon-spinner" role="status" aria-label="Working" />}
      </div>
      <p className="addon-description">{addon.description}</p>
      {view.location && (
        <p className={addon.port === null ? 'addon-location' : 'addon-location addon-address'} data-testid="addon-location">
          {view.location}
        </p>
      )}
      {isErrorStatus(addon.status) && (
        <p className="addon-error" data-testid="addon-error">
          {addon.status.error}
        </p>
      )}
      {addon.license && (
        <p className="addon-license" data-testid="addon-license">
          License {addon.license}
          {addon.source_url && (
            <>
              {' · '}
              <a href={addon.source_url} target="_blank" rel="noreferrer" data-testid="addon-source">
                Source
              </a>
            </>
          )}
        </p>
      )}
      {readiness && (
        <p className="addon-readiness" data-testid="addon-readiness">
          <span className="addon-readiness-status">{readiness.status}</span>
          {readiness.reason && <span className="addon-readiness-reason"> {readiness.reason}</span>}
        </p>
      )}
      {view.persistence && (
        <p className="settings-note" data-testid="addon-persistence">
          {view.persistence}
        </p>
      )}
      {view.actions.length > 0 && (
        <div className="addon-actions">
          {view.actions.map((each) => (
            <button
              key={each}
              type="button"
              className={each === 'start' ? 'button button-primary' : 'button'}
              data-testid={`addon-${each}`}
              disabled={pending}
              onClick={() => run(each)}
            >
              {each === 'verify' && verify.isPending ? 'Verifying…' : ACTION_LABELS[each]}
            </button>
          ))}
        </div>
      )}
      {view.health && <Health id={addon.id} />}
      {confirming && (
        <ConfirmDialog
          title={`Uninstall ${addon.name}?`}
          confirmLabel="Uninstall"
          danger
          testId="addon-uninstall-dialog"
          onCancel={() => setConfirming(false)}
          onConfirm={() => {
            setConfirming(false)
            action.mutate('uninstall')
          }}
        >
          Removes the add-on&apos;s folder with its Python environment
        </ConfirmDialog>
      )}
    </li>
  )
}
