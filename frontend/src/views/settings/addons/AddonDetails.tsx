// A running sidecar's Details: what it reports about itself in words, read again every 10 s while open, with its
// own JSON one click away; the Auto Tagger's adds its CUDA check.
import { useState } from 'react'
import { TAGGER_ADDON_ID, useAddonHealth, useRuntimeDiagnostic, type RuntimeDiagnostic } from '../../../api/addons'
import { errorMessage } from '../../../errors'
import { diagnosticView, healthLines, type DetailLine } from './addonHealthLines'

function Lines({ lines, testId }: { lines: DetailLine[]; testId: string }) {
  return (
    <ul className="addon-details-lines">
      {lines.map((line, index) => (
        <li key={`${index} ${line.text}`} className={`addon-details-line addon-details-${line.tone}`} data-testid={testId} data-tone={line.tone}>
          {line.text}
        </li>
      ))}
    </ul>
  )
}

function Raw({ health }: { health: unknown }) {
  return (
    <pre className="addon-health-answer" data-testid="addon-health-answer">
      {JSON.stringify(health, null, 2)}
    </pre>
  )
}

function CudaResult({ report }: { report: RuntimeDiagnostic }) {
  const view = diagnosticView(report)
  return (
    <div className="addon-cuda-result" data-testid="addon-cuda-result" data-status={report.status}>
      <Lines lines={view.summary} testId="addon-cuda-line" />
      {view.highlights === '' ? (
        <p className="settings-note" data-testid="addon-cuda-no-highlights">
          The check printed nothing about CUDA
        </p>
      ) : (
        <pre className="addon-cuda-highlights" data-testid="addon-cuda-highlights">
          {view.highlights}
        </pre>
      )}
      <Lines lines={view.inventory} testId="addon-cuda-inventory-line" />
    </div>
  )
}

// The check takes up to five minutes; the button stays busy until it answers, and a refusal (no model loaded yet,
// a check already running) shows as the sidecar words it.
function CudaCheck({ id }: { id: string }) {
  const check = useRuntimeDiagnostic(id)
  return (
    <div className="addon-cuda" data-testid="addon-cuda">
      <div className="addon-actions">
        <button
          type="button"
          className="button"
          data-testid="addon-check-cuda"
          disabled={check.isPending}
          aria-busy={check.isPending}
          onClick={() => check.mutate()}
        >
          {check.isPending ? 'Checking CUDA…' : 'Check CUDA'}
        </button>
        {check.isPending && (
          <>
            <span className="spinner" data-testid="addon-cuda-spinner" role="status" aria-label="Checking CUDA" />
            <span className="settings-note">This can take up to five minutes</span>
          </>
        )}
      </div>
      {check.isError && (
        <p className="addon-health-refusal" data-testid="addon-cuda-refusal">
          {errorMessage(check.error)}
        </p>
      )}
      {check.isSuccess && <CudaResult report={check.data} />}
    </div>
  )
}

export default function AddonDetails({ id }: { id: string }) {
  const [open, setOpen] = useState(false)
  const [raw, setRaw] = useState(false)
  const health = useAddonHealth(id, open)
  // A refetch keeps the last answer on screen until the next one arrives, so the lines do not jump.
  const lines = health.isSuccess ? healthLines(id, health.data) : null
  return (
    <details className="addon-health" data-testid="addon-health" onToggle={(event) => setOpen(event.currentTarget.open)}>
      <summary>Details</summary>
      <div className="addon-details" data-testid="addon-details">
        {health.isPending && open && <p className="settings-note">Asking the add-on…</p>}
        {health.isError && (
          <p className="addon-health-refusal" data-testid="addon-health-refusal">
            {errorMessage(health.error)}
          </p>
        )}
        {health.isSuccess &&
          (lines === null ? (
            // An answer this page has no reading for is shown as it came.
            <Raw health={health.data} />
          ) : (
            <>
              <Lines lines={lines} testId="addon-details-line" />
              <button
                type="button"
                className="addon-details-raw-toggle"
                data-testid="addon-details-raw"
                aria-expanded={raw}
                onClick={() => setRaw((shown) => !shown)}
              >
                {raw ? 'Hide raw' : 'Show raw'}
              </button>
              {raw && <Raw health={health.data} />}
            </>
          ))}
        {id === TAGGER_ADDON_ID && <CudaCheck id={id} />}
      </div>
    </details>
  )
}
