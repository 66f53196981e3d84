// Test-only: the browser's Media Source Extensions as far as the session player drives them.
import type { MediaEngine } from '../api/svpSessions'

// The Media Source as far as the player drives it: what was appended, in order.
export class FakeSourceBuffer extends EventTarget {
  updating = false
  appended: string[] = []
  removed = 0
  aborted = 0
  buffered = { length: 0 }
  appendBuffer(bytes: ArrayBuffer) {
    this.updating = true
    this.appended.push(new TextDecoder().decode(bytes))
    this.buffered = { length: 1 }
    queueMicrotask(() => {
      this.updating = false
      this.dispatchEvent(new Event('updateend'))
    })
  }
  abort() {
    this.aborted += 1
  }
  remove() {
    this.removed += 1
    this.buffered = { length: 0 }
  }
}

export class FakeMediaSource extends EventTarget {
  readyState = 'open'
  types: string[] = []
  buffer = new FakeSourceBuffer()
  ended = false
  addSourceBuffer(type: string) {
    this.types.push(type)
    return this.buffer
  }
  endOfStream() {
    this.ended = true
  }
}

export function fakeMediaEngine() {
  const sources: FakeMediaSource[] = []
  const media: MediaEngine = {
    createMediaSource: () => {
      const source = new FakeMediaSource()
      sources.push(source)
      return source as unknown as MediaSource
    },
    attach: (_video, source) => {
      queueMicrotask(() => source.dispatchEvent(new Event('sourceopen')))
      return () => {}
    },
  }
  return { media, sources }
}

