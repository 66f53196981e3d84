// Settings › Directories: the watched folders with their counters, adding one (the folder dialog in the
// desktop window, a typed path in a browser), the media types each shows, and scans.
import { useState, type FormEvent } from 'react'
import { useCoalescer } from '../../../api/coalesce'
import {
  useAddDirectory,
  useDirectories,
  useRefreshDirectories,
  useScanDirectory,
  useSetMediaFlag,
  type DirectoryRecord,
  type MediaFlag,
} from '../../../api/directories'
import { useLibraryEvents } from '../../../api/events'
import { useToast } from '../../../components/Toasts'
import { errorMessage } from '../../../errors'
import { formatCount, formatTimestamp } from '../../../format'
import { useShell } from '../../../shell/context'
import { progressOfDirectory, useTaskProgress, type Progress } from '../activity'
import './DirectoriesSection.css'

const MEDIA_FLAGS: { flag: MediaFlag; label: string }[] = [
  { flag: 'show_images', label: 'Images' },
  { flag: 'show_videos', label: 'Videos' },
  { flag: 'show_music', label: 'Music' },
]

// Events after which the list's counters or rows are out of date.
const LIST_CHANGES = ['directory_added', 'image_added', 'image_removed', 'task_completed', 'task_updated'] as const

function ProgressBar({ progress }: { progress: Progress }) {
  const share = progress.total > 0 ? Math.min(1, progress.processed / progress.total) : 0
  return (
    <div className="progress" data-testid="directory-progress">
      <div className="progress-track">
        <div className="progress-fill" style={{ width: `${share * 100}%` }} />
      </div>
      <span className="progress-text">
        {progress.phase ? `${progress.phase} ` : ''}
        {progress.processed.toLocaleString('en-US')} / {progress.total.toLocaleString('en-US')}
      </span>
    </div>
  )
}

function DirectoryRow({ directory, progress }: { directory: DirectoryRecord; progress: Progress | undefined }) {
  const toast = useToast()
  const onError = (error: Error) => toast(errorMessage(error), 'error')
  // The switch shows the asked value while the request runs; a refusal puts it back.
  const update = useSetMediaFlag(directory, { onError })
  const shown = (flag: MediaFlag) =>
    update.isPending && update.variables.flag === flag ? update.variables.value : directory[flag]
  const scan = useScanDirectory(directory, {
    // A folder has one open scan at a time: a second request joins it and names no task.
    onSuccess: (answer) =>
      toast(`${directory.name}: ${answer.task_id === null ? 'A scan is already queued' : answer.message}`, 'success'),
    onError,
  })

  return (
    <li className="directory" data-testid="directory-row" data-path={directory.path}>
      <div className="directory-main">
        <div className="directory-name">{directory.name}</div>
        <div className="directory-path" title={directory.path}>
          {directory.path}
        </div>
        {!directory.path_exists && (
          <div className="directory-warning" data-testid="directory-missing">
            This folder is not on disk right now.
          </div>
        )}
        <div className="directory-counters" data-testid="directory-counters">
          <span data-testid="directory-image-count">{formatCount(directory.image_count, 'item', 'items')}</span>
          <span>
            {formatCount(directory.tagged_count, 'tagged', 'tagged')} ({directory.tagged_pct ?? 0}%)
          </span>
          <span>{formatCount(directory.favorited_count, 'favourite', 'favourites')}</span>
          <span>{formatCount(directory.music_count, 'track', 'tracks')}</span>
          <span>{directory.last_scanned_at ? `scanned ${formatTimestamp(directory.last_scanned_at)}` : 'not scanned yet'}</span>
        </div>
        {progress && <ProgressBar progress={progress} />}
      </div>
      <div className="directory-controls">
        {MEDIA_FLAGS.map(({ flag, label }) => (
          <label key={flag} className="check">
            <input
              type="checkbox"
              data-testid={`directory-${flag}`}
              checked={shown(flag)}
              disabled={update.isPending}
              onChange={(event) => update.mutate({ flag, value: event.target.checked })}
            />
            {label}
          </label>
        ))}
        <button className="button" data-testid="directory-scan" disabled={scan.isPending} onClick={() => scan.mutate()}>
          Scan
        </button>
      </div>
    </li>
  )
}

export default function DirectoriesSection() {
  const shell = useShell()
  const toast = useToast()
  const [typedPath, setTypedPath] = useState('')
  const [pathMissing, setPathMissing] = useState(false)
  const progress = useTaskProgress()
  const directories = useDirectories()
  const add = useAddDirectory({
    onSuccess: (created) => {
      setTypedPath('')
      toast(`${created.name}: ${created.message}`, 'success')
    },
    onError: (error) => toast(errorMessage(error), 'error'),
  })

  const refresh = useCoalescer<true>(() => true, useRefreshDirectories())
  useLibraryEvents(LIST_CHANGES, () => refresh.request(true))

  const pickAndAdd = async () => {
    if (!shell) return
    try {
      const path = await shell.pickFolderToWatch()
      if (path !== null) add.mutate(path)
    } catch (error) {
      toast(errorMessage(error), 'error')
    }
  }

  const onSubmit = (event: FormEvent) => {
    event.preventDefault()
    const path = typedPath.trim()
    setPathMissing(path === '')
    if (path !== '') add.mutate(path)
  }

  const list = directories.data?.directories ?? []
  return (
    <div className="directories" data-testid="directories-section">
      {shell ? (
        <div className="directory-add">
          <button className="button button-primary" data-testid="directory-pick" disabled={add.isPending} onClick={() => void pickAndAdd()}>
            Add folder…
          </button>
        </div>
      ) : (
        <form className="directory-add" onSubmit={onSubmit}>
          <input
            className="directory-add-path"
            data-testid="directory-path-input"
            placeholder="/path/to/a/folder"
            aria-label="Folder path"
            value={typedPath}
            aria-invalid={pathMissing}
            aria-describedby={pathMissing ? 'directory-path-error' : undefined}
            onChange={(event) => {
              setTypedPath(event.target.value)
              setPathMissing(false)
            }}
          />
          <button className="button button-primary" data-testid="directory-add" type="submit" disabled={add.isPending}>
            Add folder
          </button>
          {pathMissing && (
            <p className="section-error" id="directory-path-error" role="alert" data-testid="directory-path-error">
              Enter a folder path
            </p>
          )}
        </form>
      )}
      {directories.error && (
        <p className="section-error" role="alert">
          {directories.error.message}
        </p>
      )}
      {directories.isSuccess && list.length === 0 && (
        <p className="view-purpose" data-testid="directories-empty">
          No folders yet. Add one to start your library.
        </p>
      )}
      <ul className="directory-list" data-testid="directory-list">
        {list.map((directory) => (
          <DirectoryRow
            key={`${directory.library_id}/${directory.id}`}
            directory={directory}
            progress={progressOfDirectory(progress, directory)}
          />
        ))}
      </ul>
    </div>
  )
}
