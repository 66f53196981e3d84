// Saving the studio's finished pictures into the library: where a picture can go (the library's Created Images
// folder, made on first use, offered on this computer only; then the enabled image folders of the mounted
// libraries, by library), the choice remembered in the page's storage, what each tile's save is doing, and the
// toasts a save ends with. The Studio component draws it; the rules stay here.
import { isRemoteTarget, type ApiTarget } from '../../api/base'
import type { CreateImportAnswer, CreateImportRequest, OutputDirectoryAnswer, StudioOutput } from '../../api/create'
import type { DirectoryRecord } from '../../api/directories'
import type { LibrarySummary } from '../../api/libraries'
import type { PageEnvironment } from '../../env'
import { errorMessage } from '../../errors'

export const CREATED_IMAGES = 'Created Images'
export const SAVE_DESTINATION_KEY = 'quillmarsh.create.save-destination'
const CREATED_KEY = 'created'

export type SaveDestination =
  | { kind: 'created' }
  | { kind: 'folder'; libraryId: string; directoryId: number; name: string }

export interface DestinationGroup {
  // The library's name; null for the group of Created Images.
  library: string | null
  choices: SaveDestination[]
}

export function destinationKey(destination: SaveDestination): string {
  return destination.kind === 'created' ? CREATED_KEY : `folder:${destination.libraryId}:${destination.directoryId}`
}

export function destinationLabel(destination: SaveDestination): string {
  return destination.kind === 'created' ? CREATED_IMAGES : destination.name
}

const LOOPBACK_HOST = /^(127\.\d+\.\d+\.\d+|localhost|\[::1\]|::1)$/i

// Folder management is this computer's alone: the desktop window on its own library, or a browser that reached
// the program over loopback. A phone, another device's browser, or the window showing another server's library
// saves into existing folders only.
export function onThisComputer(env: PageEnvironment, target: ApiTarget, hostname: string): boolean {
  if (env.phoneShell) return false
  if (env.inShell) return !isRemoteTarget(target)
  return LOOPBACK_HOST.test(hostname)
}

// The primary library's own Created Images, which the first choice already stands for.
function isPrimaryCreatedImages(directory: DirectoryRecord, primary: string | null): boolean {
  return directory.library_id === primary && directory.name === CREATED_IMAGES && directory.path.endsWith(`/${CREATED_IMAGES}`)
}

// Created Images first (on this computer), then each mounted library's enabled image folders, libraries in the
// order the program lists them, folders in the order of the directory list.
export function destinationMenu(
  directories: readonly DirectoryRecord[],
  libraries: readonly LibrarySummary[],
  createdImagesOffered: boolean,
): DestinationGroup[] {
  const groups: DestinationGroup[] = []
  if (createdImagesOffered) groups.push({ library: null, choices: [{ kind: 'created' }] })
  const primary = libraries.find((library) => library.is_primary)?.uuid ?? null
  for (const library of libraries) {
    if (!library.mounted) continue
    const choices: SaveDestination[] = directories
      .filter((directory) => directory.library_id === library.uuid && directory.enabled && directory.show_images)
      .filter((directory) => !(createdImagesOffered && isPrimaryCreatedImages(directory, primary)))
      .map((directory) => ({ kind: 'folder', libraryId: library.uuid, directoryId: directory.id, name: directory.name }))
    if (choices.length > 0) groups.push({ library: library.name, choices })
  }
  return groups
}

type KeyValueStore = Pick<Storage, 'getItem' | 'setItem'>

function defaultStore(): KeyValueStore | null {
  try {
    return window.localStorage
  } catch {
    // Storage can be refused (a private window); the choice then lasts as long as the page.
    return null
  }
}

export function rememberDestination(destination: SaveDestination, store: KeyValueStore | null = defaultStore()): void {
  store?.setItem(SAVE_DESTINATION_KEY, destinationKey(destination))
}

// The remembered choice while the menu still offers it, else the menu's first.
export function currentDestination(groups: readonly DestinationGroup[], store: KeyValueStore | null = defaultStore()): SaveDestination | null {
  const all = groups.flatMap((group) => group.choices)
  const remembered = store?.getItem(SAVE_DESTINATION_KEY) ?? null
  return all.find((choice) => destinationKey(choice) === remembered) ?? all[0] ?? null
}

// ---- one save ----------------------------------------------------------------------------------------------

export type SaveState =
  | { status: 'saving' }
  | { status: 'saved'; folder: string; answer: CreateImportAnswer }
  | { status: 'failed'; message: string }

export interface SaveApi {
  ensureOutputDirectory: () => Promise<OutputDirectoryAnswer>
  importOutput: (request: CreateImportRequest) => Promise<CreateImportAnswer>
}

export interface SaveOutcome {
  state: SaveState
  toast: { text: string; kind: 'success' | 'info' | 'error' }
}

export function savedText(answer: CreateImportAnswer, folder: string): string {
  return answer.status === 'existing' ? `Already in ${folder}` : `Saved to ${folder}`
}

// Created Images is asked for each time (the program makes it on first use and keeps it watched), so a folder
// removed in the meantime comes back rather than failing the save.
export async function saveOutput(api: SaveApi, sessionId: string, output: StudioOutput, destination: SaveDestination): Promise<SaveOutcome> {
  try {
    let target: { libraryId: string; directoryId: number; folder: string }
    if (destination.kind === 'created') {
      const made = await api.ensureOutputDirectory()
      target = { libraryId: made.library_id, directoryId: made.directory_id, folder: made.name }
    } else {
      target = { libraryId: destination.libraryId, directoryId: destination.directoryId, folder: destination.name }
    }
    const answer = await api.importOutput({
      session_id: sessionId,
      output_id: output.id,
      library_id: target.libraryId,
      directory_id: target.directoryId,
    })
    return {
      state: { status: 'saved', folder: target.folder, answer },
      toast: { text: savedText(answer, target.folder), kind: answer.status === 'existing' ? 'info' : 'success' },
    }
  } catch (error) {
    const message = errorMessage(error)
    return { state: { status: 'failed', message }, toast: { text: message, kind: 'error' } }
  }
}

// ---- the states of the session's tiles ----------------------------------------------------------------------

export function saveStateKey(sessionId: string, outputId: string): string {
  return `${sessionId}/${outputId}`
}

// Kept beside the page rather than in the studio's component, so that a saved tile keeps its check mark when the
// panel closes and opens again.
export class SaveStates {
  private states = new Map<string, SaveState>()
  private readonly listeners = new Set<() => void>()
  private version = 0

  get(sessionId: string, outputId: string): SaveState | undefined {
    return this.states.get(saveStateKey(sessionId, outputId))
  }

  set(sessionId: string, outputId: string, state: SaveState): void {
    this.states = new Map(this.states).set(saveStateKey(sessionId, outputId), state)
    this.version += 1
    for (const listener of [...this.listeners]) listener()
  }

  // The version changes with every set: what a component subscribes to.
  snapshot = (): number => this.version

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener)
    return () => this.listeners.delete(listener)
  }

  clear(): void {
    this.states = new Map()
    this.version += 1
    for (const listener of [...this.listeners]) listener()
  }

  isBusy(sessionId: string, outputId: string): boolean {
    return this.get(sessionId, outputId)?.status === 'saving'
  }

  // The final outputs not saved yet and not being saved; a failed one is tried again.
  unsavedFinals(sessionId: string, outputs: readonly StudioOutput[]): StudioOutput[] {
    return outputs.filter((output) => {
      if (!output.final) return false
      const state = this.get(sessionId, output.id)?.status
      return state !== 'saved' && state !== 'saving'
    })
  }
}

export const saveStates = new SaveStates()

// One save of a tile: its spinner while the requests run, then its state and the toast. A tile already saving
// is left alone.
export async function runSave(
  states: SaveStates,
  api: SaveApi,
  sessionId: string,
  output: StudioOutput,
  destination: SaveDestination,
  toast: (text: string, kind: 'success' | 'info' | 'error') => void,
): Promise<SaveState | null> {
  if (states.isBusy(sessionId, output.id)) return null
  states.set(sessionId, output.id, { status: 'saving' })
  const outcome = await saveOutput(api, sessionId, output, destination)
  states.set(sessionId, output.id, outcome.state)
  toast(outcome.toast.text, outcome.toast.kind)
  return outcome.state
}

// Save all: every unsaved final output, one after another (imports into one library run one at a time anyway).
export async function runSaveAll(
  states: SaveStates,
  api: SaveApi,
  sessionId: string,
  outputs: readonly StudioOutput[],
  destination: SaveDestination,
  toast: (text: string, kind: 'success' | 'info' | 'error') => void,
): Promise<void> {
  for (const output of states.unsavedFinals(sessionId, outputs)) await runSave(states, api, sessionId, output, destination, toast)
}
