// Settings › Add-on settings: the models the tagging and age-detection add-ons use, and tag files.
import '../SettingsPanels.css'
import './AddonSettingsSection.css'
import { ModelsPanel } from './ModelsPanel'
import { TagFilesPanel } from './TagFilesPanel'

export default function AddonSettingsSection() {
  return (
    <div className="settings-panels" data-testid="addon-settings-section">
      <ModelsPanel />
      <TagFilesPanel />
    </div>
  )
}
