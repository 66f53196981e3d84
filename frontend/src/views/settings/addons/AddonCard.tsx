// One add-on: what it is, its live state, where it runs, its actions, an install or update under way, and for a
// running sidecar its Details.
import { useState } from 'react'
import {
  useAddonAction,
  useAddonMaintenance,
  useCancelLadaInstall,
  useVerifyLada,
  type AddonAction,
  type AddonInfo,
  type LadaInstallProgress,
  type LadaReadiness,
} from '../../../api/addons'
import { ConfirmDialog } from '../../../components/Dialog'
import { FailureText, splitFailure } from '../../../components/FailureText'
import { useToast } from '../../../components/Toasts'
import { errorMessage } from '../../../errors'
import { formatBytes } from '../../../format'
import AddonDetails from './AddonDetails'
import { cardView, maintenanceText, readinessDetail, readinessText, type CardAction } from './addonCard'
import LicenceDialog from './LicenceDialog'
import MaintenanceRunning from './MaintenanceRunning'

type MaintenanceAction = Extract<CardAction, 'install' | 'retry' | 'update' | 'repair'>

const ACTION_LABELS: Record<CardAction, string> = {
  install: 'Install',
  retry: 'Try again',
  update: 'Update',
  repair: 'Repair',
  start: 'Start',
  stop: 'Stop',
  uninstall: 'Uninstall',
  verify: 'Verify',
}

// LADA's own installation reports where it is, in every window, with its Cancel.
function LadaProgress({ progress }: { progress: LadaInstallProgress }) {
  const toast = useToast()
  const cancel = useCancelLadaInstall({ onError: (error) => toast(errorMessage(error), 'error') })
  const known = progress.total_bytes > 0
  return (
    <div className="addon-progress" data-testid="addon-progress">
      <span className="addon-progress-stage" data-testid="addon-progress-stage">
        {progress.stage}
      </span>
      {known && <progress className="addon-progress-bar" max={progress.total_bytes} value={progress.completed_bytes} />}
      <span className="addon-progress-bytes" data-testid="addon-progress-bytes" data-completed-bytes={progress.completed_bytes}>
        {formatBytes(progress.completed_bytes)}
        {known && ` of ${formatBytes(progress.total_bytes)}`}
      </span>
      {progress.package && (
        <span className="addon-progress-package" data-testid="addon-progress-package">
          {progress.package}
        </span>
      )}
      <button type="button" className="button" data-testid="addon-install-cancel" disabled={cancel.isPending} onClick={() => cancel.mutate()}>
        Cancel
      </button>
    </div>
  )
}

export default function AddonCard({ addon }: { addon: AddonInfo }) {
  const toast = useToast()
  // What happened first; a tool's own output (pip's) behind the toast's details.
  const onError = (error: Error) => {
    const { summary, details } = splitFailure(errorMessage(error))
    toast(summary, 'error', undefined, details)
  }
  const action = useAddonAction(addon.id, { onError })
  // The last install or update this window ran, and how it was refused.
  const [maintenance, setMaintenance] = useState<{ action: MaintenanceAction; failure: string | null } | null>(null)
  const maintain = useAddonMaintenance(addon.id, {
    onError: (error) => {
      onError(error)
      setMaintenance((current) => current && { ...current, failure: errorMessage(error) })
    },
  })
  // A verification's answer stands until the listed readiness changes after it.
  // Once the list has moved on it is dropped, so a list that later returns to the same readiness (a reinstall that
  // ends as the deployment was before the verification) does not bring the old answer back.
  const [verified, setVerified] = useState<{ answer: LadaReadiness; listed: string } | null>(null)
  const listed = JSON.stringify(addon.readiness ?? null)
  const verify = useVerifyLada({ onSuccess: (answer) => setVerified({ answer, listed }), onError })
  if (verified && verified.listed !== listed) setVerified(null)
  const [confirming, setConfirming] = useState(false)
  // The LADA install, update or repair waiting for its licence to be accepted.
  const [licensing, setLicensing] = useState<MaintenanceAction | null>(null)
  const readiness = verified?.listed === listed ? verified.answer : addon.readiness
  // What a Verify has just answered decides the offer too: a deployment found to need repair offers Repair at once.
  const view = cardView(readiness === addon.readiness ? addon : { ...addon, readiness }, maintenance?.failure ?? null)
  const pending = action.isPending || verify.isPending || maintain.isPending
  const detail = readiness ? readinessDetail(readiness) : null

  const startMaintenance = (chosen: MaintenanceAction, acceptedLicense?: boolean) => {
    setMaintenance({ action: chosen, failure: null })
    maintain.mutate({ kind: chosen === 'install' || chosen === 'retry' ? 'install' : 'update', acceptedLicense })
  }

  const run = (chosen: CardAction) => {
    if (chosen === 'verify') verify.mutate()
    else if (chosen === 'uninstall') setConfirming(true)
    // LADA's update route asks for the licence as its install does: both reinstall the release.
    else if (chosen !== 'start' && chosen !== 'stop' && addon.id === 'lada') setLicensing(chosen)
    else if (chosen === 'install' || chosen === 'retry' || chosen === 'update' || chosen === 'repair') startMaintenance(chosen)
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
      {maintain.isPending && maintenance && <MaintenanceRunning text={maintenanceText(maintenance.action)} />}
      {addon.installation_progress && <LadaProgress progress={addon.installation_progress} />}
      {view.error !== null && <FailureText className="addon-error" testId="addon-error" text={view.error} />}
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
          <span className="addon-readiness-status" data-status={readiness.status}>
            {readinessText(readiness.status)}
          </span>
          {detail !== null && <span className="addon-readiness-reason"> · {detail}</span>}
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
              className={each === 'start' || each === 'install' ? 'button button-primary' : 'button'}
              data-testid={`addon-${each}`}
              disabled={pending}
              onClick={() => run(each)}
            >
              {each === 'verify' && verify.isPending ? 'Verifying…' : ACTION_LABELS[each]}
            </button>
          ))}
        </div>
      )}
      {view.health && <AddonDetails id={addon.id} />}
      {licensing && (
        <LicenceDialog
          addon={addon}
          action={licensing === 'retry' ? 'install' : licensing}
          onCancel={() => setLicensing(null)}
          onAccept={() => {
            setLicensing(null)
            startMaintenance(licensing, true)
          }}
        />
      )}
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
