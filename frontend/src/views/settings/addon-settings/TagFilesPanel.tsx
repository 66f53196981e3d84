// Tag files: the `.txt` files beside the pictures (photo.txt beside photo.png) that carry their tags. The user
// ticks folders and imports their tags, imports and deletes the files, or writes each picture's tags into such
// files; the report of the last operation follows. Needs the built-in WD14 Text Sidecars add-on.
import { useQuery } from '@tanstack/react-query'
import { useMemo, useRef, useState } from 'react'
import { Link, useSearchParams } from 'react-router'
import { addonKeys, getAddon } from '../../../api/addons'
import { ApiError } from '../../../api/client'
import { useDirectories, type DirectoryRecord } from '../../../api/directories'
import { useMountedLibraries } from '../../../api/libraries'
import {
  MAX_TAG_FILE_FOLDERS,
  TAG_FILES_ADDON_ID,
  useTagFiles,
  type FolderSelection,
  type TagFileAction,
  type TagFileReport,
} from '../../../api/tagFiles'
import { ConfirmDialog } from '../../../components/Dialog'
import { errorMessage } from '../../../errors'
import { TagFileReportView } from './TagFileReport'
import { useScrolledToWhenTargeted } from './useTargeted'

// The program's answer to an operation while the add-on is not installed.
const NOT_INSTALLED_DETAIL = 'Install WD14 Text Sidecars before running sidecar operations'

// Where Settings › Directories sends the user: this panel with one folder ticked.
export function tagFilesLink(directory: Pick<DirectoryRecord, 'id' | 'library_id'>): string {
  const query = new URLSearchParams({ library_id: directory.library_id, directory_id: String(directory.id) })
  return `/settings/addon-settings?${query.toString()}#tag-files`
}

const folderKey = (libraryId: string, directoryId: number) => `${libraryId}/${directoryId}`

interface LibraryGroup {
  libraryId: string
  name: string
  folders: DirectoryRecord[]
}

// The folders by library, the libraries in the order of their first folder, each library's folders in list order.
export function groupFolders(directories: readonly DirectoryRecord[], libraryNames: ReadonlyMap<string, string>): LibraryGroup[] {
  const groups = new Map<string, LibraryGroup>()
  for (const directory of directories) {
    let group = groups.get(directory.library_id)
    if (!group) {
      group = { libraryId: directory.library_id, name: libraryNames.get(directory.library_id) ?? directory.library_id, folders: [] }
      groups.set(directory.library_id, group)
    }
    group.folders.push(directory)
  }
  return [...groups.values()]
}

// The selection as the routes take it, in the checklist's order.
export function selectedFolders(groups: readonly LibraryGroup[], selected: ReadonlySet<string>): FolderSelection[] {
  return groups.flatMap((group) =>
    group.folders
      .filter((folder) => selected.has(folderKey(folder.library_id, folder.id)))
      .map((folder) => ({ library_id: folder.library_id, directory_id: folder.id })),
  )
}

function NotInstalled() {
  return (
    <div className="tag-files-not-installed" data-testid="tag-files-not-installed">
      <p className="settings-note">Install WD14 Text Sidecars to use tag files</p>
      <Link to="/settings/addons" data-testid="tag-files-addons-link">
        Settings › Add-ons
      </Link>
    </div>
  )
}

const ACTION_LABELS: Record<TagFileAction, string> = {
  import: 'Import tags',
  absorb: 'Import and delete files',
  export: 'Export tags',
}

function TagFileOperations() {
  const [searchParams] = useSearchParams()
  const directories = useDirectories()
  const libraries = useMountedLibraries()
  const [selected, setSelected] = useState<Set<string>>(() => {
    const libraryId = searchParams.get('library_id')
    const directoryId = Number(searchParams.get('directory_id'))
    return libraryId !== null && Number.isInteger(directoryId) && directoryId > 0
      ? new Set([folderKey(libraryId, directoryId)])
      : new Set()
  })
  const [overwrite, setOverwrite] = useState(false)
  const [confirmAbsorb, setConfirmAbsorb] = useState(false)
  const [report, setReport] = useState<TagFileReport | null>(null)
  const [failure, setFailure] = useState<string | null>(null)
  const [notInstalled, setNotInstalled] = useState(false)
  const run = useTagFiles({
    onSuccess: (answer) => {
      setFailure(null)
      setReport(answer)
    },
    onError: (error) => {
      if (error instanceof ApiError && error.status === 503 && error.message === NOT_INSTALLED_DETAIL) setNotInstalled(true)
      else setFailure(errorMessage(error))
    },
  })

  const names = useMemo(
    () => new Map((libraries.data ?? []).map((library) => [library.uuid, library.name] as const)),
    [libraries.data],
  )
  const groups = useMemo(() => groupFolders(directories.data?.directories ?? [], names), [directories.data, names])
  const allFolders = groups.flatMap((group) => group.folders)
  const chosen = selectedFolders(groups, selected)
  const full = chosen.length >= MAX_TAG_FILE_FOLDERS
  const everyOneTicked = allFolders.length > 0 && chosen.length === Math.min(allFolders.length, MAX_TAG_FILE_FOLDERS)

  if (notInstalled) return <NotInstalled />
  if (directories.isPending) return <p className="settings-note">Loading…</p>
  if (directories.isError) return <p className="section-error">{errorMessage(directories.error)}</p>
  if (allFolders.length === 0) return <p className="settings-note">No folders yet: add one in Settings › Directories.</p>

  const toggle = (key: string, on: boolean) =>
    setSelected((before) => {
      const next = new Set(before)
      if (on) next.add(key)
      else next.delete(key)
      return next
    })
  const selectAll = (on: boolean) =>
    setSelected(
      on
        ? new Set(allFolders.slice(0, MAX_TAG_FILE_FOLDERS).map((folder) => folderKey(folder.library_id, folder.id)))
        : new Set(),
    )
  const start = (action: TagFileAction) => {
    setConfirmAbsorb(false)
    setReport(null)
    setFailure(null)
    run.mutate({ action, folders: chosen, overwrite })
  }
  const idle = !run.isPending && chosen.length > 0

  return (
    <>
      <label className="check tag-files-select-all">
        <input
          type="checkbox"
          data-testid="tag-files-select-all"
          checked={everyOneTicked}
          onChange={(event) => selectAll(event.target.checked)}
        />
        Select all
      </label>
      {allFolders.length > MAX_TAG_FILE_FOLDERS && (
        <p className="settings-note">At most {MAX_TAG_FILE_FOLDERS} folders at once: Select all takes the first {MAX_TAG_FILE_FOLDERS}.</p>
      )}
      <div className="tag-files-libraries">
        {groups.map((group) => (
          <fieldset key={group.libraryId} className="tag-files-library" data-testid="tag-files-library">
            <legend>{group.name}</legend>
            {group.folders.map((folder) => {
              const key = folderKey(folder.library_id, folder.id)
              const ticked = selected.has(key)
              return (
                <label key={key} className="check tag-files-folder" title={folder.path}>
                  <input
                    type="checkbox"
                    data-testid="tag-files-folder"
                    data-path={folder.path}
                    checked={ticked}
                    disabled={!ticked && full}
                    onChange={(event) => toggle(key, event.target.checked)}
                  />
                  {folder.name} <span className="tag-files-folder-path">{folder.path}</span>
                </label>
              )
            })}
          </fieldset>
        ))}
      </div>
      <div className="tag-files-actions">
        <button className="button" data-testid="tag-files-import" disabled={!idle} onClick={() => start('import')}>
          {ACTION_LABELS.import}
        </button>
        <button className="button" data-testid="tag-files-absorb" disabled={!idle} onClick={() => setConfirmAbsorb(true)}>
          {ACTION_LABELS.absorb}
        </button>
        <button className="button" data-testid="tag-files-export" disabled={!idle} onClick={() => start('export')}>
          {ACTION_LABELS.export}
        </button>
        <label className="check">
          <input
            type="checkbox"
            data-testid="tag-files-overwrite"
            checked={overwrite}
            onChange={(event) => setOverwrite(event.target.checked)}
          />
          Replace existing files
        </label>
      </div>
      {run.isPending && (
        <p className="settings-note" data-testid="tag-files-working" role="status">
          {ACTION_LABELS[run.variables.action]}: working on {run.variables.folders.length === 1 ? '1 folder' : `${run.variables.folders.length} folders`}…
        </p>
      )}
      {failure && (
        <p className="section-error" data-testid="tag-files-failure" role="alert">
          {failure}
        </p>
      )}
      {report && <TagFileReportView report={report} />}
      {confirmAbsorb && (
        <ConfirmDialog
          title="Import and delete tag files"
          confirmLabel="Import and delete"
          danger
          testId="tag-files-absorb-dialog"
          onConfirm={() => start('absorb')}
          onCancel={() => setConfirmAbsorb(false)}
        >
          Deletes each .txt file once its tags are in the library; a file changed meanwhile is kept.
        </ConfirmDialog>
      )}
    </>
  )
}

export function TagFilesPanel() {
  const addon = useQuery({ queryKey: addonKeys.one(TAG_FILES_ADDON_ID), queryFn: () => getAddon(TAG_FILES_ADDON_ID) })
  const panel = useRef<HTMLElement>(null)
  // Opened from a folder's row (tagFilesLink): the panel comes into view.
  useScrolledToWhenTargeted('tag-files', addon.isSuccess, panel)
  return (
    <section
      ref={panel}
      id="tag-files"
      className="settings-panel addon-settings-panel"
      data-testid="tag-files-panel"
      aria-labelledby="tag-files-panel-title"
    >
      <h3 id="tag-files-panel-title">Tag files</h3>
      <p className="settings-note">
        The tags of the .txt files beside the pictures (photo.txt beside photo.png): import them, import them and
        delete the files, or write each picture's tags into such files.
      </p>
      {addon.isPending && <p className="settings-note">Loading…</p>}
      {addon.isError && <p className="section-error">{errorMessage(addon.error)}</p>}
      {addon.isSuccess && (addon.data.addon.installed ? <TagFileOperations /> : <NotInstalled />)}
    </section>
  )
}
