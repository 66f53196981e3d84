// The foot of Settings › Directories: upkeep of the whole library. Verifying every file is queued (it shows and
// runs in Settings › Tasks); forgetting the records of deleted files and remaking missing thumbnails run within
// the request and show their counts. Each button rests while its own request runs.
import { useId, useState } from 'react'
import { Link } from 'react-router'
import {
  remadeLine,
  useCleanMissingFiles,
  useQueueFileVerification,
  useRemakeMissingThumbnails,
} from '../../../api/maintenance'
import { useToast } from '../../../components/Toasts'
import { errorMessage } from '../../../errors'

export function LibraryMaintenance() {
  const toast = useToast()
  const headingId = useId()
  const onError = (error: Error) => toast(errorMessage(error), 'error')
  const [cleaned, setCleaned] = useState<string | null>(null)
  const [remade, setRemade] = useState<string | null>(null)
  const verify = useQueueFileVerification({
    onSuccess: (answer) => toast(answer.message, 'success'),
    onError,
  })
  const clean = useCleanMissingFiles({
    onSuccess: (answer) => {
      setCleaned(answer.message)
      toast(answer.message, 'success')
    },
    onError,
  })
  const remake = useRemakeMissingThumbnails({
    onSuccess: (answer) => {
      const line = remadeLine(answer)
      setRemade(line)
      toast(line, answer.failed > 0 ? 'error' : 'success')
    },
    onError,
  })
  return (
    <section className="library-maintenance" aria-labelledby={headingId} data-testid="library-maintenance">
      <h3 id={headingId}>Library maintenance</h3>
      <p className="view-purpose">
        Files on a drive that is not connected are kept and marked offline; only files deleted from a connected
        folder are forgotten.
      </p>
      <div className="maintenance-actions">
        <div className="maintenance-action">
          <button
            className="button"
            data-testid="maintenance-verify"
            disabled={verify.isPending}
            onClick={() => verify.mutate()}
          >
            Verify all files
          </button>
          <span className="maintenance-result">
            Checks every folder against the disk in the background; follow it in the{' '}
            <Link to="/settings/tasks">task list</Link>.
          </span>
        </div>
        <div className="maintenance-action">
          <button className="button" data-testid="maintenance-clean" disabled={clean.isPending} onClick={() => clean.mutate()}>
            Clean missing files
          </button>
          <span className="maintenance-result" data-testid="maintenance-clean-result" role="status">
            {clean.isPending ? 'Cleaning…' : cleaned}
          </span>
        </div>
        <div className="maintenance-action">
          <button
            className="button"
            data-testid="maintenance-thumbnails"
            disabled={remake.isPending}
            onClick={() => remake.mutate()}
          >
            Remake missing thumbnails
          </button>
          <span className="maintenance-result" data-testid="maintenance-thumbnails-result" role="status">
            {remake.isPending ? 'Remaking…' : remade}
          </span>
        </div>
      </div>
    </section>
  )
}
