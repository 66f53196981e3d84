// The API calls of the page's views, typed. Paths are relative to the API base.
import { apiRequest } from './client'
import type {
  DirectoryCreated,
  DirectoryRecord,
  DirectoryUpdate,
  ImageAddress,
  ImageDetail,
  ImageListPage,
  QueueStatus,
  Rating,
  ScanQueued,
  TaskList,
} from './types'

function query(values: Record<string, string | number | null | undefined>): string {
  const params = new URLSearchParams()
  for (const [key, value] of Object.entries(values)) if (value !== null && value !== undefined) params.set(key, String(value))
  const text = params.toString()
  return text === '' ? '' : `?${text}`
}

// The single-image routes find an image by its directory and library.
function addressQuery(item: ImageAddress, extra: Record<string, string> = {}): string {
  return query({ ...extra, directory_id: item.directory_id, library_id: item.library_id })
}

// `params` is the complete query of the list request (filters, sort, page, per_page).
export const listImages = (params: URLSearchParams, signal?: AbortSignal) =>
  apiRequest<ImageListPage>('GET', `/images?${params.toString()}`, { signal })

export const getImage = (item: ImageAddress) => apiRequest<ImageDetail>('GET', `/images/${item.id}${addressQuery(item)}`)

export const toggleFavorite = (item: ImageAddress) =>
  apiRequest<{ is_favorite: boolean }>('POST', `/images/${item.id}/favorite${addressQuery(item)}`)

export const setRating = (item: ImageAddress, rating: Rating) =>
  apiRequest<{ rating: Rating }>('PATCH', `/images/${item.id}/rating${addressQuery(item, { rating })}`)

export const listDirectories = () => apiRequest<{ directories: DirectoryRecord[] }>('GET', '/directories')

export const addDirectory = (path: string) => apiRequest<DirectoryCreated>('POST', '/directories', { body: { path } })

export const updateDirectory = (directory: Pick<DirectoryRecord, 'id' | 'library_id'>, update: DirectoryUpdate) =>
  apiRequest<{ id: number; updated: boolean }>(
    'PATCH',
    `/directories/${directory.id}${query({ library_id: directory.library_id })}`,
    { body: update },
  )

export const scanDirectory = (directory: Pick<DirectoryRecord, 'id' | 'library_id'>) =>
  apiRequest<ScanQueued>('POST', `/directories/${directory.id}/scan${query({ library_id: directory.library_id })}`)

export const getQueueStatus = () => apiRequest<QueueStatus>('GET', '/library/queue')

export const listQueueTasks = (limit: number) => apiRequest<TaskList>('GET', `/library/queue/tasks${query({ limit })}`)

export const getQueuePaused = () => apiRequest<{ paused: boolean }>('GET', '/library/queue/paused')

export const pauseQueue = () => apiRequest<{ paused: boolean }>('POST', '/library/queue/pause')

export const resumeQueue = () => apiRequest<{ paused: boolean }>('POST', '/library/queue/resume')

export const retryFailedTasks = () => apiRequest<{ retried: number }>('POST', '/library/queue/retry-failed')

export const cancelTask = (taskId: number) =>
  apiRequest<{ cancelled: boolean; previous_status: string; task_id: number }>(
    'POST',
    `/library/queue/tasks/${taskId}/cancel`,
  )
