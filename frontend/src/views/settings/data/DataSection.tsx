// Settings › Data: where the library's records are kept, and moving them into the main database.
import { MigrationPanel } from './MigrationPanel'
import '../SettingsPanels.css'
import './DataSection.css'

export default function DataSection() {
  return (
    <div className="settings-panels data-section" data-testid="data-section">
      <MigrationPanel />
    </div>
  )
}
