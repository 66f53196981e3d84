// The library by folder: every folder the images were imported from, with its count and cover; opening one
// shows its items in the gallery (the folder is a filter of the gallery's address, so it can be shared).
import { useState } from 'react'
import { Link } from 'react-router'
import { mediaUrl } from '../../api/client'
import { useCoalescer } from '../../api/coalesce'
import { useLibraryEvents } from '../../api/events'
import { folderSource, useFolders, useRefreshFolders, type FolderRecord } from '../../api/folders'
import { formatCount } from '../../format'
import './FoldersView.css'

// Events after which the counts or covers may be out of date.
const FOLDER_CHANGES = ['image_added', 'image_removed', 'task_completed'] as const

function galleryOf(folder: FolderRecord): string {
  return `/?${new URLSearchParams({ import_source: folderSource(folder) }).toString()}`
}

function Cover({ folder }: { folder: FolderRecord }) {
  // A cover that does not load leaves the card's plain background.
  const [failed, setFailed] = useState(false)
  if (!folder.thumbnail_url || failed) return <div className="folder-cover folder-cover-none" />
  return (
    <img
      className="folder-cover"
      data-testid="folder-cover"
      src={mediaUrl(folder.thumbnail_url)}
      alt=""
      loading="lazy"
      onError={() => setFailed(true)}
    />
  )
}

export default function FoldersView() {
  const folders = useFolders()
  const refresh = useCoalescer<true>(() => true, useRefreshFolders())
  useLibraryEvents(FOLDER_CHANGES, () => refresh.request(true))
  const list = folders.data?.pages.flatMap((page) => page.folders) ?? []
  const total = folders.data?.pages.at(-1)?.total ?? null

  return (
    <section className="view folders" data-testid="folders">
      <header className="folders-header">
        <h1 className="view-heading" data-testid="view-heading">
          Folders
        </h1>
        <span className="folders-count" data-testid="folders-count">
          {total === null ? '' : formatCount(total, 'folder', 'folders')}
        </span>
      </header>
      <p className="view-purpose">The folders your images came from. Open one to see its items in the gallery.</p>
      {folders.error && (
        <p className="section-error" role="alert" data-testid="folders-error">
          {folders.error.message}
        </p>
      )}
      {folders.isSuccess && list.length === 0 && (
        <p className="view-purpose folders-empty" data-testid="folders-empty">
          No folders yet: a folder shows here once it holds two items or more. Add a folder in Settings › Directories.
        </p>
      )}
      <ul className="folder-grid" data-testid="folder-grid">
        {list.map((folder) => (
          <li key={folder.path ?? ''}>
            <Link
              className="folder"
              to={galleryOf(folder)}
              data-testid="folder"
              data-path={folder.path ?? ''}
              title={folder.path ?? undefined}
            >
              <Cover folder={folder} />
              <span className="folder-name">{folder.name}</span>
              <span className="folder-count" data-testid="folder-count">
                {formatCount(folder.count, 'item', 'items')}
              </span>
            </Link>
          </li>
        ))}
      </ul>
      {folders.hasNextPage && (
        <button
          className="button folders-more"
          data-testid="folders-more"
          disabled={folders.isFetchingNextPage}
          onClick={() => void folders.fetchNextPage()}
        >
          Show more folders
        </button>
      )}
    </section>
  )
}
