import { fireEvent, screen, waitFor, within } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import type { AddonInfo } from '../../../api/addons'
import type { DirectoryRecord } from '../../../api/directories'
import { diskLine, downloadAction, failureHint, modelBadge, progressPollInterval, type ModelRecord } from '../../../api/models'
import { isProblem, summaryWords, tagFileRequest, type TagFileReport, type TagFileResult } from '../../../api/tagFiles'
import { fakeServer, jsonAnswer } from '../../../testing/fakeServer'
import { renderPage } from '../../../testing/renderPage'

function model(name: string, over: Partial<ModelRecord> = {}): ModelRecord {
  return {
    name,
    display_name: `Model ${name}`,
    description: `What ${name} does`,
    status: 'not_downloaded',
    progress: 0,
    on_disk: false,
    model_dir: `/data/models/tagger/${name}`,
    files: ['model.onnx', 'selected_tags.csv'],
    error: null,
    ...over,
  }
}

const UNPINNED = 'No pinned download for model.onnx in this build'
const COPY_HINT = 'This build downloads no models; copy the files into the folder shown.'

describe('a model row', () => {
  const cases: { record: Partial<ModelRecord>; badge: string; disk: string | null; action: string | null }[] = [
    { record: {}, badge: 'Not downloaded', disk: null, action: 'Download' },
    { record: { status: 'downloading', progress: 37.6 }, badge: 'Downloading 37%', disk: null, action: null },
    { record: { status: 'downloaded', progress: 100, on_disk: true }, badge: 'Downloaded', disk: 'On disk', action: null },
    { record: { status: 'downloaded', progress: 100 }, badge: 'Downloaded', disk: 'Files missing', action: 'Download' },
    { record: { status: 'failed', error: 'SHA-256 mismatch downloading model.onnx' }, badge: 'Failed', disk: null, action: 'Try again' },
  ]

  it.each(cases)('$badge, $disk: $action', ({ record, badge, disk, action }) => {
    const shown = model('vit-v3', record)
    expect(modelBadge(shown)).toBe(badge)
    expect(diskLine(shown)).toBe(disk)
    expect(downloadAction(shown)).toBe(action)
  })

  it('is polled every second while its model downloads, and not otherwise', () => {
    expect(progressPollInterval({ status: 'downloading' })).toBe(1_000)
    for (const status of ['not_downloaded', 'downloaded', 'failed'] as const) expect(progressPollInterval({ status })).toBe(false)
    expect(progressPollInterval(undefined)).toBe(false)
  })

  it('adds the copy hint only to the failure of a build without pinned downloads', () => {
    expect(failureHint(UNPINNED)).toBe(COPY_HINT)
    expect(failureHint('No pinned download for selected_tags.csv in this build')).toBe(COPY_HINT)
    expect(failureHint('Size mismatch downloading model.onnx')).toBeNull()
    expect(failureHint(null)).toBeNull()
  })
})

function wd14(installed: boolean): { addon: AddonInfo; status: string } {
  return {
    addon: {
      id: 'wd14-sidecar',
      name: 'WD14 Text Sidecars',
      description: 'Tag files',
      runtime: 'builtin',
      installation: 'builtin',
      port: null,
      requires_start: false,
      status: installed ? 'installed' : 'not_installed',
      installed,
    },
    status: installed ? 'installed' : 'not_installed',
  }
}

describe('the Models panel', () => {
  it('shows each record, polls a download until it ends, and starts one', async () => {
    let progressAsked = 0
    const listed = [
      model('vit-v3', { status: 'downloaded', progress: 100, on_disk: true }),
      model('eva02-large-v3', { status: 'downloading', progress: 10 }),
      model('swinv2-v3', { status: 'failed', error: UNPINNED }),
      model('age-detector', { model_dir: '/data/models/age-detector', files: ['model.onnx'] }),
    ]
    fakeServer().answer({
      'GET /api/settings/models': () => ({ models: listed }),
      'GET /api/settings/models/eva02-large-v3/progress': () => {
        progressAsked += 1
        if (progressAsked === 1) return model('eva02-large-v3', { status: 'downloading', progress: 37 })
        listed[1] = model('eva02-large-v3', { status: 'downloaded', progress: 100, on_disk: true })
        return listed[1]
      },
      'POST /api/settings/models/download': () => {
        listed[3] = { ...listed[3], status: 'downloading' }
        return { model_name: 'age-detector', status: 'downloading' }
      },
      'GET /api/settings/models/age-detector/progress': () => model('age-detector', { status: 'downloading', progress: 5 }),
      'GET /api/addons/wd14-sidecar': () => wd14(false),
    })
    renderPage('/settings/addon-settings')
    const row = async (name: string) =>
      (await screen.findAllByTestId('model-row')).find((each) => each.dataset.model === name)!
    const vit = await row('vit-v3')
    expect(within(vit).getByTestId('model-badge').textContent).toBe('Downloaded')
    expect(within(vit).getByTestId('model-disk').textContent).toBe('On disk')
    expect(within(vit).getByTestId('model-dir').textContent).toBe('/data/models/tagger/vit-v3')
    expect(within(vit).getByTestId('model-files').textContent).toContain('model.onnx, selected_tags.csv')
    expect(within(vit).queryByTestId('model-download')).toBeNull()

    const failed = await row('swinv2-v3')
    expect(within(failed).getByTestId('model-error').textContent).toBe(UNPINNED + COPY_HINT)
    expect(within(failed).getByTestId('model-download').textContent).toBe('Try again')

    const eva = await row('eva02-large-v3')
    expect(within(eva).queryByTestId('model-download')).toBeNull()
    await waitFor(() => expect(within(eva).getByTestId('model-badge').textContent).toBe('Downloading 37%'))
    expect(within(eva).getByTestId('model-progress').getAttribute('aria-valuenow')).toBe('37')
    await waitFor(() => expect(within(eva).getByTestId('model-badge').textContent).toBe('Downloaded'), { timeout: 3_000 })
    expect(within(eva).queryByTestId('model-progress')).toBeNull()
    const asked = progressAsked
    // Nobody polls a model that is not downloading.
    expect(fakeServer().requestsTo('GET', '/api/settings/models/vit-v3/progress')).toHaveLength(0)
    expect(fakeServer().requestsTo('GET', '/api/settings/models/swinv2-v3/progress')).toHaveLength(0)

    const age = await row('age-detector')
    fireEvent.click(within(age).getByTestId('model-download'))
    await waitFor(() => expect(within(age).getByTestId('model-badge').textContent).toBe('Downloading 5%'))
    expect(fakeServer().requestsTo('POST', '/api/settings/models/download').map((request) => request.body)).toEqual([
      { model_name: 'age-detector' },
    ])
    expect(progressAsked).toBe(asked)
  })
})

function folder(id: number, library_id: string, name: string): DirectoryRecord {
  return {
    id,
    library_id,
    name,
    path: `/media/${library_id}/${name}`,
    path_exists: true,
    enabled: true,
    recursive: true,
    auto_tag: false,
    auto_age_detect: false,
    show_images: true,
    show_videos: true,
    show_music: true,
    family_safe: true,
    lan_visible: true,
    public_access: false,
    image_count: 0,
    tagged_count: 0,
    tagged_pct: null,
    favorited_count: 0,
    favorited_pct: null,
    music_count: 0,
    last_scanned_at: null,
    created_at: null,
    metadata_format: 'none',
    uses_per_directory_db: true,
  }
}

const FOLDERS = [folder(1, 'lib-a', 'photos'), folder(2, 'lib-b', 'art'), folder(3, 'lib-a', 'scans')]

function result(status: string, path: string, error: string | null = null): TagFileResult {
  return {
    sidecar_path: path,
    targets: [{ library_id: 'lib-a', directory_id: 1, image_id: 7, media_path: path.replace(/\.txt$/, '.png') }],
    status,
    tags_parsed: 3,
    tags_added: status === 'imported' ? 3 : 0,
    error,
  }
}

const REPORT: TagFileReport = {
  operation: 'import',
  summary: {
    directories: 1,
    media_candidates: 6,
    sidecars_found: 5,
    sidecars_succeeded: 3,
    sidecars_skipped: 1,
    sidecars_failed: 1,
    tags_parsed: 14,
    tags_added: 12,
    sidecars_written: 0,
    sidecars_removed: 0,
  },
  results: [
    result('failed_read', '/media/lib-a/photos/bad.txt', 'Sidecar is not valid UTF-8'),
    result('conflicting_media_stem', '/media/lib-a/photos/twin.txt', 'Media sharing this sidecar stem have different tag sets'),
    result('imported', '/media/lib-a/photos/a.txt'),
    result('imported', '/media/lib-a/photos/b.txt'),
    result('imported', '/media/lib-a/photos/c.txt'),
  ],
}

function serveTagFiles(installed = true) {
  fakeServer().answer({
    'GET /api/settings/models': () => ({ models: [] }),
    'GET /api/addons/wd14-sidecar': () => wd14(installed),
    'GET /api/directories': () => ({ directories: FOLDERS }),
    'GET /api/libraries': () => ({
      libraries: [
        { uuid: 'lib-a', name: 'Main', is_primary: true, mounted: true },
        { uuid: 'lib-b', name: 'Archive', is_primary: false, mounted: true },
      ],
    }),
    'POST /api/settings/wd14-sidecar/*': (request) => ({ ...REPORT, operation: request.path.split('/').at(-1) }),
  })
}

const sent = (action: string) =>
  fakeServer()
    .requestsTo('POST', `/api/settings/wd14-sidecar/${action}`)
    .map((request) => request.body)

describe('the Tag files panel', () => {
  it('sends overwrite only with an export', () => {
    const one = [{ library_id: 'lib-a', directory_id: 1 }]
    expect(tagFileRequest('import', one, true)).toEqual({ directories: one })
    expect(tagFileRequest('absorb', one, false)).toEqual({ directories: one })
    expect(tagFileRequest('export', one, false)).toEqual({ directories: one, overwrite: false })
  })

  it('says what a report holds in words', () => {
    expect(summaryWords(REPORT)).toBe('3 files imported, 1 skipped, 1 failed; 12 tags added')
    expect(summaryWords({ ...REPORT, operation: 'absorb', summary: { ...REPORT.summary, sidecars_succeeded: 1, tags_added: 1, sidecars_removed: 1 } })).toBe(
      '1 file absorbed, 1 skipped, 1 failed; 1 tag added, 1 file deleted',
    )
    expect(summaryWords({ ...REPORT, operation: 'export', summary: { ...REPORT.summary, sidecars_written: 3 } })).toBe(
      '3 files exported, 1 skipped, 1 failed; 3 files written',
    )
    expect(['imported', 'absorbed', 'exported'].map((status) => isProblem({ status }))).toEqual([false, false, false])
    expect(['skipped_exists', 'imported_not_removed', 'failed_write'].map((status) => isProblem({ status }))).toEqual([true, true, true])
  })

  it('without the add-on points to Settings › Add-ons', async () => {
    serveTagFiles(false)
    const { router } = renderPage('/settings/addon-settings')
    const notice = await screen.findByTestId('tag-files-not-installed')
    expect(notice.textContent).toContain('Install WD14 Text Sidecars to use tag files')
    fireEvent.click(within(notice).getByTestId('tag-files-addons-link'))
    await waitFor(() => expect(router.state.location.pathname).toBe('/settings/addons'))
  })

  it("shows the notice when the program answers that the add-on is missing", async () => {
    serveTagFiles()
    fakeServer().answer({
      'POST /api/settings/wd14-sidecar/*': () =>
        jsonAnswer(503, { detail: 'Install WD14 Text Sidecars before running sidecar operations' }),
    })
    renderPage('/settings/addon-settings?library_id=lib-a&directory_id=3')
    fireEvent.click(await screen.findByTestId('tag-files-import'))
    expect((await screen.findByTestId('tag-files-not-installed')).textContent).toContain('Install WD14 Text Sidecars to use tag files')
  })

  it('opened from a folder has that folder ticked, and imports it alone', async () => {
    serveTagFiles()
    renderPage('/settings/addon-settings?library_id=lib-a&directory_id=3')
    const boxes = await screen.findAllByTestId('tag-files-folder')
    expect(boxes.map((box) => (box as HTMLInputElement).checked)).toEqual([false, true, false])
    // Grouped by library: Main's folders, then Archive's.
    expect(screen.getAllByTestId('tag-files-library').map((group) => group.querySelector('legend')!.textContent)).toEqual([
      'Main',
      'Archive',
    ])
    fireEvent.click(screen.getByTestId('tag-files-overwrite'))
    fireEvent.click(screen.getByTestId('tag-files-import'))
    await screen.findByTestId('tag-file-report')
    expect(sent('import')).toEqual([{ directories: [{ library_id: 'lib-a', directory_id: 3 }] }])
  })

  it('exports a selection with Replace existing files, and absorbs only once confirmed', async () => {
    serveTagFiles()
    renderPage('/settings/addon-settings')
    fireEvent.click(await screen.findByTestId('tag-files-select-all'))
    fireEvent.click(screen.getByTestId('tag-files-overwrite'))
    fireEvent.click(screen.getByTestId('tag-files-export'))
    await screen.findByTestId('tag-file-report')
    expect(sent('export')).toEqual([
      {
        directories: [
          { library_id: 'lib-a', directory_id: 1 },
          { library_id: 'lib-a', directory_id: 3 },
          { library_id: 'lib-b', directory_id: 2 },
        ],
        overwrite: true,
      },
    ])

    fireEvent.click(screen.getAllByTestId('tag-files-folder')[0])
    fireEvent.click(screen.getByTestId('tag-files-absorb'))
    const dialog = await screen.findByTestId('tag-files-absorb-dialog')
    expect(dialog.textContent).toContain('Deletes each .txt file once its tags are in the library; a file changed meanwhile is kept.')
    fireEvent.click(within(dialog).getByTestId('dialog-cancel'))
    expect(sent('absorb')).toEqual([])
    fireEvent.click(screen.getByTestId('tag-files-absorb'))
    fireEvent.click(within(await screen.findByTestId('tag-files-absorb-dialog')).getByTestId('dialog-confirm'))
    await waitFor(() => expect(sent('absorb')).toHaveLength(1))
    expect(sent('absorb')[0]).toEqual({
      directories: [
        { library_id: 'lib-a', directory_id: 3 },
        { library_id: 'lib-b', directory_id: 2 },
      ],
    })
  })

  it('Select all takes at most 100 folders', async () => {
    serveTagFiles()
    const many = Array.from({ length: 101 }, (_, index) => folder(index + 1, 'lib-a', `f${index + 1}`))
    fakeServer().answer({ 'GET /api/directories': () => ({ directories: many }) })
    renderPage('/settings/addon-settings')
    fireEvent.click(await screen.findByTestId('tag-files-select-all'))
    const boxes = screen.getAllByTestId('tag-files-folder') as HTMLInputElement[]
    expect(boxes.filter((box) => box.checked)).toHaveLength(100)
    expect(boxes[100].checked).toBe(false)
    expect(boxes[100].disabled).toBe(true)
    fireEvent.click(screen.getByTestId('tag-files-import'))
    await screen.findByTestId('tag-file-report')
    expect((sent('import')[0] as { directories: unknown[] }).directories).toHaveLength(100)
  })

  it("lists the report's files in the program's order, and can keep only the problems", async () => {
    serveTagFiles()
    renderPage('/settings/addon-settings?library_id=lib-a&directory_id=1')
    fireEvent.click(await screen.findByTestId('tag-files-import'))
    const report = await screen.findByTestId('tag-file-report')
    expect(within(report).getByTestId('tag-file-summary').textContent).toBe('3 files imported, 1 skipped, 1 failed; 12 tags added')
    const rows = () => within(report).getAllByTestId('tag-file-result')
    expect(rows().map((row) => within(row).getByTestId('tag-file-path').textContent)).toEqual(REPORT.results.map((each) => each.sidecar_path))
    const first = rows()[0]
    expect(within(first).getByTestId('tag-file-status').textContent).toBe('Failed: could not read')
    expect(within(first).getByTestId('tag-file-pictures').textContent).toBe('/media/lib-a/photos/bad.png')
    expect(within(first).getByTestId('tag-file-error').textContent).toBe('Sidecar is not valid UTF-8')
    expect(within(rows()[2]).getByTestId('tag-file-status').textContent).toBe('Imported')

    fireEvent.click(within(report).getByTestId('tag-file-only-problems'))
    expect(rows().map((row) => row.dataset.status)).toEqual(['failed_read', 'conflicting_media_stem'])
    fireEvent.click(within(report).getByTestId('tag-file-only-problems'))
    expect(rows()).toHaveLength(5)
  })
})

describe("a folder's row in Settings › Directories", () => {
  it('opens the Tag files panel with that folder ticked', async () => {
    serveTagFiles()
    const { router } = renderPage('/settings/directories')
    const rows = await screen.findAllByTestId('directory-row')
    fireEvent.click(within(rows[2]).getByTestId('directory-tag-files'))
    await waitFor(() => expect(router.state.location.pathname).toBe('/settings/addon-settings'))
    const boxes = (await screen.findAllByTestId('tag-files-folder')) as HTMLInputElement[]
    expect(boxes.filter((box) => box.checked).map((box) => box.dataset.path)).toEqual([FOLDERS[2].path])
  })
})
