// The tagging and age-detection models (/api/settings/models): the catalogue with each model's state and folder,
// starting a download, and a download's progress. Views use the hooks; the keys, paths and poll interval stay here.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query'
import { apiRequest } from './client'
import type { MutationCallbacks } from './queryClient'

export type ModelStatus = 'not_downloaded' | 'downloading' | 'downloaded' | 'failed'

export interface ModelRecord {
  name: string
  display_name: string
  description: string
  status: ModelStatus
  // 0..100
  progress: number
  // Every file of the model is in its folder (downloaded, or copied there by hand).
  on_disk: boolean
  model_dir: string
  files: string[]
  error: string | null
}

export interface DownloadStarted {
  model_name: string
  status: 'downloading' | 'downloaded'
}

export const modelKeys = {
  all: ['models'] as const,
  list: ['models', 'list'] as const,
  progress: (name: string) => ['models', 'progress', name] as const,
}

export const listModels = () => apiRequest<{ models: ModelRecord[] }>('GET', '/settings/models')

export const downloadModel = (name: string) =>
  apiRequest<DownloadStarted>('POST', '/settings/models/download', { body: { model_name: name } })

export const getModelProgress = (name: string) =>
  apiRequest<ModelRecord>('GET', `/settings/models/${encodeURIComponent(name)}/progress`)

const PROGRESS_POLL_MS = 1_000

// How often a row's progress is asked for: every second while its model downloads, not at all otherwise.
export function progressPollInterval(model: Pick<ModelRecord, 'status'> | undefined): number | false {
  return model?.status === 'downloading' ? PROGRESS_POLL_MS : false
}

// The words of a model's badge.
export function modelBadge(model: Pick<ModelRecord, 'status' | 'progress'>): string {
  switch (model.status) {
    case 'not_downloaded':
      return 'Not downloaded'
    case 'downloading':
      return `Downloading ${Math.floor(Math.min(100, Math.max(0, model.progress)))}%`
    case 'downloaded':
      return 'Downloaded'
    case 'failed':
      return 'Failed'
  }
}

// Whether the model's files are there: "On disk", "Files missing" when the record says downloaded but a file has
// gone since, else nothing to say.
export function diskLine(model: Pick<ModelRecord, 'status' | 'on_disk'>): string | null {
  if (model.on_disk) return 'On disk'
  return model.status === 'downloaded' ? 'Files missing' : null
}

// The row's download button: none while the files are there or a download runs; "Try again" after a failure.
export function downloadAction(model: Pick<ModelRecord, 'status' | 'on_disk'>): 'Download' | 'Try again' | null {
  if (model.on_disk || model.status === 'downloading') return null
  return model.status === 'failed' ? 'Try again' : 'Download'
}

// A build made without the release's pinned addresses fetches nothing: the files have to be copied in by hand.
const UNPINNED = /^No pinned download for .+ in this build$/

export function failureHint(error: string | null): string | null {
  return error !== null && UNPINNED.test(error)
    ? 'This build downloads no models; copy the files into the folder shown.'
    : null
}

export function useModels() {
  return useQuery({ queryKey: modelKeys.list, queryFn: listModels })
}

// The record of one row: the list's, or while its model downloads the newest progress, read every second. When
// the download ends the list is read again, and the row shows it.
export function useModelRecord(listed: ModelRecord): ModelRecord {
  const client = useQueryClient()
  const downloading = listed.status === 'downloading'
  const progress = useQuery({
    queryKey: modelKeys.progress(listed.name),
    queryFn: async () => {
      const record = await getModelProgress(listed.name)
      if (record.status !== 'downloading') void client.invalidateQueries({ queryKey: modelKeys.list })
      return record
    },
    enabled: downloading,
    refetchInterval: (query) => progressPollInterval(query.state.data ?? listed),
    staleTime: 0,
  })
  return downloading && progress.data ? progress.data : listed
}

export function useDownloadModel({ onSuccess, onError }: MutationCallbacks<DownloadStarted, string> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: downloadModel,
    onSuccess: (answer, name) => {
      // The row turns to a download at once (a fresh one: the last attempt's progress is forgotten); the list
      // read again follows.
      client.removeQueries({ queryKey: modelKeys.progress(name) })
      client.setQueryData<{ models: ModelRecord[] }>(
        modelKeys.list,
        (list) =>
          list && {
            models: list.models.map((model) =>
              model.name === name
                ? { ...model, status: answer.status, progress: answer.status === 'downloaded' ? 100 : 0, error: null }
                : model,
            ),
          },
      )
      void client.invalidateQueries({ queryKey: modelKeys.list })
      onSuccess?.(answer, name)
    },
    onError,
  })
}
