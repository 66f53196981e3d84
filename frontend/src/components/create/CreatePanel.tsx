// The image-generation panel: whether Tarvo Create is installed and running (with its Start), then, from its
// controller, the backend's state and readiness with its controls, the generation studio once the backend is
// ready, the connection, and the managed set-up. Failed actions tell the server's text in a toast.
import { useState } from 'react'
import { Link } from 'react-router'
import { ApiError } from '../../api/client'
import { useBackendAction, useCreateAddon, useCreateStatus, useStartCreateAddon, type CreateStatus } from '../../api/create'
import { errorMessage } from '../../errors'
import { useToast } from '../Toasts'
import { ConnectionForm } from './ConnectionForm'
import { addonView, backendView, NOT_INSTALLED } from './createPanel'
import { SetupForm } from './SetupForm'
import Studio from './Studio'

const CONTROL_LABELS = { start: 'Start', stop: 'Stop', restart: 'Restart' } as const

function Backend({ status }: { status: CreateStatus }) {
  const toast = useToast()
  const action = useBackendAction({ onError: (error) => toast(errorMessage(error), 'error') })
  const view = backendView(status)
  return (
    <section className="create-section" data-testid="create-backend">
      <div className="create-section-head">
        <h3 className="create-heading">ComfyUI</h3>
        <span className={`create-badge create-badge-${view.tone}`} data-testid="create-backend-badge">
          {view.badge}
        </span>
        {action.isPending && <span className="spinner" role="status" aria-label="Working" />}
      </div>
      <p className="create-address" data-testid="create-backend-url">
        {status.backend_url}
      </p>
      <p className={view.ready ? 'create-ready' : 'create-not-ready'} data-testid="create-readiness">
        {view.ready ? 'Ready' : 'Not ready'}
      </p>
      {view.error && (
        <p className="create-error" data-testid="create-backend-error">
          {view.error}
        </p>
      )}
      <MissingList title="Missing nodes" names={view.missingNodes} testId="create-missing-nodes" />
      <MissingList title="Missing models" names={view.missingModels} testId="create-missing-models" />
      {view.controls.length > 0 && (
        <div className="create-actions">
          {view.controls.map((control) => (
            <button
              key={control}
              type="button"
              className={control === 'start' ? 'button button-primary' : 'button'}
              data-testid={`create-backend-${control}`}
              disabled={action.isPending}
              onClick={() => action.mutate(control)}
            >
              {CONTROL_LABELS[control]}
            </button>
          ))}
        </div>
      )}
      {view.note && (
        <p className="create-note" data-testid="create-backend-note">
          {view.note}
        </p>
      )}
    </section>
  )
}

function Controller() {
  const status = useCreateStatus(true)
  if (status.isPending) return <p className="create-note">Asking Tarvo Create…</p>
  if (status.isError && !status.data)
    return (
      <p className="create-error" data-testid="create-status-error">
        {errorMessage(status.error)}
      </p>
    )
  return (
    <>
      <Backend status={status.data} />
      {status.data.backend.ready && <Studio />}
      <ConnectionForm status={status.data} />
      <SetupForm status={status.data} />
    </>
  )
}

export default function CreatePanel() {
  const toast = useToast()
  const record = useCreateAddon()
  // A start refused for coming from another computer: its text stands in for Start.
  const [refusal, setRefusal] = useState<string | null>(null)
  const start = useStartCreateAddon({
    onError: (error) => {
      toast(errorMessage(error), 'error')
      if (error instanceof ApiError && error.status === 403) setRefusal(errorMessage(error))
    },
  })

  if (record.isPending) return <p className="create-note">Loading…</p>
  if (record.isError)
    return (
      <p className="create-error" data-testid="create-addon-error">
        {errorMessage(record.error)}
      </p>
    )
  const view = addonView(record.data)
  return (
    <div className="create-panel" data-testid="create-panel">
      {view.kind === 'not_installed' && (
        <div className="create-addon-missing">
          <p data-testid="create-addon-missing">{NOT_INSTALLED}</p>
          <p className="create-note">
            Install it in{' '}
            <Link to="/settings/addons" className="create-link" data-testid="create-addons-link">
              Settings › Add-ons
            </Link>
          </p>
        </div>
      )}
      {view.error !== null && (
        <p className="create-error" data-testid="create-addon-error">
          {view.error}
        </p>
      )}
      {view.kind === 'changing' && (
        <p className="create-note" data-testid="create-addon-changing">
          <span className="spinner" role="status" aria-label="Working" /> Tarvo Create: {view.changing}
        </p>
      )}
      {view.kind === 'stopped' &&
        (refusal !== null ? (
          <p className="create-error" data-testid="create-addon-refusal">
            {refusal}
          </p>
        ) : (
          <div className="create-actions">
            <p className="create-note">Tarvo Create is not running.</p>
            <button
              type="button"
              className="button button-primary"
              data-testid="create-addon-start"
              disabled={start.isPending}
              onClick={() => start.mutate()}
            >
              Start
            </button>
          </div>
        ))}
      {view.kind === 'running' && <Controller />}
    </div>
  )
}

function MissingList({ title, names, testId }: { title: string; names: readonly string[]; testId: string }) {
  if (names.length === 0) return null
  return (
    <div className="create-missing">
      <span className="create-missing-title">{title}</span>
      <ul data-testid={testId}>
        {names.map((name) => (
          <li key={name}>{name}</li>
        ))}
      </ul>
    </div>
  )
}
