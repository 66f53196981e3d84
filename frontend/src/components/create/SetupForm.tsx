// The managed set-up, in managed mode: the runtime and model profile with their download sizes and the disk it
// goes to, the optional host tokens and models folder, Set up, and while it runs its progress with Cancel. The
// tokens go out with the request and are cleared from the form at once; the page keeps them nowhere.
import { useState, type FormEvent } from 'react'
import { SETUP_PROFILES, useCancelSetup, useStartSetup, type CreateStatus, type SetupRequest, type SetupStatus } from '../../api/create'
import { errorMessage } from '../../errors'
import { formatBytes, formatCount } from '../../format'
import { useToast } from '../Toasts'
import { setupView } from './createPanel'

function Progress({ setup, cancelling }: { setup: SetupStatus; cancelling: boolean }) {
  const toast = useToast()
  const cancel = useCancelSetup({ onError: (error) => toast(errorMessage(error), 'error') })
  const label = setup.phase || (cancelling ? 'Cancelling' : 'Setting up')
  return (
    <div className="create-progress" data-testid="create-setup-progress">
      <span className="create-progress-phase" data-testid="create-setup-phase">
        {label}
      </span>
      <progress className="create-progress-bar" max={1} value={Math.min(1, Math.max(0, setup.progress))} aria-label={label} />
      <span className="create-figures" data-testid="create-setup-bytes">
        {formatBytes(setup.bytes_done)} of {formatBytes(setup.bytes_total)}
      </span>
      <span className="create-figures" data-testid="create-setup-files">
        {setup.files_done} of {formatCount(setup.files_total, 'file', 'files')}
      </span>
      <button
        type="button"
        className="button"
        data-testid="create-setup-cancel"
        disabled={cancelling || cancel.isPending}
        onClick={() => cancel.mutate()}
      >
        {cancelling ? 'Cancelling…' : 'Cancel'}
      </button>
    </div>
  )
}

function Secret({ label, value, testId, onChange }: { label: string; value: string; testId: string; onChange: (value: string) => void }) {
  return (
    <label className="create-field">
      <span className="create-field-label">{label}</span>
      <input type="password" autoComplete="off" value={value} data-testid={testId} onChange={(event) => onChange(event.target.value)} />
    </label>
  )
}

export function SetupForm({ status }: { status: CreateStatus }) {
  const toast = useToast()
  const [runtime, setRuntime] = useState<string | null>(null)
  const [profile, setProfile] = useState<string | null>(null)
  const [hfToken, setHfToken] = useState('')
  const [civitaiKey, setCivitaiKey] = useState('')
  const [modelRoot, setModelRoot] = useState('')
  const setup = useStartSetup({ onError: (error) => toast(errorMessage(error), 'error') })
  const view = setupView(status)
  if (!view.shown) return null

  const chosenRuntime = runtime ?? status.default_runtime
  const chosenProfile = profile ?? status.default_profile
  const sizes = status.catalog.profiles ?? {}
  const chosenSize = sizes[chosenProfile]

  const submit = (event: FormEvent) => {
    event.preventDefault()
    const request: SetupRequest = { runtime: chosenRuntime, profile: chosenProfile }
    if (hfToken !== '') request.hf_token = hfToken
    if (civitaiKey !== '') request.civitai_api_key = civitaiKey
    if (modelRoot !== '') request.model_root = modelRoot
    setHfToken('')
    setCivitaiKey('')
    // Settled, the request with its tokens leaves the mutation cache.
    setup.mutate(request, { onSettled: () => setup.reset() })
  }

  return (
    <section className="create-section" data-testid="create-setup">
      <h3 className="create-heading">Managed set-up</h3>
      <p className="create-note" data-testid="create-disk">
        {formatBytes(status.disk.free_bytes)} free of {formatBytes(status.disk.total_bytes)} in{' '}
        <span className="create-address">{status.disk.path}</span>
      </p>
      {view.unpinned && (
        <p className="create-warning" data-testid="create-setup-unpinned">
          {view.unpinned}
        </p>
      )}
      {view.progress && <Progress setup={view.progress} cancelling={view.cancelling} />}
      {view.outcome && (
        <p className={`create-outcome create-outcome-${view.outcome.tone}`} data-testid="create-setup-outcome">
          {view.outcome.text}
        </p>
      )}
      {view.canSetUp && (
        <form className="create-setup-form" onSubmit={submit}>
          <label className="create-field">
            <span className="create-field-label">Runtime</span>
            <select value={chosenRuntime} data-testid="create-setup-runtime" onChange={(event) => setRuntime(event.target.value)}>
              {status.supported_runtimes.map((each) => (
                <option key={each} value={each}>
                  {each}
                </option>
              ))}
            </select>
          </label>
          <label className="create-field">
            <span className="create-field-label">Models</span>
            <select value={chosenProfile} data-testid="create-setup-profile" onChange={(event) => setProfile(event.target.value)}>
              {SETUP_PROFILES.map((each) => (
                <option key={each} value={each}>
                  {sizes[each] ? `${each} (${formatCount(sizes[each].files, 'file', 'files')}, ${formatBytes(sizes[each].bytes)})` : each}
                </option>
              ))}
            </select>
          </label>
          {chosenSize && (
            <p className="create-note" data-testid="create-setup-size">
              Downloads up to {formatBytes(chosenSize.bytes)} in {formatCount(chosenSize.files, 'file', 'files')}
            </p>
          )}
          <Secret label="Hugging Face token (optional)" value={hfToken} testId="create-hf-token" onChange={setHfToken} />
          <Secret label="Civitai API key (optional)" value={civitaiKey} testId="create-civitai-key" onChange={setCivitaiKey} />
          <label className="create-field">
            <span className="create-field-label">Models folder to reuse (optional)</span>
            <input
              type="text"
              spellCheck={false}
              autoComplete="off"
              value={modelRoot}
              data-testid="create-model-root"
              onChange={(event) => setModelRoot(event.target.value)}
            />
          </label>
          <div className="create-actions">
            <button type="submit" className="button button-primary" data-testid="create-setup-start" disabled={setup.isPending}>
              Set up
            </button>
          </div>
        </form>
      )}
    </section>
  )
}
