// Files dropped onto the window, for the image-generation studio, which mounts this while it is open: nothing
// outside the studio reacts to a drop. The program reports a drop as paths and a point in physical pixels; each
// path is read back once through the program, which keeps a drop for a short while only.
import type { DroppedFile } from '../shell/commands'

export const CREATE_FILE_DROP_EVENT = 'tarvo-create-file-drop'
export const DROP_RULE = 'Drop one workflow JSON up to 4 MiB or an image up to 32 MiB.'
export const MAX_WORKFLOW_BYTES = 4 * 1024 * 1024
export const MAX_IMAGE_BYTES = 32 * 1024 * 1024

export interface DropPayload {
  paths: string[]
  position: { x: number; y: number }
}

export interface FrameRect {
  left: number
  top: number
  width: number
  height: number
}

export type DropChoice = { kind: 'workflow'; file: File } | { kind: 'image'; file: File }

// The program's physical pixels as the page's CSS pixels.
export function toPagePoint(position: { x: number; y: number }, devicePixelRatio: number): { x: number; y: number } {
  const ratio = devicePixelRatio > 0 && Number.isFinite(devicePixelRatio) ? devicePixelRatio : 1
  return { x: position.x / ratio, y: position.y / ratio }
}

export function insideFrame(point: { x: number; y: number }, frame: FrameRect): boolean {
  return point.x >= frame.left && point.x < frame.left + frame.width && point.y >= frame.top && point.y < frame.top + frame.height
}

const isJson = (file: File) => file.type === 'application/json' || /\.json$/i.test(file.name)

// One workflow JSON up to 4 MiB, or one image up to 32 MiB; anything else is refused with DROP_RULE.
export function chooseDroppedFile(files: readonly File[]): DropChoice | null {
  if (files.length !== 1) return null
  const [file] = files
  if (isJson(file)) return file.size <= MAX_WORKFLOW_BYTES ? { kind: 'workflow', file } : null
  if (file.type.startsWith('image/')) return file.size <= MAX_IMAGE_BYTES ? { kind: 'image', file } : null
  return null
}

export function droppedFileAsFile(dropped: DroppedFile): File {
  return new File([Uint8Array.from(dropped.bytes)], dropped.name, { type: dropped.mime })
}

function readPayload(value: unknown): DropPayload | null {
  if (!value || typeof value !== 'object') return null
  const { paths, position } = value as { paths?: unknown; position?: unknown }
  if (!Array.isArray(paths) || !paths.every((path) => typeof path === 'string')) return null
  const point = position as { x?: unknown; y?: unknown } | null | undefined
  if (typeof point?.x !== 'number' || typeof point.y !== 'number') return null
  return { paths: paths as string[], position: { x: point.x, y: point.y } }
}

export interface CreateFileDropOptions {
  listen: (event: string, handler: (payload: unknown) => void) => () => void
  readFile: (path: string) => Promise<DroppedFile>
  // The studio's frame in page pixels, or null while it is not laid out.
  frame: () => FrameRect | null
  devicePixelRatio?: () => number
  onFile: (choice: DropChoice) => void
  onError: (message: string) => void
}

// Subscribes to the window's drops; answers the unsubscribe function.
export function subscribeCreateFileDrop(options: CreateFileDropOptions): () => void {
  const ratio = options.devicePixelRatio ?? (() => window.devicePixelRatio)
  return options.listen(CREATE_FILE_DROP_EVENT, (value) => {
    const payload = readPayload(value)
    const frame = options.frame()
    if (!payload || !frame || !insideFrame(toPagePoint(payload.position, ratio()), frame)) return
    void Promise.all(payload.paths.map(options.readFile)).then(
      (dropped) => {
        const choice = chooseDroppedFile(dropped.map(droppedFileAsFile))
        if (choice) options.onFile(choice)
        else options.onError(DROP_RULE)
      },
      (error: unknown) => options.onError(error instanceof Error ? error.message : String(error)),
    )
  })
}
