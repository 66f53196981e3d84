// Settings > General: starting on login (desktop window only), family mode and the saved searches.
import '../SettingsPanels.css'
import { FamilyPanel } from './FamilyPanel'
import { SavedSearches } from './SavedSearches'
import { StartOnLogin } from './StartOnLogin'

export default function GeneralSection() {
  return (
    <div className="settings-panels">
      <StartOnLogin />
      <FamilyPanel />
      <SavedSearches />
    </div>
  )
}
