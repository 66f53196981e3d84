// The background task queue: counts by status, the tasks, pausing and resuming, retrying the failed ones,
// cancelling one, clearing the finished ones, and the task list as task events reach it. Views use the hooks;
// the keys and paths stay here.
import { useMutation, useQuery, useQueryClient, type QueryClient } from '@tanstack/react-query'
import { useMemo } from 'react'
import { apiRequest, queryString } from './client'
import { useCoalescer } from './coalesce'
import { useLibraryEvents, type EventOf } from './events'
import type { MutationCallbacks } from './queryClient'

export type TaskStatus = 'pending' | 'processing' | 'completed' | 'failed' | 'cancelled'

export interface TaskRecord {
  id: number
  task_type: string
  status: TaskStatus
  payload: Record<string, unknown> | null
  priority: number
  attempts: number
  error_message: string | null
  next_attempt_at: string | null
  created_at: string | null
  started_at: string | null
  completed_at: string | null
}

export interface TaskList {
  tasks: TaskRecord[]
  total: number
}

export interface QueueStatus {
  by_status: Partial<Record<TaskStatus, number>>
  pending_by_type: Record<string, number>
  recent_failures: { attempts: number; error: string | null; id: number; type: string }[]
}

export const queueKeys = {
  all: ['queue'] as const,
  status: ['queue', 'status'] as const,
  paused: ['queue', 'paused'] as const,
  tasks: ['queue', 'tasks'] as const,
  taskList: (limit: number) => ['queue', 'tasks', limit] as const,
}

// Every change of the queue comes with an event (useQueueEvents); the slow poll only catches what a dropped
// stream missed.
const SAFETY_POLL_MS = 30_000

export const getQueueStatus = () => apiRequest<QueueStatus>('GET', '/library/queue')

export const listQueueTasks = (limit: number) =>
  apiRequest<TaskList>('GET', `/library/queue/tasks${queryString({ limit })}`)

export const getQueuePaused = () => apiRequest<{ paused: boolean }>('GET', '/library/queue/paused')

export const pauseQueue = () => apiRequest<{ paused: boolean }>('POST', '/library/queue/pause')

export const resumeQueue = () => apiRequest<{ paused: boolean }>('POST', '/library/queue/resume')

export const retryFailedTasks = () => apiRequest<{ retried: number }>('POST', '/library/queue/retry-failed')

export const cancelTask = (taskId: number) =>
  apiRequest<{ cancelled: boolean; previous_status: string; task_id: number }>(
    'POST',
    `/library/queue/tasks/${taskId}/cancel`,
  )

// Every finished task (done, failed or cancelled), however recently it finished.
export const clearFinishedTasks = () =>
  apiRequest<{ cleared: number }>('DELETE', `/library/queue/completed${queryString({ older_than_hours: 0 })}`)

// How many times a task has run, or null when that says nothing. The queue counts failed runs: a task that
// finished took one run more than its failures, a failed one gave up after them, a running one is on the next,
// and one waiting after a failure has run that many times. A task waiting for its first run or cancelled has
// no count worth showing.
export function triesOf(task: Pick<TaskRecord, 'status' | 'attempts'>): number | null {
  const failures = Math.max(0, task.attempts)
  if (task.status === 'completed' || task.status === 'processing') return failures + 1
  if (task.status === 'failed') return Math.max(1, failures)
  if (task.status === 'pending' && failures > 0) return failures
  return null
}

// The events that change a task's status.
export const TASK_STATUS_EVENTS = ['task_started', 'task_updated', 'task_completed'] as const
export type TaskStatusEvent = EventOf<(typeof TASK_STATUS_EVENTS)[number]>

// The events after which the queue's counts and list read differently.
export const QUEUE_EVENTS = ['task_queued', ...TASK_STATUS_EVENTS, 'task_progress'] as const
type QueueEvent = EventOf<(typeof QUEUE_EVENTS)[number]>

function isStatusEvent(event: QueueEvent): event is TaskStatusEvent {
  return (TASK_STATUS_EVENTS as readonly string[]).includes(event.type)
}

const STATUSES = new Set<string>(['pending', 'processing', 'completed', 'failed', 'cancelled'])

function statusAfter(event: TaskStatusEvent): TaskStatus | null {
  if (event.type === 'task_started') return 'processing'
  if (STATUSES.has(event.data.status)) return event.data.status as TaskStatus
  return event.type === 'task_completed' ? 'completed' : null
}

// The task list after a task event: the task it names takes the new status at once (the list is read
// again shortly after for everything else). The same list when the event changes nothing in it.
export function applyTaskEvent(list: TaskList | undefined, event: TaskStatusEvent): TaskList | undefined {
  const status = statusAfter(event)
  if (!list || status === null) return list
  let changed = false
  const tasks = list.tasks.map((task) => {
    if (task.id !== event.data.task_id || task.status === status) return task
    changed = true
    return { ...task, status }
  })
  return changed ? { ...list, tasks } : list
}

function refreshQueue(client: QueryClient): void {
  void client.invalidateQueries({ queryKey: queueKeys.all })
}

export function useQueueStatus() {
  return useQuery({ queryKey: queueKeys.status, queryFn: getQueueStatus, refetchInterval: SAFETY_POLL_MS })
}

export function useQueuePaused() {
  return useQuery({ queryKey: queueKeys.paused, queryFn: getQueuePaused, refetchInterval: SAFETY_POLL_MS })
}

// The newest `limit` tasks.
export function useQueueTasks(limit: number) {
  return useQuery({
    queryKey: queueKeys.taskList(limit),
    queryFn: () => listQueueTasks(limit),
    refetchInterval: SAFETY_POLL_MS,
  })
}

// The queue as task events reach it: `show` puts a task's new status into the cached lists at once, `refresh`
// asks for everything again.
export function useQueueUpdates() {
  const client = useQueryClient()
  return useMemo(
    () => ({
      show: (event: TaskStatusEvent) =>
        client.setQueriesData<TaskList>({ queryKey: queueKeys.tasks }, (list) => applyTaskEvent(list, event)),
      refresh: () => refreshQueue(client),
    }),
    [client],
  )
}

// While mounted, the queue's queries follow the library's task events: a task's new status shows at once, and
// the counts and the list are read again once a burst of events (a long import's progress) has settled.
export function useQueueEvents() {
  const queue = useQueueUpdates()
  const refresh = useCoalescer<true>(() => true, queue.refresh)
  useLibraryEvents(QUEUE_EVENTS, (event) => {
    if (isStatusEvent(event)) queue.show(event)
    refresh.request(true)
  })
}

// Pauses (true) or resumes (false) the queue.
export function useSetQueuePaused({ onSuccess, onError }: MutationCallbacks<{ paused: boolean }, boolean> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: (pause: boolean) => (pause ? pauseQueue() : resumeQueue()),
    onSuccess: (answer, pause) => {
      client.setQueryData(queueKeys.paused, answer)
      refreshQueue(client)
      onSuccess?.(answer, pause)
    },
    onError,
  })
}

export function useRetryFailedTasks({ onSuccess, onError }: MutationCallbacks<{ retried: number }> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: retryFailedTasks,
    onSuccess: (answer) => {
      refreshQueue(client)
      onSuccess?.(answer, undefined)
    },
    onError,
  })
}

export function useCancelTask(taskId: number, { onError }: MutationCallbacks<unknown> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: () => cancelTask(taskId),
    onSuccess: () => refreshQueue(client),
    onError,
  })
}

export function useClearFinishedTasks({ onSuccess, onError }: MutationCallbacks<{ cleared: number }> = {}) {
  const client = useQueryClient()
  return useMutation({
    mutationFn: clearFinishedTasks,
    onSuccess: (answer) => {
      const finished = new Set<TaskStatus>(['completed', 'failed', 'cancelled'])
      client.setQueriesData<TaskList>({ queryKey: queueKeys.tasks }, (list) => {
        if (!list) return list
        const tasks = list.tasks.filter((task) => !finished.has(task.status))
        return { tasks, total: Math.max(0, list.total - (list.tasks.length - tasks.length)) }
      })
      refreshQueue(client)
      onSuccess?.(answer, undefined)
    },
    onError,
  })
}
