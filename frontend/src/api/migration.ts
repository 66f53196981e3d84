// Moving the primary library's records from its per-directory databases into its main database: the overview, the
// folders with their databases, the check, the copy (and a one-folder import), its status and stop, the count
// comparison, undoing the copy and deleting the per-directory databases. Views use the hooks; the paths stay here.
import { useMutation, useQuery, useQueryClient, type QueryClient } from '@tanstack/react-query'
import { apiRequest } from './client'
import { refreshImageLists } from './images'
import type { MutationCallbacks } from './queryClient'

const BASE = '/settings/migration'

export type MigrationStatusText = 'idle' | 'running' | 'completed' | 'cancelled'

export interface MigrationProgress {
  completed: number
  current_directory: string | null
  current_directory_id: number | null
  directories_completed: number
  directories_total: number
  total: number
}

export interface MigrationOverview {
  completed_at: string | null
  // per_directory while the library's directories folder holds at least one folder database.
  current_mode: 'per_directory' | 'main_db'
  direction: string
  errors: string[]
  progress: MigrationProgress | null
  started_at: string | null
  status: MigrationStatusText
}

// The job's state with its progress at the top level (the counters 0 and the current fields null before any start).
export interface MigrationStatus {
  completed: number
  completed_at: string | null
  current_directory: string | null
  current_directory_id: number | null
  directories_completed: number
  directories_total: number
  errors: string[]
  started_at: string | null
  status: MigrationStatusText
  total: number
}

export interface MigrationDirectory {
  db_exists: boolean
  id: number
  image_count: number
  name: string
  path: string
  path_exists: boolean
  total_file_size: number
}

// What stands in the way of copying: `valid` exactly when `errors` is empty. `directory_count` is absent when
// there was nothing to examine.
export interface MigrationCheck {
  directory_count?: number
  errors: string[]
  estimated_size: number
  image_count: number
  valid: boolean
}

// Every folder (`full`, which ignores the ids) or exactly the listed ones.
export type MigrationRequest = { mode: 'full' } | { mode: 'selective'; directory_ids: number[] }

export interface MigrationAnswer {
  message: string
  success: boolean
}

export interface RecordCounts {
  files: number
  images: number
  tags: number
}

// Counts only: the main database must hold at least as many rows as the folders' databases together.
export interface MigrationVerification {
  directory_dbs: RecordCounts
  files_match: boolean
  images_match: boolean
  main_db: RecordCounts
  tags_match: boolean
  verified: boolean
}

export interface CleanupAnswer {
  message: string
  removed: number
  success: boolean
}

// `error` (present when something was kept) joins one line per kept database with "; ".
export interface DeleteSourceAnswer {
  deleted: number
  error?: string
  message: string
  success: boolean
}

export const migrationKeys = {
  all: ['migration'] as const,
  overview: ['migration', 'overview'] as const,
  directories: ['migration', 'directories'] as const,
  status: ['migration', 'status'] as const,
}

// The copy's requests can be refused by the program's body reader, whose words are plain text.
const json = (body: unknown) => ({ body, plainTextErrors: true })

// Counting, the comparison, the undo and the removal read every folder database within the request.
const LIBRARY_WORK_TIMEOUT_MS = 30 * 60_000

export const getMigrationOverview = () => apiRequest<MigrationOverview>('GET', BASE)
export const getMigrationDirectories = () =>
  apiRequest<{ directories: MigrationDirectory[] }>('GET', `${BASE}/directories`).then((answer) => answer.directories)
export const getMigrationStatus = () => apiRequest<MigrationStatus>('GET', `${BASE}/status`)

export const checkMigration = (request: MigrationRequest) =>
  apiRequest<MigrationCheck>('POST', `${BASE}/validate`, { ...json(request), timeoutMs: LIBRARY_WORK_TIMEOUT_MS })
export const startMigration = (request: MigrationRequest) =>
  apiRequest<MigrationAnswer>('POST', `${BASE}/start`, json(request))
// The import's `mode` is required but not read.
export const checkImport = (directoryIds: number[]) =>
  apiRequest<MigrationCheck>('POST', `${BASE}/import/validate`, {
    ...json({ mode: 'import', directory_ids: directoryIds }),
    timeoutMs: LIBRARY_WORK_TIMEOUT_MS,
  })
export const startImport = (directoryIds: number[]) =>
  apiRequest<MigrationAnswer>('POST', `${BASE}/import/start`, json({ mode: 'import', directory_ids: directoryIds }))
export const stopMigration = () => apiRequest<MigrationAnswer>('POST', `${BASE}/stop`)
export const verifyMigration = () =>
  apiRequest<MigrationVerification>('POST', `${BASE}/verify`, { timeoutMs: LIBRARY_WORK_TIMEOUT_MS })
export const undoMigration = () => apiRequest<CleanupAnswer>('POST', `${BASE}/cleanup`, { timeoutMs: LIBRARY_WORK_TIMEOUT_MS })
export const deleteSourceDatabases = () =>
  apiRequest<DeleteSourceAnswer>('POST', `${BASE}/delete-source`, { ...json({ mode: 'all' }), timeoutMs: LIBRARY_WORK_TIMEOUT_MS })

// The overview, the folder list and the gallery after anything that changes where records are (the gallery reads
// the main database once no folder database is left).
export function refreshMigration(client: QueryClient): void {
  void client.invalidateQueries({ queryKey: migrationKeys.all })
  refreshImageLists(client, 'replace')
}

export function useMigrationOverview() {
  return useQuery({ queryKey: migrationKeys.overview, queryFn: getMigrationOverview })
}

export function useMigrationDirectories() {
  return useQuery({ queryKey: migrationKeys.directories, queryFn: getMigrationDirectories })
}

// The job's status, read again every `pollMs` (null: only when asked).
export function useMigrationStatus(pollMs: number | null) {
  return useQuery({ queryKey: migrationKeys.status, queryFn: getMigrationStatus, refetchInterval: pollMs ?? false })
}

export function useCheckMigration({ onSuccess, onError }: MutationCallbacks<MigrationCheck, MigrationRequest> = {}) {
  return useMutation({ mutationFn: checkMigration, onSuccess, onError })
}

export function useStartMigration({ onSuccess, onError }: MutationCallbacks<MigrationAnswer, MigrationRequest> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: startMigration,
    onSuccess: (answer, request) => {
      void client.invalidateQueries({ queryKey: migrationKeys.status })
      onSuccess?.(answer, request)
    },
    onError,
  })
}

export interface ImportOutcome {
  check: MigrationCheck
  // Absent when the check found something in the way: nothing was started.
  started?: MigrationAnswer
}

// A one-folder import: checked first, started only when the check finds nothing in the way.
export function useImportDirectory({ onSuccess, onError }: MutationCallbacks<ImportOutcome, number> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: async (directoryId: number): Promise<ImportOutcome> => {
      const check = await checkImport([directoryId])
      if (!check.valid) return { check }
      return { check, started: await startImport([directoryId]) }
    },
    onSuccess: (outcome, directoryId) => {
      if (outcome.started) void client.invalidateQueries({ queryKey: migrationKeys.status })
      onSuccess?.(outcome, directoryId)
    },
    onError,
  })
}

export function useStopMigration({ onSuccess, onError }: MutationCallbacks<MigrationAnswer> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: stopMigration,
    onSuccess: (answer) => {
      void client.invalidateQueries({ queryKey: migrationKeys.status })
      onSuccess?.(answer, undefined)
    },
    onError,
  })
}

export function useVerifyMigration({ onSuccess, onError }: MutationCallbacks<MigrationVerification> = {}) {
  return useMutation({ mutationFn: verifyMigration, onSuccess, onError })
}

export function useUndoMigration({ onSuccess, onError }: MutationCallbacks<CleanupAnswer> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: undoMigration,
    onSuccess: (answer) => {
      refreshMigration(client)
      onSuccess?.(answer, undefined)
    },
    onError,
  })
}

export function useDeleteSourceDatabases({ onSuccess, onError }: MutationCallbacks<DeleteSourceAnswer> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: deleteSourceDatabases,
    onSuccess: (answer) => {
      refreshMigration(client)
      onSuccess?.(answer, undefined)
    },
    onError,
  })
}
