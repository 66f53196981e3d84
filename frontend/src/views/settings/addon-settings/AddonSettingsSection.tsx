// Settings › Add-on settings: the models the tagging and age-detection add-ons use, each add-on's own settings in the
// catalogue's order (the Auto Tagger beside the models), and tag files.
import '../SettingsPanels.css'
import './AddonSettingsSection.css'
import { AgeDetectorPanel } from './AgeDetectorPanel'
import { AutoTaggerPanel } from './AutoTaggerPanel'
import { CastPanel } from './CastPanel'
import { ModelsPanel } from './ModelsPanel'
import { SvpPanel } from './SvpPanel'
import { TagFilesPanel } from './TagFilesPanel'
import { WhisperPanel } from './WhisperPanel'

export default function AddonSettingsSection() {
  return (
    <div className="settings-panels" data-testid="addon-settings-section">
      <ModelsPanel />
      <AutoTaggerPanel />
      <AgeDetectorPanel />
      <WhisperPanel />
      <CastPanel />
      <SvpPanel />
      <TagFilesPanel />
    </div>
  )
}
