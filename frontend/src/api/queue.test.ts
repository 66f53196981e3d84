import { describe, expect, it } from 'vitest'
import { applyTaskEvent, type TaskList, type TaskRecord } from './queue'

const message = (type: string, data: unknown) => ({ type, data })

function task(id: number, status: TaskRecord['status'], task_type = 'scan_directory', directory_id = 4): TaskRecord {
  return {
    id,
    task_type,
    status,
    payload: { directory_id, library_id: 'lib', directory_path: '/pictures' },
    priority: 300,
    attempts: 0,
    error_message: null,
    next_attempt_at: null,
    created_at: null,
    started_at: null,
    completed_at: null,
  }
}

describe('task events in the queue view', () => {
  const list: TaskList = { tasks: [task(1, 'pending'), task(2, 'pending'), task(3, 'failed')], total: 3 }
  const statuses = (next: TaskList | undefined) => next?.tasks.map((each) => each.status)

  it.each([
    [message('task_started', { task_id: 2, task_type: 'scan_directory' }), ['pending', 'processing', 'failed']],
    [message('task_completed', { task_id: 1, status: 'completed' }), ['completed', 'pending', 'failed']],
    [message('task_updated', { task_id: 3, status: 'pending' }), ['pending', 'pending', 'pending']],
    [message('task_updated', { task_id: 2, status: 'cancelled' }), ['pending', 'cancelled', 'failed']],
  ])('%j sets the status at once', (event, expected) => {
    expect(statuses(applyTaskEvent(list, event))).toEqual(expected)
  })

  it.each([
    message('task_started', { task_id: 99 }),
    message('task_updated', { task_id: 1, status: 'exploded' }),
    message('task_updated', { task_id: 1, status: 'pending' }),
    message('task_progress', { processed: 1, total: 2 }),
    message('image_added', { image_id: 1 }),
  ])('leaves the list as it is for %j', (event) => {
    expect(applyTaskEvent(list, event)).toBe(list)
  })

  it('has nothing to change before the list arrived', () => {
    expect(applyTaskEvent(undefined, message('task_started', { task_id: 1 }))).toBeUndefined()
  })
})
