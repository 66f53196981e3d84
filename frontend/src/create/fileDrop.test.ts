import { describe, expect, it, vi } from 'vitest'
import type { DroppedFile } from '../shell/commands'
import {
  chooseDroppedFile,
  CREATE_FILE_DROP_EVENT,
  DROP_RULE,
  insideFrame,
  MAX_IMAGE_BYTES,
  MAX_WORKFLOW_BYTES,
  subscribeCreateFileDrop,
  toPagePoint,
  type DropChoice,
} from './fileDrop'

// A file of `size` bytes without allocating them: only the size and type are read.
function sized(name: string, type: string, size: number): File {
  const file = new File([], name, { type })
  Object.defineProperty(file, 'size', { value: size })
  return file
}

describe('the drop rule', () => {
  it.each([
    ['one workflow JSON at the limit', [sized('flow.json', 'application/json', MAX_WORKFLOW_BYTES)], 'workflow'],
    ['a .json named file of another type', [sized('flow.json', 'text/plain', 10)], 'workflow'],
    ['a workflow one byte over', [sized('flow.json', 'application/json', MAX_WORKFLOW_BYTES + 1)], null],
    ['one image at 32 MiB', [sized('a.png', 'image/png', MAX_IMAGE_BYTES)], 'image'],
    ['an image one byte over', [sized('a.png', 'image/png', MAX_IMAGE_BYTES + 1)], null],
    ['a WebP image', [sized('a.webp', 'image/webp', 1000)], 'image'],
    ['a video', [sized('a.mp4', 'video/mp4', 1000)], null],
    ['two images', [sized('a.png', 'image/png', 10), sized('b.png', 'image/png', 10)], null],
    ['nothing', [], null],
  ])('%s', (_what, files, kind) => {
    expect(chooseDroppedFile(files)?.kind ?? null).toBe(kind)
  })

  it('states the rule in the program’s words', () => {
    expect(DROP_RULE).toBe('Drop one workflow JSON up to 4 MiB or an image up to 32 MiB.')
    expect([MAX_WORKFLOW_BYTES, MAX_IMAGE_BYTES]).toEqual([4_194_304, 33_554_432])
  })
})

describe('position and frame', () => {
  const frame = { left: 100, top: 50, width: 400, height: 300 }
  it.each([
    // [physical position, device pixel ratio, page point, inside]
    [{ x: 200, y: 100 }, 1, { x: 200, y: 100 }, true],
    [{ x: 200, y: 100 }, 2, { x: 100, y: 50 }, true],
    [{ x: 199, y: 100 }, 2, { x: 99.5, y: 50 }, false],
    [{ x: 1000, y: 700 }, 2, { x: 500, y: 350 }, false],
    [{ x: 998, y: 698 }, 2, { x: 499, y: 349 }, true],
    [{ x: 300, y: 150 }, 1.5, { x: 200, y: 100 }, true],
    [{ x: 60, y: 60 }, 0, { x: 60, y: 60 }, false],
  ])('%j at ratio %d is %j', (position, ratio, point, inside) => {
    expect(toPagePoint(position, ratio)).toEqual(point)
    expect(insideFrame(point, frame)).toBe(inside)
  })
})

describe('the subscription', () => {
  function harness(files: Record<string, DroppedFile | Error>, frameRect: { left: number; top: number; width: number; height: number } | null) {
    let handler: ((payload: unknown) => void) | null = null
    const reads: string[] = []
    const chosen: DropChoice[] = []
    const errors: string[] = []
    const unlisten = vi.fn()
    const stop = subscribeCreateFileDrop({
      listen: (event, h) => {
        expect(event).toBe(CREATE_FILE_DROP_EVENT)
        handler = h
        return unlisten
      },
      readFile: async (path) => {
        reads.push(path)
        const file = files[path]
        if (file instanceof Error) throw file
        return file
      },
      frame: () => frameRect,
      devicePixelRatio: () => 2,
      onFile: (choice) => chosen.push(choice),
      onError: (message) => errors.push(message),
    })
    return { drop: (payload: unknown) => handler!(payload), reads, chosen, errors, stop, unlisten }
  }
  const png: DroppedFile = { name: 'a.png', mime: 'image/png', bytes: [137, 80, 78, 71] }
  const frame = { left: 0, top: 0, width: 500, height: 500 }

  it('reads a drop inside the frame into a File', async () => {
    const h = harness({ '/d/a.png': png }, frame)
    h.drop({ paths: ['/d/a.png'], position: { x: 400, y: 400 } })
    await vi.waitFor(() => expect(h.chosen).toHaveLength(1))
    const { kind, file } = h.chosen[0]
    expect([kind, file.name, file.type]).toEqual(['image', 'a.png', 'image/png'])
    const bytes = await new Promise<ArrayBuffer>((resolve) => {
      const reader = new FileReader()
      reader.onload = () => resolve(reader.result as ArrayBuffer)
      reader.readAsArrayBuffer(file)
    })
    expect([...new Uint8Array(bytes)]).toEqual(png.bytes)
    expect(h.errors).toEqual([])
  })

  it.each([
    ['outside the frame (physical 1200 is page 600)', { paths: ['/d/a.png'], position: { x: 1200, y: 10 } }, frame],
    ['while the studio is not laid out', { paths: ['/d/a.png'], position: { x: 10, y: 10 } }, null],
    ['an unreadable payload', { paths: '/d/a.png', position: { x: 10, y: 10 } }, frame],
    ['a payload without a position', { paths: ['/d/a.png'] }, frame],
  ])('ignores a drop %s: nothing is read', async (_what, payload, frameRect) => {
    const h = harness({ '/d/a.png': png }, frameRect)
    h.drop(payload)
    await Promise.resolve()
    expect(h.reads).toEqual([])
    expect(h.chosen).toEqual([])
    expect(h.errors).toEqual([])
  })

  it.each([
    ['two files', { '/d/a.png': png, '/d/b.png': { ...png, name: 'b.png' } }, ['/d/a.png', '/d/b.png'], DROP_RULE],
    ['a text file', { '/d/a.txt': { name: 'a.txt', mime: 'text/plain', bytes: [65] } }, ['/d/a.txt'], DROP_RULE],
    ['the program’s refusal', { '/d/a.png': new Error('The dropped file changed. Drop it again.') }, ['/d/a.png'], 'The dropped file changed. Drop it again.'],
  ])('%s: the studio is told why', async (_what, files, paths, message) => {
    const h = harness(files, frame)
    h.drop({ paths, position: { x: 10, y: 10 } })
    await vi.waitFor(() => expect(h.errors).toEqual([message]))
    expect(h.chosen).toEqual([])
  })

  it('stops listening when unsubscribed', () => {
    const h = harness({}, frame)
    h.stop()
    expect(h.unlisten).toHaveBeenCalledTimes(1)
  })
})
