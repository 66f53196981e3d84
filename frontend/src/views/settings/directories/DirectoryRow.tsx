// One watched folder in Settings › Directories: its name, path and counters, import progress, the media types it
// shows, whether its images are tagged and checked for faces on their own, tagging it now, a scan, checking it
// against the disk (verify, repair, prune into a dumpster) with the result in the row, its tag files (in Settings ›
// Add-on settings), following it to a new place
// (the desktop's folder dialog in the window, a typed path in a browser) and removing it; a checkbox adds it to the
// selection.
import { useState } from 'react'
import { useNavigate } from 'react-router'
import { TAGGER_ADDON_ID, useAddonRunning } from '../../../api/addons'
import {
  repairedLine,
  useChangeDirectoryPath,
  usePruneDirectory,
  useRemoveDirectory,
  useRepairDirectory,
  useScanDirectory,
  useSetMediaFlag,
  useVerifyDirectory,
  verifiedLine,
  type DirectoryRecord,
  type DirectoryFlag,
} from '../../../api/directories'
import { usePrimaryLibraryId } from '../../../api/libraries'
import { taggingQueuedLine, useQueueTagging } from '../../../api/maintenance'
import { useToast } from '../../../components/Toasts'
import { errorMessage } from '../../../errors'
import { formatCount, formatTimestamp } from '../../../format'
import { useShell } from '../../../shell/context'
import { progressLine, type Progress } from '../activity'
import { tagFilesLink } from '../addon-settings/TagFilesPanel'
import { ChangePathDialog } from './ChangePathDialog'
import { MetadataSection } from './MetadataSection'
import { PruneDialog } from './PruneDialog'
import { RemoveDirectoriesDialog } from './RemoveDirectoriesDialog'

const MEDIA_FLAGS: { flag: DirectoryFlag; label: string }[] = [
  { flag: 'show_images', label: 'Images' },
  { flag: 'show_videos', label: 'Videos' },
  { flag: 'show_music', label: 'Music' },
  // A folder that is not family safe is hidden while family mode is locked.
  { flag: 'family_safe', label: 'Family safe' },
  // The add-ons' guardians look at these folders every few minutes while the add-on runs.
  { flag: 'auto_tag', label: 'Tag automatically' },
  { flag: 'auto_age_detect', label: 'Detect ages automatically' },
]

function ProgressBar({ progress }: { progress: Progress }) {
  const share = progress.total > 0 ? Math.min(1, progress.processed / progress.total) : 0
  return (
    <div className="progress" data-testid="directory-progress">
      <div className="progress-track">
        <div className="progress-fill" style={{ width: `${share * 100}%` }} />
      </div>
      <span className="progress-text">{progressLine(progress)}</span>
    </div>
  )
}

interface DirectoryRowProps {
  directory: DirectoryRecord
  progress: Progress | undefined
  selected: boolean
  onSelect: (selected: boolean) => void
}

// What the row says of its last check against the disk: that it runs, its counts, or the server's refusal.
type CheckState = { kind: 'working'; text: string } | { kind: 'done'; text: string } | { kind: 'failed'; text: string }

function CheckLine({ state }: { state: CheckState | null }) {
  return (
    <div
      className={state?.kind === 'failed' ? 'directory-check directory-check-failed' : 'directory-check'}
      data-testid="directory-check"
      data-state={state?.kind ?? 'idle'}
      role="status"
    >
      {state?.text}
    </div>
  )
}

export function DirectoryRow({ directory, progress, selected, onSelect }: DirectoryRowProps) {
  const shell = useShell()
  const toast = useToast()
  const navigate = useNavigate()
  const [dialog, setDialog] = useState<'remove' | 'path' | 'prune' | null>(null)
  const [check, setCheck] = useState<CheckState | null>(null)
  const checkFailed = (error: Error) => setCheck({ kind: 'failed', text: errorMessage(error) })
  const verify = useVerifyDirectory(directory, {
    onSuccess: (answer) => setCheck({ kind: 'done', text: verifiedLine(answer) }),
    onError: checkFailed,
  })
  const repair = useRepairDirectory(directory, {
    onSuccess: (answer) => setCheck({ kind: 'done', text: repairedLine(answer) }),
    onError: checkFailed,
  })
  const prune = usePruneDirectory(directory, {
    onSuccess: (answer) => {
      setDialog(null)
      toast(
        `${directory.name}: ${formatCount(answer.moved, 'file', 'files')} moved to ${answer.dumpster_path}, ${answer.failed.toLocaleString('en-US')} failed`,
        answer.failed > 0 ? 'error' : 'success',
      )
    },
    // The typed folder stays in its dialog to be corrected.
    onError: (error) => toast(errorMessage(error), 'error'),
  })
  const checking = verify.isPending || repair.isPending || prune.isPending
  const runCheck = (kind: 'verify' | 'repair') => {
    setCheck({ kind: 'working', text: kind === 'verify' ? 'Verifying…' : 'Repairing…' })
    if (kind === 'verify') verify.mutate()
    else repair.mutate()
  }
  const onError = (error: Error) => toast(errorMessage(error), 'error')
  // The switch shows the asked value while the request runs; a refusal puts it back.
  const update = useSetMediaFlag(directory, { onError })
  const shown = (flag: DirectoryFlag) =>
    update.isPending && update.variables.flag === flag ? update.variables.value : directory[flag]
  const scan = useScanDirectory(directory, {
    // A folder has one open scan at a time: a second request joins it and names no task.
    onSuccess: (answer) =>
      toast(`${directory.name}: ${answer.task_id === null ? 'A scan is already queued' : answer.message}`, 'success'),
    onError,
  })
  // Tagging in bulk works on the primary library only, where this folder's id may name another folder: offered
  // on the primary library's folders, and only while the tagger runs (its tasks would fail otherwise).
  const inPrimary = usePrimaryLibraryId() === directory.library_id
  const taggerRunning = useAddonRunning(TAGGER_ADDON_ID)
  const tagNow = useQueueTagging({
    onSuccess: (answer) => toast(`${directory.name}: ${taggingQueuedLine(answer)}`, 'success'),
    onError,
  })
  const changePath = useChangeDirectoryPath(directory, {
    onSuccess: (answer) => {
      setDialog(null)
      toast(`${directory.name}: ${answer.message}`, 'success')
    },
    // The typed path stays in its dialog to be corrected.
    onError,
  })
  const remove = useRemoveDirectory(directory, {
    onSuccess: (answer) => {
      setDialog(null)
      toast(`Removed ${directory.name} (${formatCount(answer.image_count, 'item', 'items')})`, 'success')
    },
    onError: (error) => {
      setDialog(null)
      onError(error)
    },
  })

  const pickNewPath = async () => {
    if (!shell) {
      setDialog('path')
      return
    }
    try {
      const path = await shell.pickFolderToWatch()
      if (path !== null) changePath.mutate(path)
    } catch (error) {
      onError(error instanceof Error ? error : new Error(errorMessage(error)))
    }
  }

  return (
    <li className={selected ? 'directory directory-selected' : 'directory'} data-testid="directory-row" data-path={directory.path}>
      <input
        type="checkbox"
        className="directory-select"
        data-testid="directory-select"
        aria-label={`Select ${directory.name}`}
        checked={selected}
        onChange={(event) => onSelect(event.target.checked)}
      />
      <div className="directory-main">
        <div className="directory-name">{directory.name}</div>
        <div className="directory-path" title={directory.path} data-testid="directory-path">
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
        <CheckLine state={check} />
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
        {inPrimary && (
          <button
            className="button"
            data-testid="directory-tag-now"
            disabled={tagNow.isPending || !taggerRunning}
            title={taggerRunning ? `Tag the untagged images of ${directory.name}` : 'Start the Auto Tagger in Settings › Add-ons to tag images'}
            onClick={() => tagNow.mutate(directory.id)}
          >
            Tag now
          </button>
        )}
        <button className="button" data-testid="directory-verify" disabled={checking} onClick={() => runCheck('verify')}>
          Verify
        </button>
        <button className="button" data-testid="directory-repair" disabled={checking} onClick={() => runCheck('repair')}>
          Repair
        </button>
        <button className="button" data-testid="directory-prune" disabled={checking} onClick={() => setDialog('prune')}>
          Prune…
        </button>
        <button
          className="button"
          data-testid="directory-change-path"
          disabled={changePath.isPending}
          onClick={() => void pickNewPath()}
        >
          Change path…
        </button>
        <button
          className="button"
          data-testid="directory-tag-files"
          title={`Import or export the .txt tag files of ${directory.name}`}
          onClick={() => void navigate(tagFilesLink(directory))}
        >
          Tag files…
        </button>
        <button className="button" data-testid="directory-remove" disabled={remove.isPending} onClick={() => setDialog('remove')}>
          Remove…
        </button>
      </div>
      <MetadataSection directory={directory} />
      {dialog === 'remove' && (
        <RemoveDirectoriesDialog
          directories={[directory]}
          busy={remove.isPending}
          onConfirm={(keepImages) => remove.mutate(keepImages)}
          onCancel={() => setDialog(null)}
        />
      )}
      {dialog === 'prune' && (
        <PruneDialog
          directory={directory}
          busy={prune.isPending}
          onConfirm={(dumpsterPath) => prune.mutate(dumpsterPath)}
          onCancel={() => setDialog(null)}
        />
      )}
      {dialog === 'path' && (
        <ChangePathDialog
          directory={directory}
          busy={changePath.isPending}
          onSubmit={(newPath) => changePath.mutate(newPath)}
          onCancel={() => setDialog(null)}
        />
      )}
    </li>
  )
}
