// What the library's event stream says about work in progress, for the directories and tasks views.
import { useReducer } from 'react'
import type { DirectoryRecord } from '../../api/directories'
import { useLibraryEvents, type EventOf } from '../../api/events'
import type { TaskRecord } from '../../api/queue'

export interface Progress {
  taskType: string
  processed: number
  total: number
  phase: string | null
}

// Progress by task type, library and directory.
export type ProgressMap = ReadonlyMap<string, Progress>

// Progress reports, and the ends of tasks that take their progress away.
export const PROGRESS_EVENTS = ['task_progress', 'task_completed', 'task_updated'] as const
export type ProgressEvent = EventOf<(typeof PROGRESS_EVENTS)[number]>

// What a running task is doing, in words: the passes of a folder's import by name, any other phase as it is
// called, capitalised.
const PHASE_LABELS: Record<string, string> = {
  thumbnails: 'Making thumbnails',
  hashing: 'Hashing',
}

export function phaseLabel(phase: string): string {
  const known = PHASE_LABELS[phase]
  if (known) return known
  const words = phase.replace(/_/g, ' ').trim()
  return words.charAt(0).toUpperCase() + words.slice(1)
}

// "Making thumbnails 5 / 7", or just the counts when the task names no phase.
export function progressLine(progress: Pick<Progress, 'phase' | 'processed' | 'total'>): string {
  const counts = `${progress.processed.toLocaleString('en-US')} / ${progress.total.toLocaleString('en-US')}`
  const label = progress.phase ? phaseLabel(progress.phase) : ''
  return label ? `${label} ${counts}` : counts
}

const progressKey = (taskType: string, libraryId: string | null | undefined, directoryId: number | null | undefined) =>
  `${taskType}|${libraryId ?? ''}|${directoryId ?? ''}`

// The map after one event: progress reports set an entry, the end of the task removes it.
export function applyProgressEvent(map: ProgressMap, event: ProgressEvent): ProgressMap {
  const { task_type, library_id, directory_id } = event.data
  const key = progressKey(task_type, library_id, directory_id)
  if (event.type === 'task_progress') {
    const next = new Map(map)
    const { processed, total, phase } = event.data
    next.set(key, { taskType: task_type, processed, total, phase })
    return next
  }
  if (!map.has(key)) return map
  const next = new Map(map)
  next.delete(key)
  return next
}

const NO_PROGRESS: ProgressMap = new Map()

// The progress of the tasks running while the view is mounted.
export function useTaskProgress(): ProgressMap {
  const [progress, onEvent] = useReducer(applyProgressEvent, NO_PROGRESS)
  useLibraryEvents(PROGRESS_EVENTS, onEvent)
  return progress
}

export function progressOfTask(map: ProgressMap, task: TaskRecord): Progress | undefined {
  const payload = task.payload ?? {}
  const directoryId = typeof payload.directory_id === 'number' ? payload.directory_id : null
  const libraryId = typeof payload.library_id === 'string' ? payload.library_id : null
  return map.get(progressKey(task.task_type, libraryId, directoryId))
}

export function progressOfDirectory(map: ProgressMap, directory: Pick<DirectoryRecord, 'id' | 'library_id'>): Progress | undefined {
  const suffix = `|${directory.library_id}|${directory.id}`
  for (const [key, progress] of map) if (key.endsWith(suffix)) return progress
  return undefined
}
