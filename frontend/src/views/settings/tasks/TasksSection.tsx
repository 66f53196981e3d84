// Settings › Tasks: queueing the add-ons' work over the library, and the background queue, live: counts by status,
// the tasks with their progress and tries, and pause, resume, retry, cancel and clearing the finished tasks.
import {
  triesOf,
  useCancelTask,
  useClearFinishedTasks,
  useQueuePaused,
  useQueueStatus,
  useQueueEvents,
  useQueueTasks,
  useRetryFailedTasks,
  useSetQueuePaused,
  type TaskRecord,
  type TaskStatus,
} from '../../../api/queue'
import { useToast } from '../../../components/Toasts'
import { errorMessage } from '../../../errors'
import { formatTimestamp } from '../../../format'
import { progressLine, progressOfTask, useTaskProgress, type Progress } from '../activity'
import { EnrichmentActions } from './EnrichmentActions'
import './TasksSection.css'

const TASKS_SHOWN = 100

const STATUS_ORDER: TaskStatus[] = ['processing', 'pending', 'failed', 'cancelled', 'completed']
const FINISHED: TaskStatus[] = ['completed', 'failed', 'cancelled']
const STATUS_LABELS: Record<TaskStatus, string> = {
  processing: 'Running',
  pending: 'Waiting',
  failed: 'Failed',
  cancelled: 'Cancelled',
  completed: 'Done',
}

const TASK_LABELS: Record<string, string> = {
  scan_directory: 'Scan folder',
  complete_directory_imports: 'Finish imports',
  verify_files: 'Verify files',
  tag: 'Tag image',
  age_detect: 'Detect ages',
  extract_metadata: 'Read metadata',
  upload: 'Upload',
}

export function taskLabel(taskType: string): string {
  const known = TASK_LABELS[taskType]
  if (known) return known
  const words = taskType.replace(/_/g, ' ')
  return words.charAt(0).toUpperCase() + words.slice(1)
}

// Tasks that work on one image: their rows name the image rather than its folder.
const IMAGE_TASKS = new Set(['tag', 'age_detect'])

function taskSubject(task: TaskRecord): string {
  const payload = task.payload ?? {}
  if (IMAGE_TASKS.has(task.task_type)) {
    // Only some of the places that queue this work write the image's path into the task.
    if (typeof payload.image_path === 'string' && payload.image_path !== '') return payload.image_path
    if (typeof payload.image_id === 'number')
      return typeof payload.directory_id === 'number'
        ? `image ${payload.image_id} in folder ${payload.directory_id}`
        : `image ${payload.image_id}`
  }
  for (const key of ['directory_path', 'file_path', 'path'])
    if (typeof payload[key] === 'string') return payload[key] as string
  if (typeof payload.directory_id === 'number') return `folder ${payload.directory_id}`
  if (typeof payload.image_id === 'number') return `image ${payload.image_id}`
  return ''
}

function TaskRow({ task, progress }: { task: TaskRecord; progress: Progress | undefined }) {
  const toast = useToast()
  const cancel = useCancelTask(task.id, { onError: (error) => toast(errorMessage(error), 'error') })
  const open = task.status === 'pending' || task.status === 'processing'
  const when = task.completed_at ?? task.started_at ?? task.created_at
  const tries = triesOf(task)
  return (
    <tr data-testid="task-row" data-task-id={task.id} data-task-type={task.task_type} data-status={task.status}>
      <td>
        <span className={`status status-${task.status}`} data-testid="task-status">
          {STATUS_LABELS[task.status] ?? task.status}
        </span>
      </td>
      <td>
        <div className="task-type">{taskLabel(task.task_type)}</div>
        <div className="task-subject" data-testid="task-subject">
          {taskSubject(task)}
        </div>
        {progress && (
          <div className="task-progress" data-testid="task-progress">
            {progressLine(progress)}
          </div>
        )}
        {task.error_message && (
          <div className="task-error" data-testid="task-error">
            {task.error_message}
          </div>
        )}
      </td>
      <td className="task-when">{when ? formatTimestamp(when) : ''}</td>
      <td className="task-tries" data-testid="task-tries">
        {tries ?? ''}
      </td>
      <td>
        {open && (
          <button className="button-quiet" data-testid="task-cancel" disabled={cancel.isPending} onClick={() => cancel.mutate()}>
            Cancel
          </button>
        )}
      </td>
    </tr>
  )
}

export default function TasksSection() {
  const toast = useToast()
  const progress = useTaskProgress()
  const status = useQueueStatus()
  const paused = useQueuePaused()
  const tasks = useQueueTasks(TASKS_SHOWN)
  useQueueEvents()

  const onError = (error: Error) => toast(errorMessage(error), 'error')
  const togglePause = useSetQueuePaused({ onError })
  const retry = useRetryFailedTasks({
    onSuccess: ({ retried }) => toast(retried === 1 ? '1 task will run again' : `${retried} tasks will run again`, 'success'),
    onError,
  })
  const clearFinished = useClearFinishedTasks({ onError })

  const counts = status.data?.by_status ?? {}
  const isPaused = paused.data?.paused === true
  const finished = FINISHED.reduce((sum, each) => sum + (counts[each] ?? 0), 0)
  const list = tasks.data?.tasks ?? []
  const error = status.error ?? paused.error ?? tasks.error

  return (
    <div className="tasks" data-testid="tasks-section">
      <EnrichmentActions />
      <div className="queue-summary">
        {STATUS_ORDER.map((each) => (
          <div key={each} className="queue-count" data-testid={`queue-count-${each}`}>
            <span className="queue-count-value">{(counts[each] ?? 0).toLocaleString('en-US')}</span>
            <span className="queue-count-label">{STATUS_LABELS[each]}</span>
          </div>
        ))}
      </div>
      <div className="queue-controls">
        {isPaused ? (
          <button className="button button-primary" data-testid="queue-resume" disabled={togglePause.isPending} onClick={() => togglePause.mutate(false)}>
            Resume queue
          </button>
        ) : (
          <button className="button" data-testid="queue-pause" disabled={togglePause.isPending || !paused.isSuccess} onClick={() => togglePause.mutate(true)}>
            Pause queue
          </button>
        )}
        <button className="button" data-testid="queue-retry" disabled={retry.isPending || !counts.failed} onClick={() => retry.mutate()}>
          Retry failed
        </button>
        <button
          className="button"
          data-testid="queue-clear-finished"
          disabled={clearFinished.isPending || finished === 0}
          onClick={() => clearFinished.mutate()}
        >
          Clear finished
        </button>
        {isPaused && (
          <span className="queue-paused" data-testid="queue-paused">
            Paused: waiting tasks start when the queue resumes.
          </span>
        )}
      </div>
      {error && (
        <p className="section-error" role="alert">
          {error.message}
        </p>
      )}
      {tasks.isSuccess && list.length === 0 && <p className="view-purpose">No tasks yet.</p>}
      {list.length > 0 && (
        <table className="task-table" data-testid="task-table">
          <thead>
            <tr>
              <th>Status</th>
              <th>Task</th>
              <th>When</th>
              <th>Tries</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {list.map((task) => (
              <TaskRow key={task.id} task={task} progress={progressOfTask(progress, task)} />
            ))}
          </tbody>
        </table>
      )}
      {tasks.data && tasks.data.total > list.length && (
        <p className="view-purpose">
          Showing {list.length} of {tasks.data.total.toLocaleString('en-US')} tasks.
        </p>
      )}
    </div>
  )
}
