// Adding a board: its family, the name the user sees, its address, what it may show, and whether it lives on the
// user's own network or this computer (which alone allows plain HTTP). The server checks everything; a refusal
// shows its words.
import { useState, type FormEvent } from 'react'
import {
  POLICY_PROFILES,
  PROVIDER_FAMILIES,
  useCreateSource,
  type ProviderFamily,
  type SourceRequest,
} from '../../../api/online'
import { errorMessage } from '../../../errors'

export const LOCAL_NETWORK_LABEL = 'On my local network or this computer (allows plain HTTP)'

const EMPTY: SourceRequest = {
  provider_family: 'tarvobooru',
  display_name: '',
  base_url: '',
  policy_profile: 'unrestricted',
  allow_local_network: false,
}

export default function AddSourceForm({ onDone }: { onDone: () => void }) {
  const [form, setForm] = useState<SourceRequest>(EMPTY)
  const [failure, setFailure] = useState<string | null>(null)
  const create = useCreateSource({ onSuccess: onDone, onError: (error) => setFailure(errorMessage(error)) })
  const set = (change: Partial<SourceRequest>) => setForm((current) => ({ ...current, ...change }))

  const submit = (event: FormEvent) => {
    event.preventDefault()
    setFailure(null)
    create.mutate({ ...form })
  }

  return (
    <form className="settings-panel online-form" data-testid="online-source-form" onSubmit={submit}>
      <h3>Add source</h3>
      <label>
        Family
        <select
          data-testid="online-source-form-family"
          value={form.provider_family}
          onChange={(event) => set({ provider_family: event.target.value as ProviderFamily })}
        >
          {PROVIDER_FAMILIES.map(({ value, label }) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
      </label>
      <label>
        Display name
        <input data-testid="online-source-form-name" value={form.display_name} onChange={(event) => set({ display_name: event.target.value })} />
      </label>
      <label>
        Base URL
        <input
          data-testid="online-source-form-url"
          value={form.base_url}
          placeholder="https://board.example"
          autoComplete="off"
          onChange={(event) => set({ base_url: event.target.value })}
        />
      </label>
      <label>
        Content policy
        <select data-testid="online-source-form-policy" value={form.policy_profile} onChange={(event) => set({ policy_profile: event.target.value })}>
          {POLICY_PROFILES.map(({ value, label }) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
      </label>
      <label className="check">
        <input
          type="checkbox"
          data-testid="online-source-form-local"
          checked={form.allow_local_network}
          onChange={(event) => set({ allow_local_network: event.target.checked })}
        />
        {LOCAL_NETWORK_LABEL}
      </label>
      {failure && (
        <p className="online-error" role="alert" data-testid="online-source-form-error">
          {failure}
        </p>
      )}
      <div className="online-actions">
        <button type="submit" className="button button-primary" disabled={create.isPending} data-testid="online-source-form-save">
          Add source
        </button>
        <button type="button" className="button" disabled={create.isPending} onClick={onDone}>
          Cancel
        </button>
      </div>
    </form>
  )
}
