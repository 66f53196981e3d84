// Which ComfyUI the controller uses: the managed one it sets up, a local installation it starts (its folder and
// Python), or an existing origin it only talks to. Save sends the choice; a refusal stands beside the fields.
import { useState, type FormEvent } from 'react'
import { useSaveConnection, type ConnectionMode, type CreateStatus } from '../../api/create'
import { errorMessage } from '../../errors'
import { useToast } from '../Toasts'
import { connectionRequest, savedConnection, type ConnectionDraft } from './createPanel'

const MODE_LABELS: Record<ConnectionMode, string> = {
  managed: 'Managed',
  local: 'Local installation',
  existing: 'Existing URL',
}

function Field({
  label,
  value,
  testId,
  placeholder,
  onChange,
}: {
  label: string
  value: string
  testId: string
  placeholder?: string
  onChange: (value: string) => void
}) {
  return (
    <label className="create-field">
      <span className="create-field-label">{label}</span>
      <input
        type="text"
        spellCheck={false}
        autoComplete="off"
        value={value}
        placeholder={placeholder}
        data-testid={testId}
        onChange={(event) => onChange(event.target.value)}
      />
    </label>
  )
}

export function ConnectionForm({ status }: { status: CreateStatus }) {
  const toast = useToast()
  // The user's edits until they are saved; before that, and after, the form shows the saved configuration.
  const [draft, setDraft] = useState<ConnectionDraft | null>(null)
  const [refusal, setRefusal] = useState<string | null>(null)
  const save = useSaveConnection({
    onSuccess: () => setDraft(null),
    onError: (error) => {
      setRefusal(errorMessage(error))
      toast(errorMessage(error), 'error')
    },
  })
  const form = draft ?? savedConnection(status)
  const change = (part: Partial<ConnectionDraft>) => setDraft({ ...form, ...part })

  const submit = (event: FormEvent) => {
    event.preventDefault()
    setRefusal(null)
    save.mutate(connectionRequest(form))
  }

  return (
    <form className="create-section" data-testid="create-connection" onSubmit={submit}>
      <fieldset className="create-modes">
        <legend className="create-heading">Connection</legend>
        {(Object.keys(MODE_LABELS) as ConnectionMode[]).map((mode) => (
          <label key={mode} className="check">
            <input
              type="radio"
              name="create-mode"
              value={mode}
              checked={form.mode === mode}
              data-testid={`create-mode-${mode}`}
              onChange={() => change({ mode })}
            />
            {MODE_LABELS[mode]}
          </label>
        ))}
      </fieldset>
      {form.mode === 'local' && (
        <>
          <Field
            label="ComfyUI folder"
            value={form.comfy_directory}
            testId="create-comfy-directory"
            onChange={(comfy_directory) => change({ comfy_directory })}
          />
          <Field
            label="Python executable"
            value={form.python_executable}
            testId="create-python-executable"
            onChange={(python_executable) => change({ python_executable })}
          />
        </>
      )}
      {form.mode === 'existing' && (
        <Field
          label="Origin"
          value={form.backend_url}
          testId="create-origin"
          placeholder="http://127.0.0.1:8188"
          onChange={(backend_url) => change({ backend_url })}
        />
      )}
      {refusal && (
        <p className="create-error" role="alert" data-testid="create-connection-refusal">
          {refusal}
        </p>
      )}
      <div className="create-actions">
        <button type="submit" className="button" data-testid="create-connection-save" disabled={save.isPending}>
          Save
        </button>
      </div>
    </form>
  )
}
