import { describe, expect, it } from 'vitest'
import { programEvent } from '../testing/events'
import { applyTaskEvent, type TaskList, type TaskRecord } from './queue'

const about = { task_type: 'scan_directory', directory_id: 4, library_id: 'lib' }
const started = (task_id: number) => programEvent('task_started', { ...about, task_id })
const completed = (task_id: number, status: string) => programEvent('task_completed', { ...about, task_id, status })
const updated = (task_id: number, status: string) => programEvent('task_updated', { ...about, task_id, status })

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
    [started(2), ['pending', 'processing', 'failed']],
    [completed(1, 'completed'), ['completed', 'pending', 'failed']],
    [updated(3, 'pending'), ['pending', 'pending', 'pending']],
    [updated(2, 'cancelled'), ['pending', 'cancelled', 'failed']],
  ])('%j sets the status at once', (event, expected) => {
    expect(statuses(applyTaskEvent(list, event))).toEqual(expected)
  })

  it.each([
    started(99),
    updated(1, 'exploded'),
    updated(1, 'pending'),
  ])('leaves the list as it is for %j', (event) => {
    expect(applyTaskEvent(list, event)).toBe(list)
  })

  it('has nothing to change before the list arrived', () => {
    expect(applyTaskEvent(undefined, started(1))).toBeUndefined()
  })
})
