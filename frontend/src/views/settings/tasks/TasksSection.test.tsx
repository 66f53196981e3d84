import { act, fireEvent, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import type { TaskRecord } from '../../../api/queue'
import { FakeEventSource, fakeServer, jsonAnswer } from '../../../testing/fakeServer'
import { renderPage } from '../../../testing/renderPage'
import { AGE_DETECTION_QUESTION } from './EnrichmentActions'
import { taskLabel } from './TasksSection'

function task(id: number, status: TaskRecord['status'], task_type = 'scan_directory', attempts?: number): TaskRecord {
  return {
    id,
    task_type,
    status,
    payload: { directory_id: 1, directory_path: '/srv/photos', library_id: 'lib' },
    priority: 300,
    attempts: attempts ?? (status === 'failed' ? 3 : 0),
    error_message: status === 'failed' ? 'Directory path does not exist on disk: /srv/photos' : null,
    next_attempt_at: null,
    created_at: '2026-01-01 10:00:00',
    started_at: null,
    completed_at: null,
  }
}

function serveQueue(tasks: TaskRecord[]) {
  let paused = false
  const count = (status: string) => tasks.filter((each) => each.status === status).length
  const statuses = ['pending', 'processing', 'failed', 'cancelled', 'completed'] as const
  fakeServer().answer({
    'GET /api/library/queue': () => ({
      by_status: Object.fromEntries(statuses.map((status) => [status, count(status)]).filter(([, n]) => n)),
      pending_by_type: {},
      recent_failures: [],
    }),
    'DELETE /api/library/queue/completed': ({ query }) => {
      const before = tasks.length
      if (query.get('older_than_hours') === '0')
        tasks.splice(0, tasks.length, ...tasks.filter((each) => ['pending', 'processing'].includes(each.status)))
      return { cleared: before - tasks.length }
    },
    'GET /api/library/queue/tasks': () => ({ tasks, total: tasks.length }),
    'GET /api/library/queue/paused': () => ({ paused }),
    'POST /api/library/queue/pause': () => ((paused = true), { paused }),
    'POST /api/library/queue/resume': () => ((paused = false), { paused }),
    'POST /api/library/queue/retry-failed': () => ({ retried: count('failed') }),
    'POST /api/library/queue/tasks/*': ({ path }) => {
      const found = tasks.find((each) => each.id === Number(path.split('/')[5]))!
      if (found.status !== 'pending') return jsonAnswer(400, { detail: `Task ${found.id} is already ${found.status}` })
      found.status = 'cancelled'
      return { cancelled: true, previous_status: 'pending', task_id: found.id }
    },
  })
}

const row = (id: number) => document.querySelector<HTMLElement>(`[data-testid="task-row"][data-task-id="${id}"]`)!

describe('Settings › Tasks', () => {
  it('shows the queue and pauses and resumes it on the server', async () => {
    serveQueue([task(1, 'processing'), task(2, 'pending'), task(3, 'failed')])
    renderPage('/settings/tasks')
    await screen.findByTestId('task-table', {}, { timeout: 15_000 })
    await waitFor(() => expect(screen.getByTestId('queue-count-pending').textContent).toContain('1'))
    expect(row(3).textContent).toContain('Directory path does not exist on disk: /srv/photos')
    expect(within(row(1)).getByTestId('task-status').textContent).toBe('Running')

    fireEvent.click(await screen.findByTestId('queue-pause'))
    await screen.findByTestId('queue-resume')
    expect(screen.getByTestId('queue-paused')).toBeTruthy()
    expect(fakeServer().requestsTo('POST', '/api/library/queue/pause')).toHaveLength(1)
    fireEvent.click(screen.getByTestId('queue-resume'))
    await screen.findByTestId('queue-pause')
    expect(fakeServer().requestsTo('POST', '/api/library/queue/resume')).toHaveLength(1)
  })

  it('cancels a waiting task, retries the failed ones and reports a refusal', async () => {
    const tasks = [task(1, 'processing'), task(2, 'pending'), task(3, 'failed')]
    serveQueue(tasks)
    renderPage('/settings/tasks')
    await screen.findByTestId('task-table', {}, { timeout: 15_000 })
    fireEvent.click(within(row(2)).getByTestId('task-cancel'))
    await waitFor(() => expect(row(2).dataset.status).toBe('cancelled'))

    fireEvent.click(within(row(1)).getByTestId('task-cancel'))
    expect((await screen.findByTestId('toast')).textContent).toBe('Task 1 is already processing')

    await waitFor(() => expect(screen.getByTestId('queue-retry')).not.toHaveProperty('disabled', true))
    fireEvent.click(screen.getByTestId('queue-retry'))
    await waitFor(() => expect(screen.getAllByTestId('toast').map((toast) => toast.textContent)).toContain('1 task will run again'))
  })

  it('follows the task events live', async () => {
    const tasks = [task(5, 'pending')]
    serveQueue(tasks)
    renderPage('/settings/tasks')
    await screen.findByTestId('task-table', {}, { timeout: 15_000 })

    act(() => FakeEventSource.emit('task_started', { task_id: 5, task_type: 'scan_directory', directory_id: 1, library_id: 'lib' }))
    // The server still lists the task as pending: the new status can only come from the event.
    await waitFor(() => expect(row(5).dataset.status).toBe('processing'))

    tasks.push(task(6, 'pending', 'complete_directory_imports'))
    act(() =>
      FakeEventSource.emit('task_completed', {
        task_id: 5,
        task_type: 'scan_directory',
        status: 'completed',
        directory_id: 1,
        library_id: 'lib',
      }),
    )
    expect(row(5).dataset.status).toBe('completed')
    await waitFor(() => expect(row(6)).toBeTruthy())

    tasks[1].status = 'processing'
    act(() =>
      FakeEventSource.emit('task_progress', {
        task_type: 'complete_directory_imports',
        directory_id: 1,
        library_id: 'lib',
        phase: 'thumbnails',
        processed: 12,
        total: 63,
      }),
    )
    expect(within(row(6)).getByTestId('task-progress').textContent).toBe('Making thumbnails 12 / 63')
  })

  it('reads the list again when tasks are queued, without waiting for a poll', async () => {
    // The queries' polls run on intervals that never fire here: only the event can bring the new tasks.
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    try {
      const tasks = [task(1, 'pending')]
      serveQueue(tasks)
      renderPage('/settings/tasks')
      await screen.findByTestId('task-table', {}, { timeout: 15_000 })
      await waitFor(() => expect(screen.getByTestId('queue-count-pending').textContent).toContain('1'))

      tasks.push(task(2, 'pending', 'tag'), task(3, 'pending', 'tag'))
      act(() => FakeEventSource.emit('task_queued', { count: 2, task_types: ['tag'] }))
      await waitFor(() => expect(row(3)).toBeTruthy(), { timeout: 15_000 })
      expect(row(2)).toBeTruthy()
      await waitFor(() => expect(screen.getByTestId('queue-count-pending').textContent).toContain('3'))
    } finally {
      vi.useRealTimers()
    }
  })

  it('shows how many tries a task took only where it ran, and clears the finished tasks in one click', async () => {
    const tasks = [
      task(1, 'processing', 'scan_directory', 1),
      task(2, 'pending'),
      task(3, 'pending', 'tag', 2),
      task(4, 'completed'),
      task(5, 'completed', 'tag', 1),
      task(6, 'failed'),
      task(7, 'cancelled'),
    ]
    serveQueue(tasks)
    renderPage('/settings/tasks')
    await screen.findByTestId('task-table', {}, { timeout: 5_000 })
    const tries = () =>
      screen.getAllByTestId('task-row').map((each) => [each.dataset.taskId, within(each).getByTestId('task-tries').textContent])
    expect(Object.fromEntries(tries())).toEqual({ '1': '2', '2': '', '3': '2', '4': '1', '5': '2', '6': '3', '7': '' })

    const clear = screen.getByTestId('queue-clear-finished')
    await waitFor(() => expect(clear).toHaveProperty('disabled', false))
    fireEvent.click(clear)
    const shown = () => screen.getAllByTestId('task-row').map((each) => each.dataset.taskId)
    await waitFor(() => expect(shown()).toEqual(['1', '2', '3']))
    expect(fakeServer().requestsTo('DELETE', '/api/library/queue/completed')).toHaveLength(1)
    await waitFor(() => expect(screen.getByTestId('queue-clear-finished')).toHaveProperty('disabled', true))
  })

  it.each([
    ['scan_directory', 'Scan folder'],
    ['complete_directory_imports', 'Finish imports'],
    ['future_kind_of_work', 'Future kind of work'],
  ])('names %s "%s"', (type, label) => {
    expect(taskLabel(type)).toBe(label)
  })
})

type AddonState = 'running' | 'stopped' | 'not_installed' | { error: string } | 'unknown'

// The two add-ons in the given states; 'unknown' is an add-on the program does not list.
function serveAddons(tagger: AddonState, detector: AddonState) {
  const answer = (id: string, status: AddonState) => () =>
    status === 'unknown'
      ? jsonAnswer(404, { detail: `Addon '${id}' not found` })
      : { addon: { id, name: id, status, installed: status !== 'not_installed' }, status }
  fakeServer().answer({
    'GET /api/addons/auto-tagger': answer('auto-tagger', tagger),
    'GET /api/addons/age-detector': answer('age-detector', detector),
  })
}

const toastTexts = () => screen.queryAllByTestId('toast').map((each) => each.textContent)

describe('Settings › Tasks: queueing the add-ons’ work', () => {
  const TAG = { button: 'queue-tag-untagged', path: '/api/library/tag-untagged', addon: 'auto-tagger' }
  const AGES = { button: 'queue-detect-ages', path: '/api/library/detect-ages', addon: 'age-detector' }

  it.each([
    [TAG, 12, 'Queued 12 images for tagging'],
    [TAG, 1, 'Queued 1 image for tagging'],
    [TAG, 0, 'Nothing to tag: every image has tags'],
    [AGES, 6, 'Queued 6 images for age detection'],
    [AGES, 0, 'Nothing to check: every image is already queued for age detection'],
  ])('%j answering %i queued shows "%s"', async ({ button, path }, queued, text) => {
    serveQueue([])
    serveAddons('running', 'running')
    fakeServer().answer({ [`POST ${path}`]: () => ({ queued }) })
    renderPage('/settings/tasks')
    const control = await screen.findByTestId(button, {}, { timeout: 15_000 })
    await waitFor(() => expect(control).toHaveProperty('disabled', false))
    fireEvent.click(control)
    if (button === AGES.button) {
      const dialog = await screen.findByRole('dialog')
      expect(dialog.textContent).toContain(AGE_DETECTION_QUESTION)
      expect(fakeServer().requestsTo('POST', path)).toHaveLength(0)
      fireEvent.click(within(dialog).getByTestId('dialog-confirm'))
    }
    await waitFor(() => expect(toastTexts()).toContain(text))
    const sent = fakeServer().requestsTo('POST', path)
    expect(sent).toHaveLength(1)
    // Both act on the primary library as a whole.
    expect([...sent[0].query.keys()]).toEqual([])
    expect(screen.queryByRole('dialog')).toBeNull()
  })

  it('sends nothing when the age detection question is cancelled', async () => {
    serveQueue([])
    serveAddons('running', 'running')
    renderPage('/settings/tasks')
    const control = await screen.findByTestId(AGES.button, {}, { timeout: 15_000 })
    await waitFor(() => expect(control).toHaveProperty('disabled', false))
    fireEvent.click(control)
    fireEvent.click(within(await screen.findByRole('dialog')).getByTestId('dialog-cancel'))
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull())
    expect(fakeServer().requestsTo('POST', AGES.path)).toHaveLength(0)
  })

  it('shows the refusal of a bulk request', async () => {
    serveQueue([])
    serveAddons('running', 'running')
    fakeServer().answer({ [`POST ${TAG.path}`]: () => jsonAnswer(500, { detail: 'Database error: disk I/O error' }) })
    renderPage('/settings/tasks')
    const control = await screen.findByTestId(TAG.button, {}, { timeout: 15_000 })
    await waitFor(() => expect(control).toHaveProperty('disabled', false))
    fireEvent.click(control)
    await waitFor(() => expect(toastTexts()).toContain('Database error: disk I/O error'))
  })

  const HINTS = {
    [TAG.button]: 'Start the Auto Tagger in Settings › Add-ons to tag images',
    [AGES.button]: 'Start the Age Detector in Settings › Add-ons to detect faces and ages',
  }

  it.each<[AddonState, AddonState]>([
    ['running', 'stopped'],
    ['stopped', 'running'],
    ['not_installed', { error: 'Sidecar exited with status 1' }],
    ['unknown', 'running'],
  ])('with the tagger %j and the detector %j, offers only the work of a running add-on', async (tagger, detector) => {
    serveQueue([])
    serveAddons(tagger, detector)
    renderPage('/settings/tasks')
    for (const [{ button, addon }, state] of [
      [TAG, tagger],
      [AGES, detector],
    ] as const) {
      const control = await screen.findByRole('button', { name: button === TAG.button ? 'Tag untagged images' : 'Detect ages' }, { timeout: 15_000 })
      await waitFor(() => expect(fakeServer().requestsTo('GET', `/api/addons/${addon}`).length).toBeGreaterThan(0))
      if (state === 'running') {
        await waitFor(() => expect(control).toHaveProperty('disabled', false))
        expect(screen.queryByTestId(`${button}-hint`)).toBeNull()
      } else {
        const hint = await screen.findByTestId(`${button}-hint`)
        expect(hint.textContent).toBe(HINTS[button])
        expect(within(hint).getByRole('link', { name: 'Settings › Add-ons' }).getAttribute('href')).toBe('/settings/addons')
        expect(control).toHaveProperty('disabled', true)
      }
    }
  })

  it('enables a button once its add-on has been started', async () => {
    serveQueue([])
    serveAddons('stopped', 'stopped')
    const { client } = renderPage('/settings/tasks')
    const control = await screen.findByTestId(TAG.button, {}, { timeout: 15_000 })
    await screen.findByTestId(`${TAG.button}-hint`)
    serveAddons('running', 'stopped')
    // What an add-on action does to the add-on queries when it ends.
    await act(() => client.invalidateQueries({ queryKey: ['addons'] }))
    await waitFor(() => expect(control).toHaveProperty('disabled', false))
    expect(screen.queryByTestId(`${TAG.button}-hint`)).toBeNull()
  })
})

describe('Settings › Tasks: rows of work on one image', () => {
  function imageTask(id: number, task_type: string, payload: Record<string, unknown>, status: TaskRecord['status'] = 'pending'): TaskRecord {
    return { ...task(id, status, task_type), payload, error_message: null }
  }

  it.each([
    ['tag', { directory_id: 3, image_id: 7 }, 'Tag image', 'image 7 in folder 3'],
    ['tag', { directory_id: 3, image_id: 7, image_path: '/srv/photos/cat.png', directory_path: '/srv/photos' }, 'Tag image', '/srv/photos/cat.png'],
    ['age_detect', { directory_id: 3, image_id: 8, library_id: 'lib' }, 'Detect ages', 'image 8 in folder 3'],
    ['age_detect', { image_id: 9, image_path: '/srv/photos/dog.jpg' }, 'Detect ages', '/srv/photos/dog.jpg'],
    ['age_detect', { image_id: 9 }, 'Detect ages', 'image 9'],
  ])('names the image of a %s task with %j', async (type, payload, label, subject) => {
    serveQueue([imageTask(1, type, payload)])
    renderPage('/settings/tasks')
    await screen.findByTestId('task-table', {}, { timeout: 15_000 })
    expect(row(1).textContent).toContain(label)
    expect(within(row(1)).getByTestId('task-subject').textContent).toBe(subject)
  })

  it('shows the stored error of a failed tag task', async () => {
    const failed = imageTask(2, 'tag', { directory_id: 3, image_id: 7 }, 'failed')
    failed.error_message = 'Internal error: Auto Tagger is not running for directory 3, image 7 (status: Stopped)'
    serveQueue([failed])
    renderPage('/settings/tasks')
    await screen.findByTestId('task-table', {}, { timeout: 15_000 })
    expect(within(row(2)).getByTestId('task-status').textContent).toBe('Failed')
    expect(within(row(2)).getByTestId('task-error').textContent).toBe(failed.error_message)
  })
})
