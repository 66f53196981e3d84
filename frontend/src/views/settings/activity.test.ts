import { describe, expect, it } from 'vitest'
import type { TaskRecord } from '../../api/queue'
import { programEvent } from '../../testing/events'
import { applyProgressEvent, phaseLabel, progressLine, progressOfDirectory, progressOfTask, type ProgressMap } from './activity'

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

describe('progress from the event stream', () => {
  const progress = programEvent('task_progress', {
    task_type: 'complete_directory_imports',
    directory_id: 4,
    library_id: 'lib',
    phase: 'thumbnails',
    processed: 20,
    total: 63,
  })

  it('is kept per task and directory until the task ends', () => {
    let map: ProgressMap = new Map()
    map = applyProgressEvent(map, progress)
    const expected = { taskType: 'complete_directory_imports', processed: 20, total: 63, phase: 'thumbnails' }
    expect(progressOfDirectory(map, { id: 4, library_id: 'lib' })).toEqual(expected)
    expect(progressOfTask(map, task(9, 'processing', 'complete_directory_imports'))).toEqual(expected)
    expect(progressOfTask(map, task(9, 'processing', 'scan_directory'))).toBeUndefined()
    expect(progressOfDirectory(map, { id: 5, library_id: 'lib' })).toBeUndefined()

    const ended = applyProgressEvent(
      map,
      programEvent('task_completed', {
        task_type: 'complete_directory_imports',
        directory_id: 4,
        library_id: 'lib',
        task_id: 9,
        status: 'completed',
      }),
    )
    expect(ended.size).toBe(0)
  })

  it('leaves the map as it is when a task without progress ends', () => {
    const map: ProgressMap = new Map()
    const end = { task_type: 'x', directory_id: 1, library_id: null, task_id: 3, status: 'failed' }
    expect(applyProgressEvent(map, programEvent('task_updated', end))).toBe(map)
  })
})

describe('the phase of a running task in words', () => {
  it.each([
    ['thumbnails', 'Making thumbnails'],
    ['hashing', 'Hashing'],
    ['reading_metadata', 'Reading metadata'],
  ])('names the phase %s "%s"', (phase, label) => {
    expect(phaseLabel(phase)).toBe(label)
  })

  it.each([
    [{ phase: 'thumbnails', processed: 5, total: 7 }, 'Making thumbnails 5 / 7'],
    [{ phase: 'hashing', processed: 20, total: 63 }, 'Hashing 20 / 63'],
    [{ phase: 'hashing', processed: 1200, total: 25000 }, 'Hashing 1,200 / 25,000'],
    [{ phase: null, processed: 3, total: 9 }, '3 / 9'],
    [{ phase: '', processed: 0, total: 4 }, '0 / 4'],
  ])('shows %j as "%s"', (progress, line) => {
    expect(progressLine(progress)).toBe(line)
  })
})
