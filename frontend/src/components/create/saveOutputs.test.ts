import { describe, expect, it, vi } from 'vitest'
import { ApiError } from '../../api/client'
import { BROWSER_TARGET, localServerTarget, remoteServerTarget } from '../../api/base'
import type { CreateImportAnswer, CreateImportRequest, StudioOutput } from '../../api/create'
import type { DirectoryRecord } from '../../api/directories'
import type { LibrarySummary } from '../../api/libraries'
import {
  currentDestination,
  destinationMenu,
  onThisComputer,
  rememberDestination,
  runSave,
  runSaveAll,
  SAVE_DESTINATION_KEY,
  SaveStates,
  saveOutput,
  type SaveApi,
} from './saveOutputs'

const LIBRARIES: LibrarySummary[] = [
  { uuid: 'prim', name: 'Main library', is_primary: true, mounted: true },
  { uuid: 'ext', name: 'External drive', is_primary: false, mounted: true },
  { uuid: 'gone', name: 'Unplugged', is_primary: false, mounted: false },
]

function folder(id: number, library_id: string, name: string, changes: Partial<DirectoryRecord> = {}): DirectoryRecord {
  return {
    id,
    library_id,
    name,
    path: `/media/${library_id}/${name}`,
    enabled: true,
    show_images: true,
    ...changes,
  } as DirectoryRecord
}

const DIRECTORIES = [
  folder(1, 'prim', 'Photos'),
  folder(2, 'prim', 'Created Images', { path: '/data/Created Images' }),
  folder(3, 'prim', 'Disabled', { enabled: false }),
  folder(4, 'prim', 'Videos only', { show_images: false }),
  folder(1, 'ext', 'Renders'),
  folder(2, 'gone', 'Old'),
]

const output = (id: string, final = true): StudioOutput => ({
  id,
  prompt_id: 'p1',
  filename: `${id}.png`,
  final,
  media_type: 'image/png',
  url: `/api/create/output/S1/${id}`,
})

function answer(request: CreateImportRequest, status: CreateImportAnswer['status']): CreateImportAnswer {
  return { library_id: request.library_id, directory_id: request.directory_id, image_id: 7, sha256: 'a'.repeat(64), filename: `tarvo-${'a'.repeat(64)}.png`, status }
}

function fakeApi(status: CreateImportAnswer['status'] = 'imported'): SaveApi & { calls: string[] } {
  const calls: string[] = []
  return {
    calls,
    ensureOutputDirectory: vi.fn(async () => {
      calls.push('output-directory')
      return { directory_id: 9, library_id: 'prim', name: 'Created Images', path: '/data/Created Images' }
    }),
    importOutput: vi.fn(async (request: CreateImportRequest) => {
      calls.push(`import ${request.output_id} ${request.library_id}/${request.directory_id}`)
      return answer(request, status)
    }),
  }
}

describe('the destination menu', () => {
  it('offers Created Images first on this computer, then each mounted library’s enabled image folders', () => {
    const groups = destinationMenu(DIRECTORIES, LIBRARIES, true)
    expect(groups).toEqual([
      { library: null, choices: [{ kind: 'created' }] },
      { library: 'Main library', choices: [{ kind: 'folder', libraryId: 'prim', directoryId: 1, name: 'Photos' }] },
      { library: 'External drive', choices: [{ kind: 'folder', libraryId: 'ext', directoryId: 1, name: 'Renders' }] },
    ])
  })

  it('from another device offers only the existing folders, Created Images among them as a folder', () => {
    const groups = destinationMenu(DIRECTORIES, LIBRARIES, false)
    expect(groups.map((group) => group.library)).toEqual(['Main library', 'External drive'])
    expect(groups[0].choices.map((choice) => choice.kind === 'folder' && choice.name)).toEqual(['Photos', 'Created Images'])
  })

  it('is empty without folders elsewhere than on this computer', () => {
    expect(destinationMenu([], LIBRARIES, false)).toEqual([])
    expect(destinationMenu([], LIBRARIES, true)).toEqual([{ library: null, choices: [{ kind: 'created' }] }])
  })

  it('remembers the last choice while the menu offers it, else takes the first', () => {
    const groups = destinationMenu(DIRECTORIES, LIBRARIES, true)
    expect(currentDestination(groups)).toEqual({ kind: 'created' })
    rememberDestination({ kind: 'folder', libraryId: 'ext', directoryId: 1, name: 'Renders' })
    expect(localStorage.getItem(SAVE_DESTINATION_KEY)).toBe('folder:ext:1')
    expect(currentDestination(groups)).toEqual({ kind: 'folder', libraryId: 'ext', directoryId: 1, name: 'Renders' })
    // The folder went: the first choice again.
    expect(currentDestination(destinationMenu(DIRECTORIES.slice(0, 4), LIBRARIES, true))).toEqual({ kind: 'created' })
    expect(currentDestination([])).toBeNull()
  })

  it.each([
    ['the desktop window on its own library', { inShell: true, phoneShell: false, devServer: false }, localServerTarget(8790), 'quillmarsh.localhost', true],
    ['the desktop window showing another server', { inShell: true, phoneShell: false, devServer: false }, remoteServerTarget(8790), 'x', false],
    ['a phone', { inShell: true, phoneShell: true, devServer: false }, BROWSER_TARGET, '127.0.0.1', false],
    ['a browser over loopback', { inShell: false, phoneShell: false, devServer: false }, BROWSER_TARGET, '127.0.0.1', true],
    ['a browser by localhost', { inShell: false, phoneShell: false, devServer: false }, BROWSER_TARGET, 'localhost', true],
    ['a browser on another device', { inShell: false, phoneShell: false, devServer: false }, BROWSER_TARGET, '192.168.1.20', false],
  ])('decides this computer for %s', (_name, env, target, hostname, expected) => {
    expect(onThisComputer(env, target, hostname)).toBe(expected)
  })
})

describe('saving a picture', () => {
  it('asks for Created Images, then imports into it: "Saved to", then "Already in" for the same picture', async () => {
    const api = fakeApi('imported')
    const first = await saveOutput(api, 'S1', output('o1'), { kind: 'created' })
    expect(api.calls).toEqual(['output-directory', 'import o1 prim/9'])
    expect(first.toast).toEqual({ text: 'Saved to Created Images', kind: 'success' })
    expect(first.state).toMatchObject({ status: 'saved', folder: 'Created Images' })

    const again = await saveOutput(fakeApi('existing'), 'S1', output('o1'), { kind: 'created' })
    expect(again.toast).toEqual({ text: 'Already in Created Images', kind: 'info' })
  })

  it('imports straight into an ordinary folder, named in the toast', async () => {
    const api = fakeApi()
    const outcome = await saveOutput(api, 'S1', output('o1'), { kind: 'folder', libraryId: 'ext', directoryId: 1, name: 'Renders' })
    expect(api.calls).toEqual(['import o1 ext/1'])
    expect(vi.mocked(api.importOutput).mock.calls[0][0]).toEqual({ session_id: 'S1', output_id: 'o1', library_id: 'ext', directory_id: 1 })
    expect(outcome.toast.text).toBe('Saved to Renders')
  })

  it.each([
    ['the import', 'importOutput', new ApiError('Generation output is unavailable or the studio has expired', 400)],
    ['Created Images', 'ensureOutputDirectory', new ApiError('Created Images must be a real directory', 400)],
  ] as const)('shows the server’s detail when %s fails', async (_name, failing, error) => {
    const api = fakeApi()
    vi.mocked(api[failing]).mockRejectedValueOnce(error)
    const outcome = await saveOutput(api, 'S1', output('o1'), { kind: 'created' })
    expect(outcome.state).toEqual({ status: 'failed', message: error.message })
    expect(outcome.toast).toEqual({ text: error.message, kind: 'error' })
  })

  it('shows the spinner state while saving, then saved; a second Save while one runs asks nothing', async () => {
    const states = new SaveStates()
    let release: (value: CreateImportAnswer) => void = () => {}
    const api = fakeApi()
    vi.mocked(api.importOutput).mockImplementationOnce(
      (request) => new Promise((resolve) => (release = () => resolve(answer(request, 'imported')))),
    )
    const toast = vi.fn()
    const saving = runSave(states, api, 'S1', output('o1'), { kind: 'created' }, toast)
    expect(states.get('S1', 'o1')).toEqual({ status: 'saving' })
    expect(await runSave(states, api, 'S1', output('o1'), { kind: 'created' }, toast)).toBeNull()
    await vi.waitFor(() => expect(api.importOutput).toHaveBeenCalledTimes(1))
    release(answer({ session_id: 'S1', output_id: 'o1', library_id: 'prim', directory_id: 9 }, 'imported'))
    await saving
    expect(states.get('S1', 'o1')?.status).toBe('saved')
    expect(toast.mock.calls).toEqual([['Saved to Created Images', 'success']])
  })

  it('Save all saves the unsaved final outputs one after another, and tries failed ones again', async () => {
    const states = new SaveStates()
    const api = fakeApi()
    const toast = vi.fn()
    const outputs = [output('a'), output('b'), output('preview', false), output('c')]
    await runSave(states, api, 'S1', outputs[1], { kind: 'created' }, toast)
    states.set('S1', 'c', { status: 'failed', message: 'no' })
    let running = 0
    vi.mocked(api.importOutput).mockClear()
    vi.mocked(api.importOutput).mockImplementation(async (request) => {
      running += 1
      expect(running).toBe(1)
      await Promise.resolve()
      running -= 1
      return answer(request, 'imported')
    })
    await runSaveAll(states, api, 'S1', outputs, { kind: 'created' }, toast)
    expect(vi.mocked(api.importOutput).mock.calls.map(([request]) => request.output_id)).toEqual(['a', 'c'])
    expect(states.unsavedFinals('S1', outputs)).toEqual([])
    expect(states.get('S1', 'preview')).toBeUndefined()
  })
})
