// The sections of the settings view, in the order of its navigation; the first is the default.
export interface SettingsSection {
  id: string
  title: string
  purpose: string
}

export const SETTINGS_SECTIONS: readonly SettingsSection[] = [
  { id: 'directories', title: 'Directories', purpose: 'The folders your library watches: add, scan, repair and remove them.' },
  { id: 'general', title: 'General', purpose: 'Start on system login, family mode and other general preferences.' },
  { id: 'video', title: 'Video', purpose: 'Video playback: the player, transcoding, frame interpolation and subtitles.' },
  { id: 'network', title: 'Network', purpose: 'Access from the local network, the port, port mapping and user accounts.' },
  { id: 'servers', title: 'Servers', purpose: 'Other Hollowmere servers this device can connect to.' },
  { id: 'fediverse', title: 'Fediverse', purpose: 'Online image boards: their accounts, their posts to browse and bring in, and your pictures published to them.' },
  { id: 'mobile', title: 'Mobile', purpose: 'Pairing the mobile companion app with this library.' },
  { id: 'data', title: 'Data', purpose: 'Libraries, database migration and library maintenance.' },
  { id: 'addons', title: 'Add-ons', purpose: 'Optional add-ons: install, start, stop, update and uninstall them.' },
  { id: 'addon-settings', title: 'Add-on settings', purpose: 'The settings of the installed add-ons.' },
  { id: 'tasks', title: 'Tasks', purpose: 'The background task queue and its progress.' },
]

export const DEFAULT_SETTINGS_SECTION = SETTINGS_SECTIONS[0]

export function findSettingsSection(id: string | undefined): SettingsSection | undefined {
  return id === undefined ? DEFAULT_SETTINGS_SECTION : SETTINGS_SECTIONS.find((section) => section.id === id)
}
