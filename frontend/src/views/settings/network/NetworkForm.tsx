// The network settings form: local-network access and its settings switch, the two ports, and the values that are
// only stored for paired apps. Save sends every field; a saved change needs a restart of the server.
import { useState } from 'react'
import {
  AUTH_LEVELS,
  networkErrorText,
  storedPort,
  useSaveNetwork,
  type NetworkChange,
  type NetworkSettings,
} from '../../../api/network'
import { RestartNotice } from './RestartNotice'

export const SETTINGS_OVER_LAN_NOTE = "Paired devices may then change this computer's settings"
export const STORED_ONLY_HINT = 'Stored for paired apps; the program does not act on it'

const AUTH_LABELS: Record<string, string> = {
  none: 'None',
  public: 'Public network',
  local_network: 'Local network',
  always: 'Always',
}

interface Draft {
  local_network_enabled: boolean
  allow_settings_local_network: boolean
  local_port: string
  public_port: string
  public_network_enabled: boolean
  auth_required_level: string
  upnp_enabled: boolean
}

function draftOf(settings: NetworkSettings): Draft {
  return {
    local_network_enabled: settings.local_network_enabled === true,
    allow_settings_local_network: settings.allow_settings_local_network === true,
    local_port: String(storedPort(settings.local_port, 8790)),
    public_port: String(storedPort(settings.public_port, 8791)),
    public_network_enabled: settings.public_network_enabled === true,
    auth_required_level: typeof settings.auth_required_level === 'string' ? settings.auth_required_level : 'local_network',
    upnp_enabled: settings.upnp_enabled === true,
  }
}

// A port field's text as the request's number; anything else is sent as typed and the server refuses it.
function portValue(text: string): number {
  return text.trim() === '' ? Number.NaN : Number(text)
}

export function changeOf(draft: Draft): NetworkChange {
  return {
    local_network_enabled: draft.local_network_enabled,
    allow_settings_local_network: draft.allow_settings_local_network,
    local_port: portValue(draft.local_port),
    public_port: portValue(draft.public_port),
    public_network_enabled: draft.public_network_enabled,
    auth_required_level: draft.auth_required_level,
    upnp_enabled: draft.upnp_enabled,
  }
}

const PORT_FIELDS: { key: 'local_port' | 'public_port'; label: string }[] = [
  { key: 'local_port', label: 'Local port' },
  { key: 'public_port', label: 'Public port' },
]

export function NetworkForm({ settings }: { settings: NetworkSettings }) {
  const [draft, setDraft] = useState<Draft>(() => draftOf(settings))
  const [restart, setRestart] = useState(false)
  const [refusal, setRefusal] = useState<string | null>(null)
  const save = useSaveNetwork({
    onSuccess: (answer) => {
      setRefusal(null)
      setDraft(draftOf(answer.settings))
      if (answer.restart_required) setRestart(true)
    },
    onError: (error) => setRefusal(networkErrorText(error)),
  })
  const set = <Key extends keyof Draft>(key: Key, value: Draft[Key]) => setDraft((current) => ({ ...current, [key]: value }))
  const levels: readonly string[] = AUTH_LEVELS.includes(draft.auth_required_level as never)
    ? AUTH_LEVELS
    : [...AUTH_LEVELS, draft.auth_required_level]

  return (
    // The server checks the fields (its refusal says what is wrong), so the browser's own checks stay out of the way.
    <form
      className="settings-panel"
      data-testid="network-form"
      noValidate
      onSubmit={(event) => {
        event.preventDefault()
        const change = changeOf(draft)
        if (Number.isNaN(change.local_port) || Number.isNaN(change.public_port)) {
          setRefusal('Enter both ports as numbers from 0 to 65535')
          return
        }
        save.mutate(change)
      }}
    >
      <h3>Access</h3>
      <div className="network-group">
        <label className="check">
          <input
            type="checkbox"
            data-testid="network-local-enabled"
            checked={draft.local_network_enabled}
            onChange={(event) => set('local_network_enabled', event.target.checked)}
          />
          Local network access
        </label>
        <label className="check">
          <input
            type="checkbox"
            data-testid="network-settings-over-lan"
            checked={draft.allow_settings_local_network}
            onChange={(event) => set('allow_settings_local_network', event.target.checked)}
          />
          Allow settings changes over local network
        </label>
        <span className="settings-note">{SETTINGS_OVER_LAN_NOTE}</span>
        <div className="network-row">
          {PORT_FIELDS.map(({ key, label }) => (
            <label key={key} className="settings-field">
              {label}{' '}
              <input
                className="network-port"
                type="number"
                min={0}
                max={65535}
                step={1}
                data-testid={`network-${key.replace('_', '-')}`}
                value={draft[key]}
                onChange={(event) => set(key, event.target.value)}
              />
            </label>
          ))}
        </div>
      </div>
      <div className="network-group">
        <label className="check">
          <input
            type="checkbox"
            data-testid="network-public-enabled"
            checked={draft.public_network_enabled}
            onChange={(event) => set('public_network_enabled', event.target.checked)}
          />
          Public access
        </label>
        <label className="settings-field">
          Authentication level{' '}
          <select
            data-testid="network-auth-level"
            value={draft.auth_required_level}
            onChange={(event) => set('auth_required_level', event.target.value)}
          >
            {levels.map((level) => (
              <option key={level} value={level}>
                {AUTH_LABELS[level] ?? level}
              </option>
            ))}
          </select>
        </label>
        <label className="check">
          <input
            type="checkbox"
            data-testid="network-upnp-enabled"
            checked={draft.upnp_enabled}
            onChange={(event) => set('upnp_enabled', event.target.checked)}
          />
          UPnP
        </label>
        <span className="settings-note">{STORED_ONLY_HINT}</span>
      </div>
      <div className="network-row">
        <button type="submit" className="button button-primary" data-testid="network-save" disabled={save.isPending}>
          Save
        </button>
        {refusal !== null && (
          <span className="section-error" role="alert" data-testid="network-save-error">
            {refusal}
          </span>
        )}
      </div>
      {restart && <RestartNotice onRestarted={() => setRestart(false)} />}
    </form>
  )
}
