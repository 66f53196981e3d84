// The head of an add-on's panel: its name, the badge of its state (with the error's text), and the way to the
// add-on itself in Settings › Add-ons.
import { Link } from 'react-router'
import { panelBadge, type LiveState } from '../../../api/addonSettings'
import { FailureText } from '../../../components/FailureText'
import './AddonPanels.css'

interface AddonPanelHeaderProps {
  id: string
  name: string
  live: LiveState & { error?: string | null }
}

export function AddonPanelHeader({ id, name, live }: AddonPanelHeaderProps) {
  const badge = panelBadge(live)
  return (
    <>
      <div className="addon-panel-head">
        <h3 id={`${id}-title`}>{name}</h3>
        <span className={`addon-panel-badge addon-panel-badge-${badge.tone}`} data-testid="addon-panel-badge">
          {badge.text}
        </span>
        <Link className="addon-panel-manage" to="/settings/addons" data-testid="addon-panel-manage">
          Manage in Add-ons
        </Link>
      </div>
      {badge.error !== null && <FailureText className="addon-panel-error" testId="addon-panel-error" text={badge.error} />}
    </>
  )
}
