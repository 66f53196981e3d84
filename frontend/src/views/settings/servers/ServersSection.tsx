// Settings › Servers: other Hollowmere servers this window can show, through the program's relay.
import { useState, type FormEvent } from 'react'
import { errorMessage } from '../../../errors'
import { normalizeAddress } from '../../../servers/address'
import { useServers, type ServersApi } from '../../../servers/ServersContext'
import { exchangePassword } from '../../../servers/signIn'
import { newServerId, type SavedServer } from '../../../servers/store'
import { useShell } from '../../../shell/context'
import { PairByKeyExchange } from './PairByKeyExchange'
import { testResultText, type TestResult } from './testResult'
import '../../../servers/Servers.css'

export const BROWSER_NOTE = 'Other servers are used from the desktop program'

type Way = 'none' | 'pairing' | 'token' | 'password'

interface Draft {
  id: string | null
  address: string
  fallback: string
  way: Way
  secret: string
  username: string
}

const EMPTY_DRAFT: Draft = { id: null, address: '', fallback: '', way: 'none', secret: '', username: '' }

function ServerForm({ draft, onDone, servers }: { draft: Draft; onDone: () => void; servers: ServersApi }) {
  const shell = useShell()
  const [form, setForm] = useState(draft)
  const [busy, setBusy] = useState(false)
  const [error, setError] = useState<string | null>(null)
  const [tested, setTested] = useState<TestResult | null>(null)
  if (!shell) return null
  const set = (change: Partial<Draft>) => setForm((current) => ({ ...current, ...change }))

  const submit = async (event: FormEvent) => {
    event.preventDefault()
    const url = normalizeAddress(form.address)
    if (url === '') {
      setError('Enter the server’s address')
      return
    }
    setBusy(true)
    setError(null)
    try {
      const existing = servers.servers.find((server) => server.id === form.id)
      let id = existing?.id ?? newServerId()
      let name = existing?.name ?? url
      let token: string | null = null
      if (form.way === 'pairing') {
        const answer = await shell.verifyRemoteHandshake(url, form.secret.trim())
        if (!answer.success || !answer.token) throw new Error(answer.error ?? 'The server did not issue a device credential')
        if (!answer.serverId) throw new Error('The server did not provide its stable identity with the device credential')
        if (existing && existing.id !== answer.serverId) throw new Error('This address now identifies a different Hollowmere server')
        id = answer.serverId
        name = answer.serverName || name
        token = answer.token
      } else if (form.way === 'token') {
        token = form.secret.trim() || null
      } else if (form.way === 'password') {
        token = await exchangePassword(url, form.username, form.secret)
      }
      const server: SavedServer = {
        id,
        name,
        url,
        fallbackUrl: normalizeAddress(form.fallback) || null,
        lastUrl: existing?.url === url ? existing.lastUrl : null,
        advertised: existing?.advertised ?? [],
      }
      const failure = await servers.saveServer(server, token)
      if (failure !== null) setError(failure)
      else onDone()
    } catch (reason) {
      setError(errorMessage(reason))
    } finally {
      setBusy(false)
    }
  }

  // Before saving: whether the address answers. A server that asks for a sign-in counts as reachable while a
  // pairing code is at hand, since pairing is that sign-in.
  const testDraft = async () => {
    const url = normalizeAddress(form.address)
    if (url === '') return
    setBusy(true)
    try {
      const existing = servers.servers.find((server) => server.id === form.id)
      const token = form.way === 'token' ? form.secret.trim() || null : existing ? servers.tokenOf(existing.id) : null
      const answer = await shell.testRemoteServer({ url, token })
      setTested(testResultText(answer, url, form.way === 'pairing' && form.secret.trim() !== ''))
    } catch (reason) {
      setTested({ ok: false, lines: [errorMessage(reason)] })
    } finally {
      setBusy(false)
    }
  }

  return (
    <form className="settings-panel server-form" data-testid="server-form" onSubmit={(event) => void submit(event)}>
      <h3>{draft.id ? 'Edit server' : 'Add server'}</h3>
      <label>
        Address
        <input data-testid="server-address" value={form.address} placeholder="192.168.1.20:8790" onChange={(e) => set({ address: e.target.value })} />
      </label>
      <label>
        Fallback address (optional)
        <input data-testid="server-fallback" value={form.fallback} onChange={(e) => set({ fallback: e.target.value })} />
      </label>
      <fieldset className="server-ways">
        <legend>Sign in with</legend>
        {(
          [
            ['none', 'Nothing (a server on this computer)'],
            ['pairing', 'Pairing code'],
            ['token', 'Access token'],
            ['password', 'User name and password'],
          ] as const
        ).map(([way, label]) => (
          <label key={way} className="check">
            <input type="radio" name="server-way" data-testid={`server-way-${way}`} checked={form.way === way} onChange={() => set({ way, secret: '' })} />
            {label}
          </label>
        ))}
      </fieldset>
      {form.way === 'password' && (
        <label>
          User name
          <input data-testid="server-username" autoComplete="off" value={form.username} onChange={(e) => set({ username: e.target.value })} />
        </label>
      )}
      {form.way !== 'none' && (
        <label>
          {form.way === 'pairing' ? 'Pairing code' : form.way === 'token' ? 'Access token' : 'Password'}
          <input
            data-testid="server-secret"
            type={form.way === 'pairing' ? 'text' : 'password'}
            autoComplete="off"
            value={form.secret}
            onChange={(e) => set({ secret: e.target.value })}
          />
        </label>
      )}
      {error && (
        <p className="server-error" role="alert" data-testid="server-form-error">
          {error}
        </p>
      )}
      {tested && (
        <p className={tested.ok ? 'server-ok' : 'server-error'} role="status" data-testid="server-form-test-result">
          {tested.lines.map((line) => (
            <span key={line} className="server-result-line">
              {line}
            </span>
          ))}
        </p>
      )}
      <div className="server-actions">
        <button type="submit" className="button-primary" disabled={busy} data-testid="server-save">
          Save
        </button>
        <button type="button" disabled={busy} data-testid="server-form-test" onClick={() => void testDraft()}>
          Test
        </button>
        <button type="button" disabled={busy} onClick={onDone}>
          Cancel
        </button>
      </div>
    </form>
  )
}

export default function ServersSection() {
  const shell = useShell()
  const servers = useServers()
  const [draft, setDraft] = useState<Draft | null>(null)
  const [results, setResults] = useState<Record<string, TestResult>>({})
  const [busyId, setBusyId] = useState<string | null>(null)
  if (!shell || !servers) {
    return (
      <p className="settings-note" data-testid="servers-browser-note">
        {BROWSER_NOTE}
      </p>
    )
  }

  const run = async (key: string, action: () => Promise<TestResult | null>) => {
    setBusyId(key)
    try {
      const result = await action()
      if (result) setResults((all) => ({ ...all, [key]: result }))
    } catch (error) {
      setResults((all) => ({ ...all, [key]: { ok: false, lines: [errorMessage(error)] } }))
    } finally {
      setBusyId(null)
    }
  }

  const test = (server: SavedServer) =>
    run(server.id, async () => {
      const answer = await shell.testRemoteServer({ url: server.url, token: servers.tokenOf(server.id) })
      if (answer.error === 'Authentication required') servers.markSignInAgain(server.id)
      return testResultText(answer, server.url, false)
    })

  const rows = [{ id: null as string | null, name: 'This device', url: '' }, ...servers.servers]
  return (
    <div className="servers-section">
      <ul className="server-list" data-testid="server-list">
        {rows.map((row) => {
          const server = row.id === null ? null : servers.servers.find((entry) => entry.id === row.id) ?? null
          const key = row.id ?? 'local'
          const connected = servers.connectedId === row.id
          const note = row.id ? servers.notes[row.id] : undefined
          const result = results[key]
          return (
            <li key={key} className="server-entry settings-panel" data-testid="server-entry" data-server-id={row.id ?? ''}>
              <div className="server-heading">
                <strong data-testid="server-name">{row.name}</strong>
                {server && server.url !== server.name && <span className="server-address">{server.url}</span>}
              </div>
              {note?.signInAgain && <p className="server-error">Sign in again</p>}
              {note?.unsaved && <p className="settings-note">{`Could not save the server's credentials: ${note.unsaved}`} — it works until the program ends.</p>}
              <div className="server-actions">
                {/* The entry the window shows says so where the others offer Connect, "This device" included. */}
                {connected ? (
                  <span className="server-badge" data-testid="server-connected">
                    Connected
                  </span>
                ) : (
                  <button
                    type="button"
                    disabled={busyId !== null}
                    data-testid="server-connect"
                    onClick={() =>
                      void run(key, async () => {
                        if (server) await servers.connect(server.id)
                        else await servers.chooseThisDevice()
                        return null
                      })
                    }
                  >
                    Connect
                  </button>
                )}
                {server && (
                  <>
                    <button type="button" disabled={busyId !== null} data-testid="server-test" onClick={() => void test(server)}>
                      Test
                    </button>
                    <button
                      type="button"
                      data-testid="server-edit"
                      onClick={() => setDraft({ ...EMPTY_DRAFT, id: server.id, address: server.url, fallback: server.fallbackUrl ?? '' })}
                    >
                      Edit
                    </button>
                    <button type="button" disabled={busyId !== null} data-testid="server-remove" onClick={() => void run(key, async () => (await servers.removeServer(server.id), null))}>
                      Remove
                    </button>
                  </>
                )}
              </div>
              {result && (
                <p className={result.ok ? 'server-ok' : 'server-error'} role="status" data-testid="server-test-result">
                  {result.lines.map((line) => (
                    <span key={line} className="server-result-line">
                      {line}
                    </span>
                  ))}
                </p>
              )}
            </li>
          )
        })}
      </ul>
      {draft ? (
        <ServerForm key={draft.id ?? 'new'} draft={draft} servers={servers} onDone={() => setDraft(null)} />
      ) : (
        <button type="button" className="button-primary" data-testid="server-add" onClick={() => setDraft(EMPTY_DRAFT)}>
          Add server
        </button>
      )}
      <PairByKeyExchange />
    </div>
  )
}
