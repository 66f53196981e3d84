// LADA is installed, updated or repaired only once its licence is accepted here: each of them installs the release
// again. The dialog names the licence, links the release's source when the build pins one (a build without a release
// has no source to point to), and its button stays disabled until the box is ticked.
import { useState } from 'react'
import type { AddonInfo } from '../../../api/addons'
import { Dialog } from '../../../components/Dialog'

// What the program lists for LADA; the fallback keeps the dialog truthful should a record lack it.
const LADA_LICENSE = 'AGPL-3.0-only'

export type LicensedAction = 'install' | 'update' | 'repair'

const ACTION_LABELS: Record<LicensedAction, string> = { install: 'Install', update: 'Update', repair: 'Repair' }

interface LicenceDialogProps {
  addon: AddonInfo
  action?: LicensedAction
  onAccept: () => void
  onCancel: () => void
}

export default function LicenceDialog({ addon, action = 'install', onAccept, onCancel }: LicenceDialogProps) {
  const [accepted, setAccepted] = useState(false)
  const license = addon.license ?? LADA_LICENSE
  const label = ACTION_LABELS[action]
  return (
    <Dialog
      title={`${label} ${addon.name}`}
      onClose={onCancel}
      testId="addon-licence-dialog"
      onSubmit={() => {
        if (accepted) onAccept()
      }}
      actions={
        <>
          <button type="button" className="button" data-testid="dialog-cancel" onClick={onCancel}>
            Cancel
          </button>
          <button type="submit" className="button button-primary" data-testid="dialog-confirm" disabled={!accepted}>
            {label}
          </button>
        </>
      }
    >
      <p data-testid="addon-licence-text">
        {addon.name} is licensed under {license}
      </p>
      {addon.source_url && (
        <p>
          <a href={addon.source_url} target="_blank" rel="noreferrer" className="addon-licence-source" data-testid="addon-licence-source">
            {addon.source_url}
          </a>
        </p>
      )}
      <label className="check">
        <input type="checkbox" data-testid="addon-licence-accept" checked={accepted} onChange={(event) => setAccepted(event.target.checked)} />
        I accept the {license} licence
      </label>
    </Dialog>
  )
}
