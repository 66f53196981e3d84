// A board's accounts: each with its name, whether a probe has verified it and when; adding one with its secret
// (sent once, never shown again) and removing one.
import { useState, type FormEvent } from 'react'
import {
  AUTH_KINDS,
  useConnections,
  useCreateConnection,
  useDeleteConnection,
  type AuthKind,
  type RemoteConnection,
} from '../../../api/online'
import { errorMessage } from '../../../errors'
import { probedText } from './text'

interface Draft {
  name: string
  kind: AuthKind
  secret: string
}

const EMPTY: Draft = { name: '', kind: 'bearer', secret: '' }

function AddAccountForm({ sourceId, onDone }: { sourceId: string; onDone: () => void }) {
  const [draft, setDraft] = useState<Draft>(EMPTY)
  const [failure, setFailure] = useState<string | null>(null)
  const create = useCreateConnection(sourceId, {
    onSuccess: () => {
      // The secret leaves the page's memory with the form.
      setDraft(EMPTY)
      onDone()
    },
    onError: (error) => setFailure(errorMessage(error)),
  })
  const set = (change: Partial<Draft>) => setDraft((current) => ({ ...current, ...change }))
  const submit = (event: FormEvent) => {
    event.preventDefault()
    setFailure(null)
    create.mutate({ account_display_name: draft.name.trim() === '' ? null : draft.name, auth_kind: draft.kind, secret: draft.secret })
  }
  return (
    <form className="online-form online-account-form" data-testid="online-account-form" onSubmit={submit}>
      <label>
        Name
        <input data-testid="online-account-form-name" value={draft.name} autoComplete="off" onChange={(event) => set({ name: event.target.value })} />
      </label>
      <label>
        Kind
        <select data-testid="online-account-form-kind" value={draft.kind} onChange={(event) => set({ kind: event.target.value as AuthKind })}>
          {AUTH_KINDS.map(({ value, label }) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
      </label>
      <label>
        Secret
        <input
          type="password"
          data-testid="online-account-form-secret"
          value={draft.secret}
          autoComplete="new-password"
          onChange={(event) => set({ secret: event.target.value })}
        />
      </label>
      {failure && (
        <p className="online-error" role="alert" data-testid="online-account-form-error">
          {failure}
        </p>
      )}
      <div className="online-actions">
        <button type="submit" className="button button-primary" disabled={create.isPending} data-testid="online-account-form-save">
          Add account
        </button>
        <button type="button" className="button" disabled={create.isPending} onClick={onDone}>
          Cancel
        </button>
      </div>
    </form>
  )
}

function AccountRow({ sourceId, account }: { sourceId: string; account: RemoteConnection }) {
  const [failure, setFailure] = useState<string | null>(null)
  const remove = useDeleteConnection(sourceId, { onError: (error) => setFailure(errorMessage(error)) })
  const verified = account.trust_state === 'verified'
  return (
    <li className="online-account" data-testid="online-account" data-connection-id={account.connection_id}>
      <span className="online-account-name" data-testid="online-account-name">
        {account.account_display_name ?? 'Unnamed account'}
      </span>
      <span className={verified ? 'online-badge' : 'online-badge online-badge-off'} data-testid="online-account-trust">
        {verified ? 'Verified' : 'Not verified'}
      </span>
      <span className="settings-note" data-testid="online-account-probed">
        {probedText(account.last_probe_at)}
      </span>
      <button
        type="button"
        className="button-quiet"
        data-testid="online-account-remove"
        disabled={remove.isPending}
        onClick={() => {
          setFailure(null)
          remove.mutate(account.connection_id)
        }}
      >
        Remove
      </button>
      {failure && (
        <span className="online-error" role="alert" data-testid="online-account-error">
          {failure}
        </span>
      )}
    </li>
  )
}

export default function AccountsPanel({ sourceId }: { sourceId: string }) {
  const accounts = useConnections(sourceId)
  const [adding, setAdding] = useState(false)
  return (
    <div className="online-accounts" data-testid="online-accounts">
      <h4>Accounts</h4>
      {accounts.isError && (
        <p className="online-error" role="alert" data-testid="online-accounts-error">
          {errorMessage(accounts.error)}
        </p>
      )}
      {accounts.data && accounts.data.connections.length > 0 && (
        <ul className="online-account-list">
          {accounts.data.connections.map((account) => (
            <AccountRow key={account.connection_id} sourceId={sourceId} account={account} />
          ))}
        </ul>
      )}
      {accounts.data && accounts.data.connections.length === 0 && <p className="settings-note">No accounts.</p>}
      {adding ? (
        <AddAccountForm sourceId={sourceId} onDone={() => setAdding(false)} />
      ) : (
        <button type="button" className="button" data-testid="online-add-account" onClick={() => setAdding(true)}>
          Add account
        </button>
      )}
    </div>
  )
}
