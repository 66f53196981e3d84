import { fireEvent, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { ITEM_RECORD_REFRESH_TIMING, type ImageRecord } from '../../api/images'
import { useExtractionRefresh } from '../../api/metadata'
import { fakeServer, FakeEventSource } from '../../testing/fakeServer'
import { imagePaths, imageRecord } from '../../testing/images'
import { renderInApp } from '../../testing/renderInApp'
import { facesLine } from './InfoPanel'
import { MediaLightbox } from './MediaLightbox'

function record(id: number, generation: Partial<ImageRecord> = {}): ImageRecord {
  return imageRecord(id, {
    filename: `image${id}.png`,
    original_filename: null,
    file_hash: `h${id}`,
    file_size: null,
    width: null,
    height: null,
    ...imagePaths(id, `directory_id=1&library_id=lib-1&file_hash=h${id}`),
    ...generation,
  })
}

const A1111 = {
  prompt: 'a cat, masterpiece',
  negative_prompt: 'blurry',
  model_name: 'dreamshaper',
  sampler: 'Euler a',
  seed: '1234',
  steps: 20,
  cfg_scale: 7,
}

function serve(items: ImageRecord[], format = 'auto') {
  const detailOf = (item: ImageRecord) => {
    const { sampler: _sampler, steps: _steps, cfg_scale: _cfg, ...rest } = item
    return { ...rest, files: [{ path: item.file_path, status: 'present' }], view_count: 0, is_favorite: false }
  }
  const answers: Record<string, () => unknown> = {
    'GET /api/directories': () => ({
      directories: [{ id: 1, library_id: 'lib-1', name: 'pictures', path: '/pictures', metadata_format: format }],
    }),
  }
  for (const item of items) answers[`GET /api/images/${item.id}`] = () => detailOf(item)
  fakeServer().answer(answers)
}

// The gallery that holds the lightbox follows finished extractions.
function Followed(props: Parameters<typeof MediaLightbox>[0]) {
  useExtractionRefresh()
  return <MediaLightbox {...props} />
}

function show(items: ImageRecord[], index = 0) {
  const view = (at: number) => (
    <Followed item={items[at]} index={at} total={items.length} onNavigate={() => {}} onClose={() => {}} />
  )
  const rendered = renderInApp(view(index))
  return { step: (at: number) => rendered.rerender(view(at)) }
}

const shownValues = () =>
  [...screen.getByTestId('info-panel').querySelectorAll('.info-value')].map((entry) => [
    entry.querySelector('dt')?.firstChild?.textContent,
    entry.querySelector('dd')?.textContent,
  ])

describe('the info panel', () => {
  it('shows the seven values in order, opened by the i key, and stays open while stepping', async () => {
    const items = [record(1, A1111), record(2, { prompt: 'a fox', seed: '9', steps: 30 })]
    serve(items)
    const { step } = show(items)
    expect(screen.queryByTestId('info-panel')).toBeNull()
    fireEvent.keyDown(window, { key: 'i' })
    await waitFor(() => expect(screen.getByTestId('info-files').textContent).toContain('/pictures/image1.png'))
    expect(shownValues()).toEqual([
      ['Prompt', 'a cat, masterpiece'],
      ['Negative prompt', 'blurry'],
      ['Model', 'dreamshaper'],
      ['Sampler', 'Euler a'],
      ['Seed', '1234'],
      ['Steps', '20'],
      ['CFG scale', '7.0'],
    ])
    step(1)
    await waitFor(() => expect(screen.getByTestId('info-files').textContent).toContain('/pictures/image2.png'))
    expect(shownValues()).toEqual([
      ['Prompt', 'a fox'],
      ['Seed', '9'],
      ['Steps', '30'],
    ])
    fireEvent.click(screen.getByTestId('lightbox-info'))
    expect(screen.queryByTestId('info-panel')).toBeNull()
  })

  it('copies one value or all of them in the A1111 layout', async () => {
    const writeText = vi.fn(() => Promise.resolve())
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText } })
    const items = [record(1, A1111)]
    serve(items)
    show(items)
    fireEvent.click(screen.getByTestId('lightbox-info'))
    fireEvent.click(await screen.findByTestId('info-copy-prompt'))
    await screen.findByText('Copied')
    fireEvent.click(screen.getByTestId('info-copy-all'))
    await waitFor(() => expect(writeText).toHaveBeenCalledTimes(2))
    expect(writeText.mock.calls).toEqual([
      ['a cat, masterpiece'],
      ['a cat, masterpiece\nNegative prompt: blurry\nSteps: 20, Sampler: Euler a, CFG scale: 7.0, Seed: 1234, Model: dreamshaper'],
    ])
  })

  it.each([
    ['auto', false],
    ['none', true],
  ])('says there is no data (folder format %s)', async (format, off) => {
    const items = [record(1)]
    serve(items, format)
    show(items)
    fireEvent.keyDown(window, { key: 'i' })
    const empty = await screen.findByTestId('info-no-generation')
    expect(empty.textContent).toContain('No generation data')
    if (off) await waitFor(() => expect(within(empty).getByTestId('info-reading-off')).toBeTruthy())
    else {
      await waitFor(() => expect(fakeServer().requestsTo('GET', '/api/directories')).toHaveLength(1))
      expect(within(empty).queryByTestId('info-reading-off')).toBeNull()
    }
  })

  it('reads the item again once per burst of finished extractions of its folder', async () => {
    const items = [record(1)]
    serve(items)
    show(items)
    fireEvent.keyDown(window, { key: 'i' })
    await screen.findByTestId('info-no-generation')
    expect(fakeServer().requestsTo('GET', '/api/images/1')).toHaveLength(1)
    fakeServer().answer({
      'GET /api/images/1': () => ({ ...record(1, { prompt: 'extracted' }), files: [], view_count: 0 }),
    })
    for (let task = 0; task < 500; task++) {
      FakeEventSource.emit('task_completed', {
        directory_id: 1,
        library_id: 'lib-1',
        status: 'completed',
        task_id: task,
        task_type: 'extract_metadata',
      })
      // Another folder's and another kind of task change nothing here.
      FakeEventSource.emit('task_completed', {
        directory_id: 2,
        library_id: 'lib-1',
        status: 'completed',
        task_id: task,
        task_type: 'extract_metadata',
      })
    }
    await waitFor(() => expect(screen.getByTestId('info-value-prompt').textContent).toContain('extracted'), { timeout: 3000 })
    expect(fakeServer().requestsTo('GET', '/api/images/1')).toHaveLength(2)
  })
})

describe('faces and ages', () => {
  it.each([
    [{ num_faces: 2, min_age: 25, max_age: 31 }, '2 faces, ages 25 to 31'],
    [{ num_faces: 1, min_age: 40, max_age: 40 }, '1 face, age 40'],
    [{ num_faces: 3, min_age: 19, max_age: null }, '3 faces, age 19'],
    [{ num_faces: 1, min_age: null, max_age: null }, '1 face'],
    [{ num_faces: 0, min_age: null, max_age: null }, 'No faces'],
    [{ num_faces: null, min_age: null, max_age: null }, null],
    [{}, null],
  ])('says %j as %j', (found, line) => {
    expect(facesLine(found)).toBe(line)
  })

  const tagDone = (directory_id: number, library_id: string | null, task_type = 'tag') =>
    FakeEventSource.emit('task_completed', { directory_id, library_id, status: 'completed', task_id: 9, task_type })

  it('shows the found faces, and the tags and faces as the add-ons’ work on the open item ends', async () => {
    const items = [record(1)]
    serve(items)
    show(items)
    fireEvent.keyDown(window, { key: 'i' })
    await screen.findByTestId('info-files')
    expect(screen.queryByTestId('info-faces')).toBeNull()
    expect(screen.queryByTestId('lightbox-tags')).toBeNull()
    const reads = () => fakeServer().requestsTo('GET', '/api/images/1').length
    expect(reads()).toBe(1)

    fakeServer().answer({
      'GET /api/images/1': () => ({
        ...record(1),
        files: [],
        view_count: 0,
        tags: [{ name: 'long_hair', category: 'character' }],
        num_faces: 2,
        min_age: 25,
        max_age: 31,
      }),
    })
    // Work in another folder, in the same folder of another library, or of another kind reads nothing again.
    tagDone(2, 'lib-1')
    tagDone(1, 'lib-2')
    tagDone(1, 'lib-1', 'scan_directory')
    FakeEventSource.emit('image_updated', { directory_id: 1, image_id: 2, library_id: 'lib-1', thumbnail_ready: true })
    await new Promise((resolve) => setTimeout(resolve, ITEM_RECORD_REFRESH_TIMING.maxWaitMs + 200))
    expect(reads()).toBe(1)
    // A task queued without a library ran in the primary one, which the event does not name: it may be this item's.
    for (let each = 0; each < 50; each++) tagDone(1, null)
    await waitFor(() => expect(screen.getByTestId('info-faces').textContent).toBe('2 faces, ages 25 to 31'), { timeout: 3000 })
    expect(screen.getAllByTestId('tag-chip').map((chip) => chip.textContent)).toEqual(['long_hair'])
    expect(reads()).toBe(2)

    FakeEventSource.emit('image_updated', { directory_id: 1, image_id: 1, library_id: 'lib-1', thumbnail_ready: true })
    await waitFor(() => expect(reads()).toBe(3), { timeout: 3000 })
  })
})
