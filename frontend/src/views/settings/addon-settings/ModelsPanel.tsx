// The tagging and age-detection models: each one's state, its folder and files, a download with its progress,
// and why a download failed.
import {
  diskLine,
  downloadAction,
  failureHint,
  modelBadge,
  useDownloadModel,
  useModelRecord,
  useModels,
  type ModelRecord,
} from '../../../api/models'
import { useToast } from '../../../components/Toasts'
import { errorMessage } from '../../../errors'

function ModelRow({ listed }: { listed: ModelRecord }) {
  const toast = useToast()
  const model = useModelRecord(listed)
  const download = useDownloadModel({ onError: (error) => toast(`${model.display_name}: ${errorMessage(error)}`, 'error') })
  const disk = diskLine(model)
  const action = downloadAction(model)
  const hint = model.status === 'failed' ? failureHint(model.error) : null
  const percent = Math.min(100, Math.max(0, model.progress))
  return (
    <li className="model-row" data-testid="model-row" data-model={model.name} data-status={model.status}>
      <div className="model-head">
        <span className="model-name">{model.display_name}</span>
        <span className={`model-badge model-badge-${model.status}`} data-testid="model-badge">
          {modelBadge(model)}
        </span>
        {disk && (
          <span className={model.on_disk ? 'model-disk' : 'model-disk model-disk-missing'} data-testid="model-disk">
            {disk}
          </span>
        )}
      </div>
      <p className="model-description">{model.description}</p>
      {model.status === 'downloading' && (
        <div
          className="model-progress"
          data-testid="model-progress"
          role="progressbar"
          aria-label={`${model.display_name} download`}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={Math.floor(percent)}
        >
          <div className="model-progress-fill" style={{ width: `${percent}%` }} />
        </div>
      )}
      <div className="model-folder">
        Folder: <code className="model-dir" data-testid="model-dir">{model.model_dir}</code>
      </div>
      <div className="model-files" data-testid="model-files">
        Files: {model.files.join(', ')}
      </div>
      {model.status === 'failed' && model.error !== null && (
        <div className="model-error" data-testid="model-error" role="alert">
          <p>{model.error}</p>
          {hint && <p data-testid="model-error-hint">{hint}</p>}
        </div>
      )}
      {action && (
        <button
          className="button"
          data-testid="model-download"
          disabled={download.isPending}
          onClick={() => download.mutate(model.name)}
        >
          {action}
        </button>
      )}
    </li>
  )
}

export function ModelsPanel() {
  const models = useModels()
  return (
    <section className="settings-panel addon-settings-panel" data-testid="models-panel" aria-labelledby="models-panel-title">
      <h3 id="models-panel-title">Models</h3>
      <p className="settings-note">
        The models the Auto Tagger and the age detector use. A model copied into its folder by hand counts as soon as
        its files are there.
      </p>
      {models.isPending && <p className="settings-note">Loading…</p>}
      {models.isError && <p className="section-error">{errorMessage(models.error)}</p>}
      {models.isSuccess && (
        <ul className="model-list">
          {models.data.models.map((model) => (
            <ModelRow key={model.name} listed={model} />
          ))}
        </ul>
      )}
    </section>
  )
}
