// Tag files (/api/settings/wd14-sidecar): importing the tags of the `.txt` files beside the pictures of chosen
// folders, importing and deleting those files, and writing each picture's tags into such files, with the report
// of every file. Views use the hook; the paths, bodies and words of the report stay here.
import { useMutation, useQueryClient } from '@tanstack/react-query'
import { formatCount, formatNumber } from '../format'
import { apiRequest } from './client'
import { directoryKeys } from './directories'
import { refreshImageLists } from './images'
import type { MutationCallbacks } from './queryClient'

export const TAG_FILES_ADDON_ID = 'wd14-sidecar'

// The routes take at most this many folders at once.
export const MAX_TAG_FILE_FOLDERS = 100

export type TagFileAction = 'import' | 'absorb' | 'export'

export interface FolderSelection {
  library_id: string
  directory_id: number
}

export interface TagFileRequest {
  directories: FolderSelection[]
  overwrite?: boolean
}

export interface TagFileSummary {
  directories: number
  media_candidates: number
  sidecars_found: number
  sidecars_succeeded: number
  sidecars_skipped: number
  sidecars_failed: number
  tags_parsed: number
  tags_added: number
  sidecars_written: number
  sidecars_removed: number
}

export interface TagFileTarget {
  library_id: string
  directory_id: number
  image_id: number
  media_path: string
}

export type TagFileStatus =
  | 'imported'
  | 'absorbed'
  | 'exported'
  | 'skipped_missing'
  | 'skipped_exists'
  | 'imported_not_removed'
  | 'failed_validation'
  | 'failed_read'
  | 'failed_database'
  | 'failed_write'
  | 'conflicting_media_stem'

export interface TagFileResult {
  sidecar_path: string
  targets: TagFileTarget[]
  status: TagFileStatus | string
  tags_parsed: number
  tags_added: number
  error: string | null
}

export interface TagFileReport {
  operation: TagFileAction
  summary: TagFileSummary
  results: TagFileResult[]
}

// The body of one operation. Only an export takes `overwrite`: the program refuses it on the others.
export function tagFileRequest(action: TagFileAction, folders: readonly FolderSelection[], overwrite: boolean): TagFileRequest {
  const directories = folders.map(({ library_id, directory_id }) => ({ library_id, directory_id }))
  return action === 'export' ? { directories, overwrite } : { directories }
}

// An operation over tens of thousands of files takes minutes, and the program goes on with it whatever the page
// does: the page waits for its report without a time-out, as it does for add-on installs.
export const runTagFiles = (action: TagFileAction, folders: readonly FolderSelection[], overwrite: boolean) =>
  apiRequest<TagFileReport>('POST', `/settings/wd14-sidecar/${action}`, {
    body: tagFileRequest(action, folders, overwrite),
    timeoutMs: null,
  })

const STATUS_WORDS: Record<TagFileStatus, string> = {
  imported: 'Imported',
  absorbed: 'Imported and deleted',
  exported: 'Exported',
  skipped_missing: 'Skipped: no tag file',
  skipped_exists: 'Skipped: a tag file is already there',
  imported_not_removed: 'Imported, file kept',
  failed_validation: 'Failed: cannot be written safely',
  failed_read: 'Failed: could not read',
  failed_database: 'Failed: library database',
  failed_write: 'Failed: could not write',
  conflicting_media_stem: 'Skipped: pictures disagree',
}

export function statusWords(status: string): string {
  return (STATUS_WORDS as Record<string, string>)[status] ?? status
}

const SUCCEEDED: readonly string[] = ['imported', 'absorbed', 'exported']

// Everything that did not go as asked: failures, skips, and a file imported but not deleted.
export function isProblem(result: Pick<TagFileResult, 'status'>): boolean {
  return !SUCCEEDED.includes(result.status)
}

const DONE_WORDS: Record<TagFileAction, string> = { import: 'imported', absorb: 'absorbed', export: 'exported' }

// "3 files imported, 1 skipped, 1 failed; 12 tags added"
export function summaryWords(report: Pick<TagFileReport, 'operation' | 'summary'>): string {
  const { summary } = report
  const counts = `${formatCount(summary.sidecars_succeeded, 'file', 'files')} ${DONE_WORDS[report.operation]}, ${formatNumber(summary.sidecars_skipped)} skipped, ${formatNumber(summary.sidecars_failed)} failed`
  switch (report.operation) {
    case 'import':
      return `${counts}; ${formatCount(summary.tags_added, 'tag', 'tags')} added`
    case 'absorb':
      return `${counts}; ${formatCount(summary.tags_added, 'tag', 'tags')} added, ${formatCount(summary.sidecars_removed, 'file', 'files')} deleted`
    case 'export':
      return `${counts}; ${formatCount(summary.sidecars_written, 'file', 'files')} written`
  }
}

export interface TagFileVariables {
  action: TagFileAction
  folders: FolderSelection[]
  overwrite: boolean
}

export function useTagFiles({ onSuccess, onError }: MutationCallbacks<TagFileReport, TagFileVariables> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: ({ action, folders, overwrite }: TagFileVariables) => runTagFiles(action, folders, overwrite),
    onSuccess: (report, variables) => {
      // Imported tags change the folders' tagged counts and what the galleries' tag filters find.
      if (report.operation !== 'export') {
        void client.invalidateQueries({ queryKey: directoryKeys.list })
        refreshImageLists(client, 'replace')
      }
      onSuccess?.(report, variables)
    },
    onError,
  })
}
