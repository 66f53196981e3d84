import type { ComponentType } from 'react'
import { Navigate, NavLink, useParams } from 'react-router'
import AddonSettingsSection from './addon-settings/AddonSettingsSection'
import AddonsSection from './addons/AddonsSection'
import DataSection from './data/DataSection'
import DirectoriesSection from './directories/DirectoriesSection'
import FediverseSection from './fediverse/FediverseSection'
import GeneralSection from './general/GeneralSection'
import MobileSection from './mobile/MobileSection'
import NetworkSection from './network/NetworkSection'
import { findSettingsSection, SETTINGS_SECTIONS } from './sections'
import ServersSection from './servers/ServersSection'
import TasksSection from './tasks/TasksSection'
import VideoSection from './video/VideoSection'
import './SettingsView.css'

// The sections built so far; the others say what they will hold.
const SECTION_VIEWS: Partial<Record<string, ComponentType>> = {
  directories: DirectoriesSection,
  general: GeneralSection,
  video: VideoSection,
  network: NetworkSection,
  servers: ServersSection,
  fediverse: FediverseSection,
  mobile: MobileSection,
  data: DataSection,
  addons: AddonsSection,
  'addon-settings': AddonSettingsSection,
  tasks: TasksSection,
}

export default function SettingsView() {
  const { section: sectionId } = useParams()
  const section = findSettingsSection(sectionId)
  if (!section) return <Navigate to="/settings" replace />
  const SectionView = SECTION_VIEWS[section.id]
  return (
    <section className="view settings">
      <h1 className="view-heading" data-testid="view-heading">
        Settings
      </h1>
      <div className="settings-body">
        <nav className="settings-nav" data-testid="settings-nav">
          {SETTINGS_SECTIONS.map(({ id, title }) => (
            <NavLink
              key={id}
              to={`/settings/${id}`}
              className={id === section.id ? 'settings-link active' : 'settings-link'}
            >
              {title}
            </NavLink>
          ))}
        </nav>
        <div className="settings-section">
          <h2 data-testid="settings-section-heading">{section.title}</h2>
          <p className="view-purpose">{section.purpose}</p>
          {SectionView && <SectionView />}
        </div>
      </div>
    </section>
  )
}
