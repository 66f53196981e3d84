// What the library's event stream says about work in progress, for the directories and tasks views.
import { messageData, type StreamMessage, type TaskEventData, type TaskProgressData } from '../../api/events'
import type { DirectoryRecord } from '../../api/directories'
import type { TaskRecord } from '../../api/queue'

export interface Progress {
  taskType: string
  processed: number
  total: number
  phase: string | null
}

// Progress by task type, library and directory.
export type ProgressMap = ReadonlyMap<string, Progress>

const progressKey = (taskType: string, libraryId: string | null | undefined, directoryId: number | null | undefined) =>
  `${taskType}|${libraryId ?? ''}|${directoryId ?? ''}`

// The map after one message: progress reports set an entry, the end of the task removes it.
export function applyProgressEvent(map: ProgressMap, message: StreamMessage): ProgressMap {
  if (message.type === 'task_progress') {
    const data = messageData<TaskProgressData>(message)
    if (typeof data.task_type !== 'string' || typeof data.processed !== 'number' || typeof data.total !== 'number')
      return map
    const next = new Map(map)
    next.set(progressKey(data.task_type, data.library_id, data.directory_id), {
      taskType: data.task_type,
      processed: data.processed,
      total: data.total,
      phase: typeof data.phase === 'string' ? data.phase : null,
    })
    return next
  }
  if (message.type === 'task_completed' || message.type === 'task_updated') {
    const data = messageData<TaskEventData>(message)
    const key = progressKey(data.task_type ?? '', data.library_id, data.directory_id)
    if (!map.has(key)) return map
    const next = new Map(map)
    next.delete(key)
    return next
  }
  return map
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

const TASK_EVENTS = new Set(['task_started', 'task_updated', 'task_completed', 'task_progress'])

export function isTaskEvent(message: StreamMessage): boolean {
  return TASK_EVENTS.has(message.type)
}
